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

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace orvo::platform::os
