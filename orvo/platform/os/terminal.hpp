// The terminal a program talks to: whether a descriptor is one, and how wide
// it is, so that help texts are wrapped to the window they are shown in.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace orvo::platform::os {

// Whether `fd` is a terminal. Never fails.
bool isTerminal(int fd);

// The width to wrap text at for output on `fd`: the terminal's columns
// (TIOCGWINSZ) when `fd` is a terminal that knows them, else COLUMNS from
// `environment` when it is a whole number from 1 to kMaxColumns, else
// kDefaultColumns. Never fails.
std::size_t outputColumns(int fd, const std::map<std::string, std::string>& environment);

// The width of the classic terminal, for output that goes to no terminal.
inline constexpr std::size_t kDefaultColumns = 80;
// Wider than any real window; a larger COLUMNS is taken for a mistake.
inline constexpr std::size_t kMaxColumns = 10000;

}  // namespace orvo::platform::os
