#include "orvo/client/status_line.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

namespace orvo::client {
namespace {

using namespace std::chrono_literals;

TEST(StatusLine, SaysHowLongItHasRunCutToTheTerminal) {
  const struct {
    std::chrono::seconds elapsed;
    std::size_t columns;
    std::string line;
  } cases[] = {
      {1s, 80, "orvo: scanning… 1s (Ctrl-C stops it)"},
      {65s, 80, "orvo: scanning… 1m 05s (Ctrl-C stops it)"},
      {3723s, 80, "orvo: scanning… 1h 02m 03s (Ctrl-C stops it)"},
      // One column is left free, and the ellipsis is cut whole or not at all.
      {1s, 17, "orvo: scanning… "},
      {1s, 16, "orvo: scanning…"},
      {1s, 15, "orvo: scanning"},
      {1s, 1, ""},
      {1s, 0, ""},
  };
  for (const auto& [elapsed, columns, line] : cases) {
    EXPECT_EQ(StatusLine::text("scanning", elapsed, columns), line) << columns;
  }
}

// The line is drawn from the first second and erased when it goes, so that
// what comes next starts on a clean line.
TEST(StatusLine, IsDrawnInPlaceAndErasedAtTheEnd) {
  std::mutex mutex;
  std::string written;
  {
    StatusLine shown("scanning", 80, [&](std::string_view text) {
      std::lock_guard lock(mutex);
      written += text;
    });
    std::this_thread::sleep_for(2500ms);
  }
  EXPECT_TRUE(written.starts_with("\r\x1b[Korvo: scanning… 1s (Ctrl-C stops it)")) << written;
  EXPECT_TRUE(written.ends_with("(Ctrl-C stops it)\r\x1b[K")) << written;
  EXPECT_EQ(written.find('\n'), std::string::npos) << written;
}

TEST(StatusLine, AQuickCallDrawsNothing) {
  std::string written;
  {
    StatusLine shown("scanning", 80, [&](std::string_view text) { written += text; });
  }
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace orvo::client
