/*
 * Switches a terminal between raw mode and the mode read at construction, and copies the window
 * size from one terminal to another.
 */
#include "orvo/platform/exec/internal/terminal.hpp"

#include <sys/ioctl.h>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::exec::internal {

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) os::internal::throwErrno("tcgetattr");
}

void RawTerminal::enterRaw() noexcept {
  // Works on a copy, so that saved_ stays as read and restore() can be called repeatedly.
  termios raw = saved_;
  ::cfmakeraw(&raw);
  ::tcsetattr(fd_, TCSADRAIN, &raw);
}

void RawTerminal::restore() noexcept { ::tcsetattr(fd_, TCSADRAIN, &saved_); }

void copyWindowSize(int from, int pty) noexcept {
  winsize size{};
  if (::ioctl(from, TIOCGWINSZ, &size) == 0) ::ioctl(pty, TIOCSWINSZ, &size);
}

}  // namespace orvo::platform::exec::internal
