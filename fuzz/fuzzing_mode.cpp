// Linked into the libFuzzer executables, which bring their own main().
#include "fuzz/fuzz_target.hpp"

namespace orvo::fuzz {

bool replaying() { return false; }

}  // namespace orvo::fuzz
