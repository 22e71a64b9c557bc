// StatusLine: one line on the terminal that says a long request is still
// under way, and how long it has run.
//
// `orvo scan` waits for the app's one answer, which for a large tree and its
// history comes after minutes. While a StatusLine lives, a thread of its own
// redraws one line in place on standard error each second, from the first
// second on ("orvo: scanning… 1m 05s (Ctrl-C stops it)"), cut to the
// terminal's width so that it never wraps, and erases it when it goes: the
// terminal then shows what the command printed, and nothing of the line.
// SIGINT and SIGTERM are taken meanwhile (InterruptionWatch): the line is
// erased, and the process then ends as the signal would have ended it, with
// no line left half-drawn. It is for a terminal only; without one there is
// nothing to redraw, and a signal ends the command as it always does.
//
// Make it before the call starts any thread, so that every thread of the
// call leaves the signals to it.
//
//   {
//     StatusLine shown("scanning", *columns, output.err);
//     answer = askTheApp(request, timeout);
//   }  // erased here
//   print(answer);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "orvo/platform/os/interruption.hpp"

namespace orvo::client {

class StatusLine {
 public:
  // `doing` says what is under way ("scanning"); `columns` is the
  // terminal's width; `write` writes to it. Throws std::system_error when
  // the signals cannot be taken.
  StatusLine(std::string doing, std::size_t columns, std::function<void(std::string_view)> write);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // The line for `elapsed`, cut to `columns` less one (a line that fills
  // the last column wraps on some terminals), without the control bytes.
  static std::string text(const std::string& doing, std::chrono::seconds elapsed,
                          std::size_t columns);

 private:
  void drawUntilStopped();

  const std::string doing_;
  const std::size_t columns_;
  const std::function<void(std::string_view)> write_;
  platform::os::InterruptionWatch interruptions_;
  std::thread drawer_;
};

}  // namespace orvo::client
