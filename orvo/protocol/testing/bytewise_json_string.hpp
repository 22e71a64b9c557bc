// A reader of JSON strings for tests only, written to be checked by eye: it
// reads a byte at a time, by the grammar of RFC 8259, with no blocks and no
// tables; characters of several bytes are decoded and encoded by the
// library's one UTF-8 decoder and encoder, which base tests on their own. The protocol's JSON
// tokens pass over strings sixteen bytes at a time, or eight, and unescape them a block at a time;
// tests and the fuzz target compare them with this reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvo/base/text.hpp"

namespace orvo::AgentCoding::testing {

// A string read from just after its opening quote: its text, and how many
// bytes were read, the closing quote included.
struct BytewiseString {
  std::string text;
  std::size_t length = 0;
};

namespace bytewise_json {

// The value of a hexadecimal digit, or -1.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at `at`, or -1.
inline long hexUnit(std::string_view input, std::size_t at) {
  if (at + 4 > input.size()) return -1;
  long unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hexDigit(input[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace bytewise_json

// The string that starts just after an opening quote at the front of
// `input`, or nothing when it is not well formed: a control character, a
// byte that is not part of well-formed UTF-8, an unknown escape, a \u
// escape without four hexadecimal digits, a surrogate without its other
// half, or no closing quote.
inline std::optional<BytewiseString> readStringBytewise(std::string_view input) {
  using namespace bytewise_json;
  BytewiseString out;
  std::size_t i = 0;
  while (i < input.size()) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c == '"') {
      out.length = i + 1;
      return out;
    }
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      const auto point = text::decodeAt(input, i);
      if (!point) return std::nullopt;
      out.text += input.substr(i, point->length);
      i += point->length;
      continue;
    }
    if (c != '\\') {
      out.text += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= input.size()) return std::nullopt;
    const char escaped = input[i + 1];
    i += 2;
    switch (escaped) {
      case '"':
      case '\\':
      case '/':
        out.text += escaped;
        break;
      case 'b':
        out.text += '\b';
        break;
      case 'f':
        out.text += '\f';
        break;
      case 'n':
        out.text += '\n';
        break;
      case 'r':
        out.text += '\r';
        break;
      case 't':
        out.text += '\t';
        break;
      case 'u': {
        long point = hexUnit(input, i);
        i += 4;
        if (point < 0 || (point >= 0xDC00 && point <= 0xDFFF)) return std::nullopt;
        if (point >= 0xD800 && point <= 0xDBFF) {
          if (i + 2 > input.size() || input[i] != '\\' || input[i + 1] != 'u') return std::nullopt;
          const long low = hexUnit(input, i + 2);
          i += 6;
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
        }
        text::appendUtf8(static_cast<char32_t>(point), out.text);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace orvo::AgentCoding::testing
