/*
 * Decodes and encodes UTF-8 by hand and builds validation, comparison, hashing, counting and
 * trimming on top, with Unicode data from utf8proc. decodeAt alone decides which multi-byte
 * sequences are well formed, and the scanning functions advance by the length it returns.
 * Comparison and hashing share normalized, which is what keeps them consistent. The ASCII
 * shortcuts must give the same answer as the full path they skip.
 */
#include "orvo/base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

namespace orvo::text {
namespace {

bool isAscii(std::string_view text) {
  // The cast matters where char is signed: 0xC3 would be -61 and pass for ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// Normalization Form C of valid UTF-8, or nothing when utf8proc refuses it.
std::optional<std::string> nfc(std::string_view text) {
  utf8proc_uint8_t* raw = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &raw, options);
  // Owned before the length is tested, so the buffer is freed on both returns; utf8proc allocates
  // it with malloc, hence free.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(raw);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
}

}  // namespace

std::optional<CodePoint> decodeAt(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) return CodePoint{lead, 1};

  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte gives the length, the first payload bits and the smallest value that needs that
  // length. C3 A9 starts with 3, and the loop makes 3 << 6 | 0x29, which is U+00E9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - offset < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[offset + i]);
    if (!isContinuation(byte)) return std::nullopt;
    value = value << 6 | (byte & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. ED A0 80 decodes to
  // 0xD800, a surrogate.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

// The caller passes a valid code point, as surrogates and values above U+10FFFF are not tested
// for. U+203A takes the three-byte branch and becomes E2 80 BA.
char* writeUtf8(char32_t codePoint, char* out) {
  const auto byte = [&out](char32_t bits) { *out++ = static_cast<char>(bits); };
  if (codePoint < 0x80) {
    byte(codePoint);
  } else if (codePoint < 0x800) {
    byte(0xC0 | (codePoint >> 6));
    byte(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    byte(0xE0 | (codePoint >> 12));
    byte(0x80 | ((codePoint >> 6) & 0x3F));
    byte(0x80 | (codePoint & 0x3F));
  } else {
    byte(0xF0 | (codePoint >> 18));
    byte(0x80 | ((codePoint >> 12) & 0x3F));
    byte(0x80 | ((codePoint >> 6) & 0x3F));
    byte(0x80 | (codePoint & 0x3F));
  }
  return out;
}

void appendUtf8(char32_t codePoint, std::string& out) {
  char bytes[kMaxUtf8Length];
  out.append(bytes, static_cast<std::size_t>(writeUtf8(codePoint, bytes) - bytes));
}

bool isValidUtf8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (static_cast<unsigned char>(text[offset]) < 0x80) {
      ++offset;
      continue;
    }
    const auto point = decodeAt(text, offset);
    if (!point) return false;
    offset += point->length;
  }
  return true;
}

// Invalid bytes come back as they are, while the normal form of valid text is valid, so the two
// can never compare equal in canonicallyEqual.
std::string normalized(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  if (!isValidUtf8(text)) return std::string(text);
  return nfc(text).value_or(std::string(text));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Pure ASCII is its own normal form, and no non-ASCII text is equivalent
  // to an ASCII one, so differing ASCII texts are never equivalent.
  if (isAscii(a) && isAscii(b)) return false;
  return normalized(a) == normalized(b);
}

std::size_t canonicalHash(std::string_view text) {
  // Both hashes agree on equal characters by the standard, and they must: U+212A is not ASCII but
  // normalises to K, which hashes here.
  if (isAscii(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(normalized(text));
}

std::size_t characterCount(std::string_view text) {
  if (isAscii(text)) {
    // In ASCII only CR LF joins two code points into one character.
    std::size_t count = text.size();
    // Written as i + 1 < size because size - 1 would wrap on empty text.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') --count;
    }
    return count;
  }
  std::size_t count = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto point = decodeAt(text, offset);
    if (!point) {
      // An invalid byte stands alone and breaks any cluster around it.
      ++count;
      previous = -1;
      state = 0;
      ++offset;
      continue;
    }
    const auto current = static_cast<utf8proc_int32_t>(point->value);
    // state remembers what came before the pair, so four regional indicators count as two flags;
    // -1 in previous makes the next code point open a character.
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, current, &state)) ++count;
    previous = current;
    offset += point->length;
  }
  return count;
}

bool isBlank(char32_t codePoint) {
  if (codePoint == U'\t' || codePoint == U' ') return true;
  if (codePoint < 0x80 || codePoint > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(codePoint)) == UTF8PROC_CATEGORY_ZS;
}

std::string_view trimmingBlanks(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto point = decodeAt(text, start);
    if (!point || !isBlank(point->value)) break;
    start += point->length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t lead = end - 1;
    while (lead > start && isContinuation(static_cast<unsigned char>(text[lead]))) --lead;
    const auto point = decodeAt(text, lead);
    // In a space followed by a stray 0x80, lead lands on the space, but its length of 1 does not
    // reach end, so trimming stops there.
    if (!point || lead + point->length != end || !isBlank(point->value)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace orvo::text
