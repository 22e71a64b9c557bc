/*
 * Forks a child that only sleeps and watches its pidfd. One test kills the child under a live
 * watch, the other once the watch is gone, and a flag set by the callback tells whether it ran.
 */
#include "orvo/platform/os/process_end.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvo::platform::os {
namespace {

using namespace std::chrono_literals;

// A child that sleeps until it is killed, and a pidfd of it.
class Sleeper {
 public:
  Sleeper() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pidfd() const { return pidfd_.get(); }
  // Leaves the child unreaped, so its pid stays taken and the destructor's second signal cannot
  // reach another process.
  void kill() const { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
};

bool becomesTrue(const std::atomic<bool>& flag) {
  // Gives up after about 10 s (1000 looks, 10 ms apart).
  for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

TEST(ProcessEndWatch, CallsOnceTheProcessHasEndedAndNotBefore) {
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.pidfd() >= 0);
  std::atomic<bool> ended = false;
  // Declared last and so destroyed first: its thread has ended before the pidfd is closed.
  ProcessEndWatch watch(sleeper.pidfd(), [&] { ended = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended) << "called while the process runs";
  sleeper.kill();
  EXPECT_TRUE(becomesTrue(ended));
}

TEST(ProcessEndWatch, GoingWithoutTheEndCallsNothing) {
  Sleeper sleeper;
  std::atomic<bool> ended = false;
  {
    ProcessEndWatch watch(sleeper.pidfd(), [&] { ended = true; });
  }
  sleeper.kill();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace orvo::platform::os
