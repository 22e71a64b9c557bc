#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "fuzz/fuzz_target.hpp"

namespace orvo::fuzz {

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

std::filesystem::path scratchFolder() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace orvo::fuzz
