#include "orvo/platform/os/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>

namespace orvo::platform::os {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::size_t outputColumns(int fd, const std::map<std::string, std::string>& environment) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const auto found = environment.find("COLUMNS"); found != environment.end()) {
    const std::string& text = found->second;
    std::size_t columns = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), columns);
    if (error == std::errc() && end == text.data() + text.size() && columns >= 1 &&
        columns <= kMaxColumns) {
      return columns;
    }
  }
  return kDefaultColumns;
}

}  // namespace orvo::platform::os
