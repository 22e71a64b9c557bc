// A child process that a test kills at a random moment of its work.
//
// Crash tests run the work under test in a forked child that writes one
// byte to a pipe after each step it has finished, wait for some steps and a
// delay more, and kill it with SIGKILL; what the child left behind must then
// be whole. killDuringWork does the forking, waiting, killing and reaping,
// and counts the steps the child reported.
#pragma once

#include <chrono>
#include <functional>

namespace orvo::testing {

struct KilledChild {
  // Whether the child reported the steps that were waited for.
  bool progressed = false;
  // Every step it reported before it was killed, those waited for included.
  long reported = 0;
  // Whether SIGKILL ended it, rather than an exit of its own.
  bool killed = false;
  // Its wait status, for a message.
  int status = 0;
};

// Runs `work(progress)` in a forked child, `progress` being the write end of
// the pipe; the child leaves by _exit only (status 1 when `work` returns or
// throws), so that nothing of the test's is torn down twice. Waits until it
// has reported `steps` steps and `delay` more, then kills and reaps it.
// Throws std::system_error when the pipe or the child cannot be made.
KilledChild killDuringWork(const std::function<void(int progress)>& work, int steps,
                           std::chrono::microseconds delay);

}  // namespace orvo::testing
