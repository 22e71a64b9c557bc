// Signals as bytes on a pipe, for a relay that waits in poll().
//
// While a SignalPipe lives, each of its signals is caught by a handler that
// writes the signal's number to a non-blocking pipe, and poll() on readFd()
// wakes the relay, which handles the signal in its own time rather than in
// the handler. The previous handlers come back when it goes. Only one can
// live at a time in a process, since the handler finds the pipe in a global.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <vector>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::exec::internal {

class SignalPipe {
 public:
  // Throws std::system_error when the pipe cannot be made or a handler set.
  explicit SignalPipe(std::initializer_list<int> signals);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int readFd() const { return read_.get(); }

  // The signals that arrived since the last call, in order, each as often as
  // it came (as far as the pipe held them).
  std::vector<int> take();

 private:
  void restore() noexcept;

  struct Saved {
    int signal;
    struct sigaction action;
  };
  os::UniqueFd read_;
  os::UniqueFd write_;
  std::vector<Saved> saved_;
};

}  // namespace orvo::platform::exec::internal
