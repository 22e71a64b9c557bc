// ProcessEndWatch: a call made when another process ends, watched through a
// pidfd.
//
// The app answers requests that may take minutes, a leak scan of a home
// folder above all. Once the process that asked has ended (its user pressed
// Ctrl-C), nobody is left to read the answer, and the work had better stop.
// A watch waits on the process's pidfd, which becomes readable when the
// process ends, on a thread of its own, and runs `ended` there once it has;
// destroying the watch stops the wait without calling it.
//
//   std::stop_source stop;
//   ProcessEndWatch watch(requester.pidfd, [&] { stop.request_stop(); });
//   longWork(stop.get_token());
#pragma once

#include <functional>
#include <thread>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {

class ProcessEndWatch {
 public:
  // `pidfd` must stay open while the watch lives. `ended` runs at most once,
  // on the watch's thread, and must not throw. Throws std::system_error when
  // the eventfd or the thread cannot be made.
  ProcessEndWatch(int pidfd, std::function<void()> ended);
  // Waits for `ended` when it runs at that moment.
  ~ProcessEndWatch();
  ProcessEndWatch(const ProcessEndWatch&) = delete;
  ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;

 private:
  UniqueFd stop_;
  std::thread thread_;
};

}  // namespace orvo::platform::os
