/*
 * Asks the kernel about a descriptor's terminal; the width falls back to the caller's map and then
 * to a constant, while the unechoed read works on a changed copy of the terminal's mode.
 */
#include "orvo/platform/os/terminal.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::os {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::size_t outputColumns(int fd, const std::map<std::string, std::string>& environment) {
  winsize size{};
  // A terminal may answer with zero columns, which counts as not knowing its width.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const auto found = environment.find("COLUMNS"); found != environment.end()) {
    const std::string& text = found->second;
    std::size_t columns = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), columns);
    // Parsing stops at the first character that is no digit, so "12x" gives 12 but ends early and
    // is turned down.
    if (error == std::errc() && end == text.data() + text.size() && columns >= 1 &&
        columns <= kMaxColumns) {
      return columns;
    }
  }
  return kDefaultColumns;
}

std::optional<std::string> readLineUnechoed(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) internal::throwErrno("tcgetattr");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the line feed while ECHO is off, so later output starts on a new line.
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) internal::throwErrno("tcsetattr");
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Characters read before the input ended still count as a line; a bare line feed gives an
      // empty string, not nothing.
      ended = line.empty();
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (ended) return std::nullopt;
  return line;
}

}  // namespace orvo::platform::os
