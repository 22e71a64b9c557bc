#include "orvo/leakscan/text_search.hpp"

#include <algorithm>
#include <cstring>

namespace orvo::leakscan {

namespace {

// The line feeds in [begin, end), eight bytes at a time: every piece of
// text read is counted, and a byte-at-a-time count would cost twice the
// search itself. For each byte b of a word x ^ 0x0a0a…, ((b & 0x7f) + 0x7f)
// | b has its top bit clear exactly when b is 0, that is where x held a
// line feed. The flags of up to 31 words are added bytewise, so that no
// byte of the sum passes 31 and the eight bytes add up to at most 248,
// which one multiplication then sums.
std::uint64_t lineFeeds(const std::uint8_t* begin, const std::uint8_t* end) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t low7 = 0x7f * ones;
  constexpr std::ptrdiff_t wordsPerSum = 31;
  std::uint64_t count = 0;
  while (end - begin >= 8) {
    const std::ptrdiff_t words = std::min<std::ptrdiff_t>((end - begin) / 8, wordsPerSum);
    std::uint64_t flags = 0;
    for (std::ptrdiff_t i = 0; i < words; ++i, begin += 8) {
      std::uint64_t word;
      std::memcpy(&word, begin, 8);
      word ^= std::uint64_t{'\n'} * ones;
      flags += (~(((word & low7) + low7) | word) >> 7) & ones;
    }
    count += (flags * ones) >> 56;
  }
  return count + static_cast<std::uint64_t>(std::count(begin, end, std::uint8_t{'\n'}));
}

}  // namespace

bool looksBinary(BytesView beginning) {
  if (beginning.empty()) return false;
  return std::memchr(beginning.data(), 0, std::min(beginning.size(), binaryCheckLength)) != nullptr;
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

void TextSearch::restart() {
  held_ = 0;
  countedTo_ = 0;
  lineAtCounted_ = 1;
  hits_.clear();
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
    lineAtCounted_ += lineFeeds(bytes + countedTo_, bytes + offset);
  } else {
    lineAtCounted_ -= lineFeeds(bytes + offset, bytes + countedTo_);
  }
  countedTo_ = offset;
  return lineAtCounted_;
}

}  // namespace orvo::leakscan
