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

#include "orvo/base/byte_blocks.hpp"
#include "orvo/base/bytes.hpp"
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

namespace blocks = byte_blocks;

inline std::uint64_t wordAt(const char* at) { return blocks::loadWord(at); }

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

// Strings are passed over a block of bytes at a time: sixteen with SSE2,
// else a word of eight.
#if ORVO_SSE2_BLOCKS
inline constexpr std::size_t kBlockSize = blocks::kBlockSize;

// The offset of the first byte of the block at `at` that is not plain, or
// kBlockSize when all are. A signed comparison with 0x20 finds both the
// control characters and the bytes from 0x80 up.
inline std::size_t plainBytesAt(const char* at) {
  const blocks::Block block = blocks::loadBlock(at);
  const unsigned mask = blocks::maskOf(
      blocks::either(blocks::bytesAmong<'"', '\\'>(block), blocks::signedBelow(block, 0x20)));
  return mask == 0 ? kBlockSize : static_cast<std::size_t>(std::countr_zero(mask));
}
#else
inline constexpr std::size_t kBlockSize = blocks::kWordSize;

// The first byte of `word` that is not plain flagged, as in
// byte_blocks::firstEqual.
inline std::uint64_t bytesNotPlain(std::uint64_t word) {
  return blocks::firstBelow(word, 0x20) | blocks::highBytes(word) |
         blocks::firstAmong<'"', '\\'>(word);
}

inline std::size_t plainBytesAt(const char* at) {
  if constexpr (blocks::kWords) {
    const std::uint64_t special = bytesNotPlain(wordAt(at));
    return special == 0 ? kBlockSize : blocks::firstFlagged(special);
  }
  std::size_t plain = 0;
  while (plain < kBlockSize && kPlain[static_cast<unsigned char>(at[plain])]) ++plain;
  return plain;
}
#endif

inline bool hasBlock(const char* at, const char* end) {
  return static_cast<std::size_t>(end - at) >= kBlockSize;
}

// Moves past plain bytes, a block at a time while a block is left.
inline void skipPlain(const char*& at, const char* end) {
  while (hasBlock(at, end)) {
    const std::size_t plain = plainBytesAt(at);
    at += plain;
    if (plain != kBlockSize) return;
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
// alone is refused. The code point is written at `out` as UTF-8.
inline bool readUnicodeEscape(const char*& at, const char* end, char*& out) {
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
  out = text::writeUtf8(point, out);
  return true;
}

// An escape, from its backslash; the text it stands for, at most four
// bytes, is written at `out`.
inline bool readEscape(const char*& at, const char* end, char*& out) {
  ++at;  // the backslash
  if (at == end) return false;
  const char escaped = *at++;
  switch (escaped) {
    case '"':
    case '\\':
    case '/':
      *out++ = escaped;
      return true;
    case 'b':
      *out++ = '\b';
      return true;
    case 'f':
      *out++ = '\f';
      return true;
    case 'n':
      *out++ = '\n';
      return true;
    case 'r':
      *out++ = '\r';
      return true;
    case 't':
      *out++ = '\t';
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

// The room that one step of unescaping may write past the text so far: a
// block of plain bytes copied whole, then an escape's or a UTF-8
// sequence's four bytes at most.
inline constexpr std::size_t kUnescapeRoom = kBlockSize + text::kMaxUtf8Length;

// Makes `buffer` hold the `length` bytes at `text` as the start of a text
// to unescape into, with room after them for the first steps.
inline void startUnescaping(std::string& buffer, const char* text, std::size_t length) {
  if (buffer.size() < length + 2 * kUnescapeRoom) {
    wipe(buffer);  // what it held goes with it: a key's Base64, maybe
    buffer.resize(length + 2 * kUnescapeRoom);
  }
  std::memcpy(buffer.data(), text, length);
}

// Makes `buffer` `size` bytes long, keeping its first `kept`, and wipes the
// storage it leaves.
inline void growWiping(std::string& buffer, std::size_t size, std::size_t kept) {
  std::string larger(size, '\0');
  std::memcpy(larger.data(), buffer.data(), kept);
  wipe(buffer);
  buffer.swap(larger);
}

// The rest of a string from a backslash through its closing quote, its text
// written into `buffer` after the `length` bytes already there; `length`
// becomes the length of the whole text. The buffer grows as needed, and
// may end longer than the text, the bytes after it meaning nothing: plain
// bytes are copied a block at a time, past their end, and the bytes after
// them written over by what comes next. The Base64 of a scan request
// escapes a "/" every 64 characters or so, and a key's reference and path
// escape every "/" of theirs.
inline bool readEscapedRest(const char*& at, const char* end, std::string& buffer,
                            std::size_t& length) {
  // Read and written through copies of its own: the text written is of
  // bytes, which may alias `at` and `buffer` as far as the compiler knows,
  // so it would load them again after every write.
  const char* in = at;
  char* start = buffer.data();
  char* limit = start + buffer.size() - kUnescapeRoom;
  char* out = start + length;
  while (true) {
    if (out > limit) {
      const auto written = static_cast<std::size_t>(out - start);
      growWiping(buffer, 2 * buffer.size() + kUnescapeRoom, written);
      start = buffer.data();
      limit = start + buffer.size() - kUnescapeRoom;
      out = start + written;
    }
    if (hasBlock(in, end)) {
      std::memcpy(out, in, kBlockSize);
      const std::size_t plain = plainBytesAt(in);
      in += plain;
      out += plain;
      if (plain == kBlockSize) continue;
    } else {
      // Fewer than a block of bytes are left, so fewer fit in the room.
      while (in != end && kPlain[static_cast<unsigned char>(*in)]) *out++ = *in++;
      if (in == end) break;
    }
    const auto byte = static_cast<unsigned char>(*in);
    if (byte == '"') {
      at = in + 1;
      length = static_cast<std::size_t>(out - start);
      return true;
    }
    if (byte == '\\' && end - in >= 2 && isSelfEscape(in[1])) {
      *out++ = in[1];
      in += 2;
      continue;
    }
    if (byte == '\\') {
      if (!readEscape(in, end, out)) break;
      continue;
    }
    const char* sequence = in;
    if (byte < 0x20 || !skipUtf8Sequence(in, end)) break;
    const auto sequenceLength = static_cast<std::size_t>(in - sequence);
    std::memcpy(out, sequence, sequenceLength);
    out += sequenceLength;
  }
  at = in;
  return false;
}

// A string from just after its opening quote through its closing quote.
// Its text is left in `text`: in the input when the string holds no escape,
// else unescaped into `buffer`, from its start.
inline bool readStringText(const char*& at, const char* end, std::string& buffer,
                           std::string_view& text) {
  const char* start = at;
  if (!skipUnescaped(at, end)) return false;
  auto length = static_cast<std::size_t>(at - start);
  if (*at == '"') {
    text = std::string_view(start, length);
    ++at;  // the closing quote
    return true;
  }
  startUnescaping(buffer, start, length);
  if (!readEscapedRest(at, end, buffer, length)) return false;
  text = std::string_view(buffer.data(), length);
  return true;
}

// A string from just after its opening quote through its closing quote;
// `out` receives its text.
inline bool readString(const char*& at, const char* end, std::string& out) {
  std::string_view text;
  if (!readStringText(at, end, out, text)) return false;
  if (text.data() == out.data()) {
    out.resize(text.size());  // unescaped in place
  } else {
    // Appended by length, as assign would go through the slower path of
    // replace.
    out.clear();
    out.append(text.data(), text.size());
  }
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
