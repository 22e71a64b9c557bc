#include "orvo/platform/os/terminal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {
namespace {

// A pseudo-terminal pair whose window is `columns` wide.
struct Pty {
  UniqueFd controller, terminal;
  explicit Pty(unsigned short columns) {
    int c = -1, t = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (::openpty(&c, &t, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    controller = UniqueFd(c);
    terminal = UniqueFd(t);
  }
};

TEST(OutputColumns, ATerminalGivesItsWindowWidth) {
  Pty pty(123);
  EXPECT_TRUE(isTerminal(pty.terminal.get()));
  EXPECT_EQ(outputColumns(pty.terminal.get(), {{"COLUMNS", "50"}}), 123U);
}

TEST(OutputColumns, WithoutATerminalColumnsOrEighty) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const UniqueFd reading(pipeFds[0]), writing(pipeFds[1]);
  EXPECT_FALSE(isTerminal(writing.get()));
  const std::pair<const char*, std::size_t> cases[] = {
      {"50", 50}, {"1", 1}, {"0", 80}, {"-3", 80}, {"12x", 80}, {"", 80}, {"99999999", 80},
  };
  for (const auto& [columns, expected] : cases) {
    EXPECT_EQ(outputColumns(writing.get(), {{"COLUMNS", columns}}), expected) << columns;
  }
  EXPECT_EQ(outputColumns(writing.get(), {}), 80U);
}

TEST(OutputColumns, ATerminalThatKnowsNoWidthFallsBackToColumns) {
  Pty pty(0);
  EXPECT_EQ(outputColumns(pty.terminal.get(), {{"COLUMNS", "61"}}), 61U);
}

}  // namespace
}  // namespace orvo::platform::os
