// A filter for the tests that behaves as the masking engine does, in
// miniature: it shows a fixed word as asterisks, holds back a tail that
// could begin the word, and lets that tail go when the stream is idle or
// ends.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "orvo/platform/exec/output_filter.hpp"

namespace orvo::platform::exec::testing {

class HidingFilter final : public OutputFilter {
 public:
  explicit HidingFilter(std::string word = "SECRET") : word_(std::move(word)) {}

  void take(std::string_view bytes, std::string& shown) override {
    held_.append(bytes);
    std::size_t at = 0;
    while ((at = held_.find(word_)) != std::string::npos) {
      shown.append(held_, 0, at);
      shown.append(word_.size(), '*');
      held_.erase(0, at + word_.size());
    }
    const std::size_t kept = heldTail();
    shown.append(held_, 0, held_.size() - kept);
    held_.erase(0, held_.size() - kept);
  }
  bool holdsBack() const override { return !held_.empty(); }
  void releaseIdle(std::string& shown) override { finish(shown); }
  void finish(std::string& shown) override {
    shown += held_;
    held_.clear();
  }

 private:
  // The length of the longest end of held_ that begins the word.
  std::size_t heldTail() const {
    for (std::size_t length = std::min(held_.size(), word_.size() - 1); length > 0; --length) {
      if (std::string_view(held_).substr(held_.size() - length) ==
          std::string_view(word_).substr(0, length))
        return length;
    }
    return 0;
  }

  std::string word_;
  std::string held_;
};

}  // namespace orvo::platform::exec::testing
