/*
 * Decodes in one pass, giving up at the first malformed escape.
 */
#include "orvo/base/percent.hpp"

namespace orvo::percent {

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // In "100%" the sign is at i = 3, and 4 - 3 leaves one byte where three are needed.
    if (text.size() - i < 3) return std::nullopt;
    const auto high = hexDigitValue(text[i + 1]);
    const auto low = hexDigitValue(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<char>(*high << 4 | *low));
    i += 2;
  }
  return out;
}

}  // namespace orvo::percent
