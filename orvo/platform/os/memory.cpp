#include "orvo/platform/os/memory.hpp"

#include <malloc.h>

namespace orvo::platform::os {

void limitMallocArenas(int arenas) {
#if defined(M_ARENA_MAX)
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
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
