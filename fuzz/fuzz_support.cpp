#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"

namespace orvo::fuzz {

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvo::fuzz
