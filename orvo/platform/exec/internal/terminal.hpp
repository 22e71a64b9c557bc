// The user's terminal during a run in a pty: raw mode while the command
// owns the screen, the saved mode back on every way out, and the window
// size handed on to the pty.
#pragma once

#include <termios.h>

#include <optional>

namespace orvo::platform::exec::internal {

class RawTerminal {
 public:
  // Saves the mode of the terminal `fd`. Throws std::system_error when it
  // cannot be read.
  explicit RawTerminal(int fd);
  // Restores the saved mode.
  ~RawTerminal() { restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // The mode the terminal had, for the pty to start with.
  const termios& saved() const { return saved_; }

  // Puts the terminal in raw mode: every byte as it is typed, no echo, no
  // signal keys, no output processing. Fails silently when the terminal is
  // gone; a process in the background is stopped by SIGTTOU, as a shell's
  // job would be.
  void enterRaw() noexcept;
  // Puts the saved mode back, once the output already written has been sent.
  void restore() noexcept;

 private:
  int fd_;
  termios saved_{};
};

// Gives the pty `pty` the window size of the terminal `from`; does nothing
// when `from` has none.
void copyWindowSize(int from, int pty) noexcept;

}  // namespace orvo::platform::exec::internal
