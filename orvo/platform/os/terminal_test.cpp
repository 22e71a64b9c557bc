/*
 * Checks the terminal functions against real descriptors: pseudo-terminals stand for windows of a
 * chosen width, and pipes for descriptors that are no terminal. The width cases hand over the
 * environment as a map, so the COLUMNS of the process running the tests plays no part.
 */
#include "orvo/platform/os/terminal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {
namespace {

// A pseudo-terminal pair whose window is `columns` wide.
struct Pty {
  // Both ends stay open as long as the Pty lives, so the terminal keeps its other side during a
  // test.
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
  // COLUMNS differs from the window on purpose: 123 shows that the window wins over 50.
  EXPECT_EQ(outputColumns(pty.terminal.get(), {{"COLUMNS", "50"}}), 123U);
}

TEST(OutputColumns, WithoutATerminalColumnsOrEighty) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const UniqueFd reading(pipeFds[0]), writing(pipeFds[1]);
  EXPECT_FALSE(isTerminal(writing.get()));
  // Only whole numbers in range count: "0" is below 1, "-3" does not parse as unsigned, "12x" has
  // a tail, "" has no digits, and "99999999" parses but exceeds kMaxColumns.
  const std::pair<const char*, std::size_t> cases[] = {
      {"50", 50}, {"1", 1}, {"0", 80}, {"-3", 80}, {"12x", 80}, {"", 80}, {"99999999", 80},
  };
  for (const auto& [columns, expected] : cases) {
    EXPECT_EQ(outputColumns(writing.get(), {{"COLUMNS", columns}}), expected) << columns;
  }
  EXPECT_EQ(outputColumns(writing.get(), {}), 80U);
}

// The window size request succeeds here but reports zero columns, unlike on a pipe, where it
// fails.
TEST(OutputColumns, ATerminalThatKnowsNoWidthFallsBackToColumns) {
  Pty pty(0);
  EXPECT_EQ(outputColumns(pty.terminal.get(), {{"COLUMNS", "61"}}), 61U);
}

TEST(ReadLineUnechoed, ReadsALineWithoutEchoAndPutsTheModeBack) {
  Pty pty(80);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.terminal.get(), &before), 0);
  // Echo must be on at the start, or finding it on afterwards would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);
  const std::string typed = "s3cret value\n";
  ASSERT_EQ(::write(pty.controller.get(), typed.data(), typed.size()),
            static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(readLineUnechoed(pty.terminal.get()), "s3cret value");
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.terminal.get(), &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  // What the terminal showed: the line feed alone, never the typed text.
  char shown[64] = {};
  const ssize_t got = ::read(pty.controller.get(), shown, sizeof shown);
  EXPECT_EQ(std::string(shown, static_cast<std::size_t>(std::max<ssize_t>(got, 0))).find("s3cret"),
            std::string::npos);
}

TEST(ReadLineUnechoed, RefusesWhatIsNoTerminal) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const UniqueFd reading(pipeFds[0]), writing(pipeFds[1]);
  // Nothing is written to the pipe, yet this does not block: fetching the mode fails before the
  // first read.
  EXPECT_THROW(readLineUnechoed(reading.get()), std::system_error);
}

}  // namespace
}  // namespace orvo::platform::os
