#include "orvo/leakscan/text_search.hpp"

#include <algorithm>
#include <cstring>

namespace orvo::leakscan {

bool looksBinary(BytesView beginning) {
  const BytesView checked = beginning.first(std::min(beginning.size(), binaryCheckLength));
  return std::find(checked.begin(), checked.end(), std::uint8_t{0}) != checked.end();
}

TextSearch::TextSearch(const masking::Masker& masker)
    : masker_(masker),
      keep_(masker.patterns().longestPattern() == 0 ? 0 : masker.patterns().longestPattern() - 1),
      buffer_(keep_ + pieceSize) {}

std::span<std::uint8_t> TextSearch::space() {
  return std::span<std::uint8_t>(buffer_).subspan(held_, pieceSize);
}

void TextSearch::added(std::size_t count) {
  const std::size_t size = held_ + std::min(count, pieceSize);
  const BytesView text = BytesView(buffer_).first(size);
  const masking::PatternIndex& patterns = masker_.patterns();
  matches_.clear();
  patterns.scan(text, 0, size, matches_);
  for (const masking::PatternIndex::Match& match : matches_) {
    // One that ends within the held bytes was found with the earlier piece.
    if (match.end > held_) note(match.begin, patterns.owners(match.pattern));
  }
  const std::size_t nextStart = size > keep_ ? size - keep_ : 0;
  const std::uint64_t lineAtNextStart = lineAt(nextStart);
  std::memmove(buffer_.data(), buffer_.data() + nextStart, size - nextStart);
  held_ = size - nextStart;
  countedTo_ = 0;
  lineAtCounted_ = lineAtNextStart;
}

void TextSearch::add(BytesView text) {
  while (!text.empty()) {
    const std::span<std::uint8_t> into = space();
    const std::size_t count = std::min(text.size(), into.size());
    std::memcpy(into.data(), text.data(), count);
    added(count);
    text = text.subspan(count);
  }
}

void TextSearch::note(std::size_t offset, std::span<const std::uint32_t> secrets) {
  const std::uint64_t line = lineAt(offset);
  for (const std::uint32_t secret : secrets) {
    // Hits come in order of position, but one found again across a piece's
    // end may stand before the last one noted.
    auto place = hits_.end();
    while (place != hits_.begin() && std::prev(place)->line > line) --place;
    bool known = false;
    for (auto same = place; same != hits_.begin() && std::prev(same)->line == line; --same)
      known = known || std::prev(same)->secret == secret;
    if (!known) hits_.insert(place, LineHit{line, secret});
  }
}

std::uint64_t TextSearch::lineAt(std::size_t offset) {
  const auto* const bytes = buffer_.data();
  if (offset >= countedTo_) {
    lineAtCounted_ += static_cast<std::uint64_t>(
        std::count(bytes + countedTo_, bytes + offset, std::uint8_t{'\n'}));
  } else {
    lineAtCounted_ -= static_cast<std::uint64_t>(
        std::count(bytes + offset, bytes + countedTo_, std::uint8_t{'\n'}));
  }
  countedTo_ = offset;
  return lineAtCounted_;
}

}  // namespace orvo::leakscan
