// Interruption: SIGINT and SIGTERM taken by a thread of the program's own,
// so that it can tidy the terminal before the program ends as the signal
// would have ended it.
//
// A command that draws a status line in place on the terminal would leave
// it half-erased if Ctrl-C killed it where it stood. While an
// InterruptionWatch lives, both signals are blocked in the thread that made
// it, and so in every thread that thread starts afterwards, and read from a
// signalfd instead: wait() gives the next one. endBySignal() then ends the
// process with that signal's own status, as a shell expects of a command
// that was interrupted (it reports 130 and 143).
//
//   InterruptionWatch watch;  // before any other thread is started
//   std::thread drawer([&] {
//     while (const auto signal = watch.wait(1s); ...) { erase(); endBySignal(*signal); }
//   });
//   ...
//   watch.stopWaiting();
//   drawer.join();
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {

class InterruptionWatch {
 public:
  // Throws std::system_error when the signal mask, the signalfd or the
  // eventfd cannot be set up.
  InterruptionWatch();
  // Puts back the signal mask of the thread that made it, which must be the
  // thread that destroys it; a signal that came meanwhile and was not taken
  // is then delivered as usual.
  ~InterruptionWatch();
  InterruptionWatch(const InterruptionWatch&) = delete;
  InterruptionWatch& operator=(const InterruptionWatch&) = delete;

  // Waits at most `limit` for SIGINT or SIGTERM. Gives the signal that came,
  // or nothing when the time passed or stopWaiting() was called (at once
  // from then on). Throws std::system_error when poll fails.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // Makes a wait() under way, and every later one, return nothing at once.
  // Safe from any thread.
  void stopWaiting() noexcept;

  // Whether stopWaiting() has been called.
  bool stopped() const;

 private:
  sigset_t previous_;
  UniqueFd signals_;
  UniqueFd stop_;
};

// Ends the process as `signal` does by default, from any thread: its
// handler reset, the signal unblocked in the calling thread and raised
// there. The process's status is then that of a process the signal killed.
[[noreturn]] void endBySignal(int signal) noexcept;

}  // namespace orvo::platform::os
