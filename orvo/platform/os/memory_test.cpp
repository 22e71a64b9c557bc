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
// threads allocate at once, and gives the arenas made.
int arenasWithThreadsAllocatingTogether(int limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (limit > 0) limitMallocArenas(limit);
    std::barrier together(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        together.arrive_and_wait();
        for (int round = 0; round < 2000; ++round) {
          std::vector<void*> blocks;
          for (int j = 0; j < 16; ++j) blocks.push_back(std::malloc(256));
          for (void* block : blocks) std::free(block);
        }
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

}  // namespace
}  // namespace orvo::platform::os
