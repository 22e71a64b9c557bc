// The tokens of strict JSON (RFC 8259), read alike by the protocol's two JSON
// readers: JsonParser, which builds a whole nlohmann::json tree, and
// JsonReader, which the decoder walks token by token. Both take white space,
// literals, strings with their escapes and numbers from here, so they hold
// to one grammar of tokens; each keeps its own walk of objects and arrays.
//
// Each function reads from `at` within a text that ends at `end`, and moves
// `at` past what it read. One that gives false has found a fault: `at` is
// then somewhere inside the token, and the text is refused.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "orvo/base/text.hpp"

namespace orvo::AgentCoding::internal {

// A JSON number, of the kind nlohmann::json reads it as.
struct JsonNumber {
  enum class Kind { unsignedInteger, signedInteger, floating };
  Kind kind = Kind::unsignedInteger;
  std::uint64_t unsignedValue = 0;
  std::int64_t signedValue = 0;
  double floatingValue = 0;

  // The number as a double, as nlohmann::json::get<double> gives it.
  double asDouble() const {
    switch (kind) {
      case Kind::unsignedInteger:
        return static_cast<double>(unsignedValue);
      case Kind::signedInteger:
        return static_cast<double>(signedValue);
      case Kind::floating:
        break;
    }
    return floatingValue;
  }
};

namespace json_tokens {

// No protocol value nests deeper than six containers; the limit keeps a
// text of a million "[" from exhausting the stack, and leaves ample room
// for members of other names, which readers ignore.
inline constexpr std::size_t kMaxDepth = 64;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline bool atDigit(const char* at, const char* end) { return at != end && isDigit(*at); }

// Eight bytes of text read as one little-endian word, for passing over
// strings a word at a time.
inline constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t wordAt(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline std::uint32_t halfWordAt(const char* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether the `length` bytes at `a` and at `b` are the same. Names are a
// few bytes long: two overlapping words from each side compare them in a
// few instructions, without a call of memcmp, and inlined always, as a
// call would cost as much again.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, std::size_t length) {
  if (length >= 8 && length <= 16) {
    return wordAt(a) == wordAt(b) && wordAt(a + length - 8) == wordAt(b + length - 8);
  }
  if (length >= 4 && length < 8) {
    return halfWordAt(a) == halfWordAt(b) &&
           halfWordAt(a + length - 4) == halfWordAt(b + length - 4);
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Moves past `literal` when the text goes on with it; gives whether it did.
// The literals are a few bytes long, compared in place as names are.
inline bool accept(const char*& at, const char* end, std::string_view literal) {
  if (static_cast<std::size_t>(end - at) < literal.size() ||
      !sameBytes(at, literal.data(), literal.size())) {
    return false;
  }
  at += literal.size();
  return true;
}

inline bool accept(const char*& at, const char* end, char c) {
  if (at == end || *at != c) return false;
  ++at;
  return true;
}

// A UTF-8 byte order mark at the very start of a text, which RFC 8259 lets
// a reader ignore, as nlohmann::json does.
inline void skipByteOrderMark(const char*& at, const char* end) { accept(at, end, "\xEF\xBB\xBF"); }

// Only the four kinds of white space that RFC 8259 names. Every byte after
// the space is no white space, so most bytes are judged by one comparison:
// the decoder looks for white space before every token, and compact text
// has none.
inline bool isWhitespace(char c) {
  constexpr std::uint64_t kWhitespace =
      (1ULL << ' ') | (1ULL << '\n') | (1ULL << '\r') | (1ULL << '\t');
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((kWhitespace >> byte) & 1) != 0;
}

inline void skipWhitespace(const char*& at, const char* end) {
  while (at != end && isWhitespace(*at)) ++at;
}

// Moves past the string token whose text is `plain`, a text of bytes that
// stand for themselves in a string, when the text goes on with it; gives
// whether it did. Without a backslash inside, the quote after `plain` can
// only be the string's closing one. Tried for every member's name, so
// inlined always.
[[gnu::always_inline]] inline bool acceptQuoted(const char*& at, const char* end,
                                                std::string_view plain) {
  const std::size_t length = plain.size();
  if (static_cast<std::size_t>(end - at) < length + 2 || at[0] != '"' || at[length + 1] != '"') {
    return false;
  }
  if (!sameBytes(at + 1, plain.data(), length)) return false;
  at += length + 2;
  return true;
}

// The high bit set in the first byte of `word` that is `c`, and perhaps in
// later bytes too, never in an earlier one: the lowest set bit lies in the
// first such byte.
inline std::uint64_t bytesEqualTo(std::uint64_t word, char c) {
  const std::uint64_t differences = word ^ (kEachByte * static_cast<unsigned char>(c));
  return (differences - kEachByte) & ~differences & kHighBits;
}

// Bytes that stand for themselves inside a string: everything but the
// quote, the backslash, control characters and the bytes of multi-byte
// UTF-8 sequences, which are checked one sequence at a time.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

// The high bit set in the first byte of `word` that is not plain, as in
// bytesEqualTo.
inline std::uint64_t bytesNotPlain(std::uint64_t word) {
  return ((((word - kEachByte * 0x20) & ~word) | word) & kHighBits) | bytesEqualTo(word, '"') |
         bytesEqualTo(word, '\\');
}

// Moves past plain bytes, eight at a time while eight are left.
inline void skipPlain(const char*& at, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 8) {
      const std::uint64_t special = bytesNotPlain(wordAt(at));
      if (special != 0) {
        at += std::countr_zero(special) / 8;
        return;
      }
      at += 8;
    }
  }
  while (at != end && kPlain[static_cast<unsigned char>(*at)]) ++at;
}

// One well-formed multi-byte UTF-8 sequence; false when none starts at `at`.
inline bool skipUtf8Sequence(const char*& at, const char* end) {
  const auto point = text::decodeAt(std::string_view(at, static_cast<std::size_t>(end - at)), 0);
  if (!point) return false;
  at += point->length;
  return true;
}

// The four hexadecimal digits of a \u escape.
inline bool readHexUnit(const char*& at, const char* end, char32_t& unit) {
  if (end - at < 4) return false;
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *at++;
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// The four hexadecimal digits after "\u", and for a high surrogate the
// "\u" escape of the low surrogate that must follow it; a low surrogate
// alone is refused. The code point is appended to `out` as UTF-8.
inline bool readUnicodeEscape(const char*& at, const char* end, std::string& out) {
  char32_t point = 0;
  if (!readHexUnit(at, end, point) || (point >= 0xDC00 && point <= 0xDFFF)) return false;
  if (point >= 0xD800 && point <= 0xDBFF) {
    char32_t low = 0;
    if (!accept(at, end, '\\') || !accept(at, end, 'u') || !readHexUnit(at, end, low) ||
        low < 0xDC00 || low > 0xDFFF) {
      return false;
    }
    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
  }
  text::appendUtf8(point, out);
  return true;
}

// An escape, from its backslash; the text it stands for is appended to `out`.
inline bool readEscape(const char*& at, const char* end, std::string& out) {
  ++at;  // the backslash
  if (at == end) return false;
  const char escaped = *at++;
  switch (escaped) {
    case '"':
    case '\\':
    case '/':
      out += escaped;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      return readUnicodeEscape(at, end, out);
    default:
      return false;
  }
}

inline bool isSelfEscape(char c) { return c == '"' || c == '\\' || c == '/'; }

// From just after a string's opening quote to its closing quote or its
// first backslash, past plain bytes and well-formed UTF-8; false at a
// control character, at bytes that are not UTF-8 and at the end of the text.
inline bool skipUnescaped(const char*& at, const char* end) {
  while (true) {
    skipPlain(at, end);
    if (at == end) return false;
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"' || byte == '\\') return true;
    if (byte < 0x20 || !skipUtf8Sequence(at, end)) return false;
  }
}

// The rest of a string from a backslash through its closing quote, its text
// appended to `out`. An escaped quote, backslash or "/" stands for the byte
// after the backslash, which is copied with the run of plain bytes after it:
// the Base64 of a scan request escapes a "/" every 64 characters or so.
inline bool readEscapedRest(const char*& at, const char* end, std::string& out) {
  while (true) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"') {
      ++at;
      return true;
    }
    const char* run = at;
    if (byte == '\\' && end - at >= 2 && isSelfEscape(at[1])) {
      run = ++at;
      ++at;
    } else if (byte == '\\') {
      if (!readEscape(at, end, out)) return false;
      run = at;
    } else if (byte < 0x20 || !skipUtf8Sequence(at, end)) {
      return false;
    }
    skipPlain(at, end);
    out.append(run, static_cast<std::size_t>(at - run));
    if (at == end) return false;
  }
}

// A string from just after its opening quote through its closing quote;
// `out` receives its text.
inline bool readString(const char*& at, const char* end, std::string& out) {
  const char* start = at;
  if (!skipUnescaped(at, end)) return false;
  // Appended by length, as a pair of iterators would go through the
  // slower path of replace.
  out.clear();
  out.append(start, static_cast<std::size_t>(at - start));
  if (*at == '\\') return readEscapedRest(at, end, out);
  ++at;  // the closing quote
  return true;
}

inline void skipDigits(const char*& at, const char* end) {
  while (atDigit(at, end)) ++at;
}

// False when the integer does not fit 64 bits; it is then read as a double.
inline bool readInteger(std::string_view token, JsonNumber& out) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (token.front() == '-') {
    out.kind = JsonNumber::Kind::signedInteger;
    return std::from_chars(first, last, out.signedValue).ec == std::errc();
  }
  out.kind = JsonNumber::Kind::unsignedInteger;
  return std::from_chars(first, last, out.unsignedValue).ec == std::errc();
}

// The nearest double. A number too small for any double but zero reads as
// zero with its sign; one too large for every double is refused, as it has
// no value to read. from_chars reports both as out of range, so the number
// is measured again as a long double to tell which; beyond even that range
// (an exponent of several thousand, which no writer produces) it is refused.
inline bool readDouble(std::string_view token, JsonNumber& out) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  out.kind = JsonNumber::Kind::floating;
  if (std::from_chars(first, last, out.floatingValue).ec == std::errc()) return true;
  long double wide = 0;
  if (std::from_chars(first, last, wide).ec != std::errc() || std::fabs(wide) >= 1) return false;
  out.floatingValue = token.front() == '-' ? -0.0 : 0.0;
  return true;
}

// Moves past digits, taking them into `value`, which wraps once it is given
// more digits than 64 bits hold; the caller counts them.
inline void readDigits(const char*& at, const char* end, std::uint64_t& value) {
  for (; atDigit(at, end); ++at) value = value * 10 + static_cast<std::uint64_t>(*at - '0');
}

// Integers of up to this many digits fit 64 bits with their sign.
inline constexpr std::size_t kIntegerDigits = 18;

// Numbers of up to this many digits in all are read from their digits
// alone: as an integer they are exact in a double's 53 bits, and so is
// each power of ten up to 10^15.
inline constexpr std::size_t kExactDigits = 15;

// A number token: "-"?, then "0" or digits not starting with 0, then an
// optional fraction and an optional exponent, each with at least one digit.
// A non-negative integer is read as unsigned, a negative one as signed, and
// anything else, or too large for 64 bits, as a double.
//
// The digits are taken in as they are passed over, so that the common
// numbers need no second reading: an integer of at most kIntegerDigits
// digits, and a number with a fraction, no exponent and at most
// kExactDigits digits in all, such as a date's seconds, "760000000.25". That
// one's digits and the power of ten that its fraction divides them by are
// both exact doubles, so one division gives the nearest double, the value
// from_chars gives. The rest are read again by from_chars.
inline bool readNumber(const char*& at, const char* end, JsonNumber& out) {
  static constexpr std::array<double, kExactDigits + 1> kPowersOfTen = {
      1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* start = at;
  const bool negative = accept(at, end, '-');
  const char* integer = at;
  if (!atDigit(at, end)) return false;
  std::uint64_t digits = 0;
  if (!accept(at, end, '0')) readDigits(at, end, digits);
  auto count = static_cast<std::size_t>(at - integer);
  std::size_t fractionDigits = 0;
  bool integral = true;
  if (accept(at, end, '.')) {
    integral = false;
    const char* fraction = at;
    if (!atDigit(at, end)) return false;
    readDigits(at, end, digits);
    fractionDigits = static_cast<std::size_t>(at - fraction);
    count += fractionDigits;
  }
  bool exponent = false;
  if (accept(at, end, 'e') || accept(at, end, 'E')) {
    exponent = true;
    if (!accept(at, end, '+')) accept(at, end, '-');
    if (!atDigit(at, end)) return false;
    skipDigits(at, end);
  }
  if (integral && !exponent && count <= kIntegerDigits) {
    if (negative) {
      out.kind = JsonNumber::Kind::signedInteger;
      out.signedValue = -static_cast<std::int64_t>(digits);
    } else {
      out.kind = JsonNumber::Kind::unsignedInteger;
      out.unsignedValue = digits;
    }
    return true;
  }
  if (!integral && !exponent && count <= kExactDigits) {
    const double value = static_cast<double>(digits) / kPowersOfTen[fractionDigits];
    out.kind = JsonNumber::Kind::floating;
    out.floatingValue = negative ? -value : value;
    return true;
  }
  const std::string_view token(start, static_cast<std::size_t>(at - start));
  return (integral && !exponent && readInteger(token, out)) || readDouble(token, out);
}

}  // namespace json_tokens
}  // namespace orvo::AgentCoding::internal
