#include "orvo/platform/os/memory.hpp"

#include <malloc.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace orvo::platform::os {

void limitMallocArenas(int arenas) {
#if defined(M_ARENA_MAX)
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void mapAllocationsOfAtLeast(std::size_t bytes) {
  // AddressSanitizer brings its own allocator, whose mallopt takes nothing.
#if defined(M_MMAP_THRESHOLD) && !defined(__SANITIZE_ADDRESS__)
  if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 0) {
    throw std::invalid_argument("malloc cannot map allocations of " + std::to_string(bytes) +
                                " bytes and more on their own");
  }
#else
  (void)bytes;
#endif
}

void releaseFreedMemory() {
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer brings its own allocator, in which glibc's was never
  // set up: trimming glibc's heap there reads memory that is not there.
  ::malloc_trim(0);
#endif
}

}  // namespace orvo::platform::os
