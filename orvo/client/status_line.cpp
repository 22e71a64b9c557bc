/*
 * Keeps the line up to date from a thread that lives as long as the object. It waits until the
 * next second is due, a signal comes or the destructor stops it, and then redraws, ends the
 * process or leaves.
 */
#include "orvo/client/status_line.hpp"

#include <cstdio>
#include <utility>

namespace orvo::client {
namespace {

using namespace std::chrono_literals;

// Back to the line's start, and the line erased from there.
constexpr std::string_view kErase = "\r\x1b[K";

// Smaller units are padded to two digits: 59 gives "59s", 65 gives "1m 05s", 3725 gives "1h 02m
// 05s".
std::string duration(std::chrono::seconds elapsed) {
  const long long total = elapsed.count();
  char text[32];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%llds", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lldm %02llds", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh %02lldm %02llds", total / 3600, total / 60 % 60,
                  total % 60);
  }
  return text;
}

// The first `count` characters of `text`, an UTF-8 character taken whole.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t characters = 0; end < text.size() && characters < count; ++characters) {
    // Steps over the first byte, then over its continuation bytes, so "…" counts as one character
    // though it has three bytes.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

StatusLine::StatusLine(std::string doing, std::size_t columns,
                       std::function<void(std::string_view)> write)
    : doing_(std::move(doing)), columns_(columns), write_(std::move(write)) {
  // Started last, once the members it uses exist.
  drawer_ = std::thread([this] { drawUntilStopped(); });
}

StatusLine::~StatusLine() {
  // The wait must be stopped before the join, or the join would not return.
  interruptions_.stopWaiting();
  drawer_.join();
}

std::string StatusLine::text(const std::string& doing, std::chrono::seconds elapsed,
                             std::size_t columns) {
  const std::string line = "orvo: " + doing + "… " + duration(elapsed) + " (Ctrl-C stops it)";
  return firstCharacters(line, columns > 1 ? columns - 1 : 0);
}

void StatusLine::drawUntilStopped() {
  const auto started = std::chrono::steady_clock::now();
  auto next = started + 1s;
  bool drawn = false;
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning at 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    const std::optional<int> signal = interruptions_.wait(std::max(left, 0ms));
    if (signal) {
      if (drawn) write_(kErase);
      platform::os::endBySignal(*signal);
    }
    if (interruptions_.stopped()) break;
    if (std::chrono::steady_clock::now() < next) continue;
    // Counted from the planned time and not the clock, so a late drawing skips no second.
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(next - started);
    write_(std::string(kErase) + text(doing_, elapsed, columns_));
    drawn = true;
    next += 1s;
  }
  if (drawn) write_(kErase);
}

}  // namespace orvo::client
