// The process's memory allocator: how a long-running daemon keeps what its
// threads allocate from staying with the process after they are gone.
#pragma once

#include <cstddef>

namespace orvo::platform::os {

// Keeps glibc's malloc to at most `arenas` arenas for the whole process
// (mallopt M_ARENA_MAX), as MALLOC_ARENA_MAX would from the environment,
// which a hardened program must not take orders from. Without a bound every
// thread that allocates while the others hold their arenas gets one of its
// own, up to eight per core, and an arena keeps the pages it took after its
// thread has ended: a pool that grows for a burst of connections then holds
// their peak for good. Call it first thing in main(), before any thread
// starts. Does nothing where the allocator is not glibc's.
void limitMallocArenas(int arenas);

// Has an allocation of at least `bytes` that the free space of the heap
// cannot serve take a mapping of its own, unmapped as soon as it is freed,
// rather than grow the heap (mallopt M_MMAP_THRESHOLD), as
// MALLOC_MMAP_THRESHOLD_ would from the environment. glibc's own threshold
// starts at 128 KiB and rises to the size of each such block freed, so a
// buffer of some tens of KiB that a daemon fills now and then otherwise
// grows the heap by its size and leaves those pages resident once it is
// freed. Throws std::invalid_argument for a threshold that glibc refuses
// (one that does not fit its int). Does nothing where the allocator is not
// glibc's.
void mapAllocationsOfAtLeast(std::size_t bytes);

// Gives the pages of freed memory back to the system (malloc_trim): a
// daemon calls it once a burst of work is over, since what it freed in the
// middle of the heap otherwise stays resident until it is used again. Takes
// a lock of each arena in turn, so it does not belong on a hot path.
void releaseFreedMemory();

}  // namespace orvo::platform::os
