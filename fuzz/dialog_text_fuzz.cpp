// Dialog text: consent::shownInDialog on any bytes.
//
// What a request asks is shown by an authentication agent as it is, so the
// shown text must be valid UTF-8 with no character that controls the
// display, at most kMaxShownBytes long before its "…", and read back
// (its escapes undone) it must be the input, or, when it was cut, the
// start of the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/text.hpp"
#include "orvo/consent/consent.hpp"

namespace {

namespace consent = orvo::consent;
namespace text = orvo::text;

constexpr std::string_view kEllipsis = "\u2026";

bool controlsOrHides(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::optional<unsigned long> hexAt(std::string_view shown, std::size_t at, std::size_t length) {
  if (at + length > shown.size()) return std::nullopt;
  unsigned long value = 0;
  for (char digit : shown.substr(at, length)) {
    const bool decimal = digit >= '0' && digit <= '9';
    const bool letter = digit >= 'a' && digit <= 'f';
    if (!decimal && !letter) return std::nullopt;
    value = value * 16 + static_cast<unsigned long>(decimal ? digit - '0' : digit - 'a' + 10);
  }
  return value;
}

// The bytes `shown` stands for: a byte-by-byte reference reader of the
// escapes, independent of the writer.
std::optional<std::string> unescaped(std::string_view shown) {
  std::string out;
  for (std::size_t at = 0; at < shown.size();) {
    if (shown[at] != '\\') {
      out += shown[at++];
      continue;
    }
    if (shown.substr(at, 2) == "\\\\") {
      out += '\\';
      at += 2;
    } else if (shown.substr(at, 2) == "\\x") {
      const auto byte = hexAt(shown, at + 2, 2);
      if (!byte) return std::nullopt;
      out += static_cast<char>(*byte);
      at += 4;
    } else if (shown.substr(at, 3) == "\\u{") {
      const std::size_t close = shown.find('}', at);
      if (close == std::string_view::npos) return std::nullopt;
      const auto codePoint = hexAt(shown, at + 3, close - at - 3);
      if (!codePoint) return std::nullopt;
      text::appendUtf8(static_cast<char32_t>(*codePoint), out);
      at = close + 1;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string shown = consent::shownInDialog(input);

  ORVO_FUZZ_CHECK(text::isValidUtf8(shown));
  for (std::size_t at = 0; at < shown.size();) {
    const auto decoded = text::decodeAt(shown, at);
    ORVO_FUZZ_CHECK(decoded && !controlsOrHides(decoded->value));
    at += decoded->length;
  }

  // Whole, or cut: at most kMaxShownBytes of whole characters and escapes,
  // then "…". A text cut just before its own last "…" reads as whole, and
  // is.
  ORVO_FUZZ_CHECK(shown.size() <= consent::kMaxShownBytes + kEllipsis.size());
  if (unescaped(shown) == input) return 0;
  ORVO_FUZZ_CHECK(shown.ends_with(kEllipsis));
  const std::string_view body = std::string_view(shown).substr(0, shown.size() - kEllipsis.size());
  ORVO_FUZZ_CHECK(body.size() <= consent::kMaxShownBytes);
  const auto start = unescaped(body);
  ORVO_FUZZ_CHECK(start && input.starts_with(*start) && start->size() < input.size());
  return 0;
}
