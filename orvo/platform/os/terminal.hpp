// The terminal a program talks to: whether a descriptor is one, and how wide
// it is, so that help texts are wrapped to the window they are shown in.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace orvo::platform::os {

// Whether `fd` is a terminal. Never fails.
bool isTerminal(int fd);

// The width to wrap text at for output on `fd`: the terminal's columns
// (TIOCGWINSZ) when `fd` is a terminal that knows them, else COLUMNS from
// `environment` when it is a whole number from 1 to kMaxColumns, else
// kDefaultColumns. Never fails.
std::size_t outputColumns(int fd, const std::map<std::string, std::string>& environment);

// Reads one line from the terminal `fd` with its echo turned off, as a
// password prompt does, and gives it without its line feed; the terminal's
// mode is put back before it returns. Nothing at the end of input. Throws
// std::system_error when `fd` is no terminal or its mode cannot be set.
std::optional<std::string> readLineUnechoed(int fd);

// The width of the classic terminal, for output that goes to no terminal.
inline constexpr std::size_t kDefaultColumns = 80;
// Wider than any real window; a larger COLUMNS is taken for a mistake.
inline constexpr std::size_t kMaxColumns = 10000;

}  // namespace orvo::platform::os
