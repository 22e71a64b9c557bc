#include "orvo/platform/os/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orvo::platform::os {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcMalloc = false;  // AddressSanitizer brings its own allocator
#else
constexpr bool kGlibcMalloc = true;
#endif

// The arenas glibc's malloc has made so far, as malloc_info reports them.
int arenaCount() {
  char* report = nullptr;
  std::size_t size = 0;
  FILE* stream = ::open_memstream(&report, &size);
  if (stream == nullptr) return -1;
  ::malloc_info(0, stream);
  std::fclose(stream);
  const std::string text(report, size);
  std::free(report);
  int count = 0;
  for (auto at = text.find("<heap nr="); at != std::string::npos; at = text.find("<heap nr=", at + 1))
    ++count;
  return count;
}

// In a child process: bounds the arenas to `limit` (none when 0), has eight
// threads allocate at once, and gives the arenas made. No thread ends before
// all have allocated: an ended thread's arena goes to the next thread that
// needs one, so on a machine of few cores the threads could otherwise take
// turns with one arena, bound or not.
int arenasWithThreadsAllocatingTogether(int limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (limit > 0) limitMallocArenas(limit);
    std::barrier together(8);
    std::barrier allocated(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        together.arrive_and_wait();
        for (int round = 0; round < 2000; ++round) {
          std::vector<void*> blocks;
          for (int j = 0; j < 16; ++j) blocks.push_back(std::malloc(256));
          for (void* block : blocks) std::free(block);
        }
        allocated.arrive_and_wait();
      });
    }
    for (auto& thread : threads) thread.join();
    ::_exit(arenaCount());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LimitMallocArenas, ThreadsAllocatingTogetherShareTheBoundedArenas) {
  if (!kGlibcMalloc) GTEST_SKIP() << "glibc's allocator is replaced in this build";
  EXPECT_EQ(arenasWithThreadsAllocatingTogether(1), 1);
  EXPECT_LE(arenasWithThreadsAllocatingTogether(2), 2);
  // Without the bound the same threads make arenas of their own, so the
  // test above can tell the bound from its absence.
  EXPECT_GT(arenasWithThreadsAllocatingTogether(0), 2);
}

// In a child process: maps allocations from `threshold` bytes on (glibc's
// own threshold when 0), and gives whether a block of `size` bytes, which
// the heap has no room for once it is trimmed, got a mapping of its own
// rather than a place in the grown heap (mallinfo2's count of mapped blocks).
bool isMappedOnItsOwn(std::size_t threshold, std::size_t size) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (threshold > 0) mapAllocationsOfAtLeast(threshold);
    ::malloc_trim(0);
    const std::size_t before = ::mallinfo2().hblks;
    void* block = std::malloc(size);
    static_cast<volatile char*>(block)[0] = 1;  // keeps the compiler from leaving it out
    const std::size_t after = ::mallinfo2().hblks;
    std::free(block);
    ::_exit(after == before + 1 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(MapAllocationsOfAtLeast, GivesBlocksFromTheThresholdOnAMappingOfTheirOwn) {
  if (!kGlibcMalloc) GTEST_SKIP() << "glibc's allocator is replaced in this build";
  constexpr std::size_t kKiB = 1024;
  EXPECT_TRUE(isMappedOnItsOwn(64 * kKiB, 96 * kKiB));
  EXPECT_TRUE(isMappedOnItsOwn(64 * kKiB, 64 * kKiB));
  EXPECT_FALSE(isMappedOnItsOwn(64 * kKiB, 32 * kKiB));
  // glibc's own threshold puts the same block in the heap, so the test above
  // can tell the setting from its absence.
  EXPECT_FALSE(isMappedOnItsOwn(0, 96 * kKiB));
}

TEST(MapAllocationsOfAtLeast, RefusesAThresholdTheAllocatorCannotTake) {
  if (!kGlibcMalloc) GTEST_SKIP() << "glibc's allocator is replaced in this build";
  EXPECT_THROW(mapAllocationsOfAtLeast(std::size_t{1} << 40), std::invalid_argument);
}

}  // namespace
}  // namespace orvo::platform::os
