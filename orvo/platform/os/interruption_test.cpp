#include "orvo/platform/os/interruption.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace orvo::platform::os {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child and gives its wait status; the child's own
// exit code says which of its checks failed.
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return status;
}

TEST(InterruptionWatch, TakesTheSignalThenEndsTheProcessAsTheSignalWould) {
  for (const int signal : {SIGINT, SIGTERM}) {
    const int status = inChild([signal] {
      InterruptionWatch watch;
      // A thread started afterwards has the signals blocked too, so the
      // process-wide signal waits for the watch rather than killing it.
      std::thread other([] { std::this_thread::sleep_for(100ms); });
      ::kill(::getpid(), signal);
      const std::optional<int> taken = watch.wait(5000ms);
      other.join();
      if (taken != signal) return 1;
      endBySignal(*taken);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << signal << ": status " << status;
  }
}

TEST(InterruptionWatch, StopWaitingEndsAWaitAndEveryLaterOne) {
  InterruptionWatch watch;
  EXPECT_EQ(watch.wait(10ms), std::nullopt);
  EXPECT_FALSE(watch.stopped());
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    watch.stopWaiting();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.wait(60000ms), std::nullopt);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the wait ran out its time";
  EXPECT_TRUE(watch.stopped());
  EXPECT_EQ(watch.wait(60000ms), std::nullopt);
}

TEST(InterruptionWatch, TheMaskComesBackWhenItGoes) {
  const int status = inChild([] {
    { InterruptionWatch watch; }
    ::raise(SIGTERM);
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace orvo::platform::os
