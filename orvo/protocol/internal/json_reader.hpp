// A strict JSON reader (RFC 8259) that walks one text token by token, for
// the agent protocol's decoder, which reads values straight into records.
//
// It accepts exactly the texts that JsonParser accepts, and reads the same
// values from them: white space only of the four kinds RFC 8259 names, no
// comments, no trailing commas, no literals beyond true, false and null,
// numbers only in the grammar's form (a non-negative integer read as
// unsigned, a negative one as signed, anything else, or too large for 64
// bits, as a double), strings only of well-formed UTF-8 with every escape
// checked, a UTF-8 byte order mark skipped at the very start, and nothing
// after the text, a zero byte included. Nesting deeper than kMaxDepth is
// refused.
//
// A text that breaks these rules leaves the reader broken: the call that
// found the fault returns false, and so does every later one. Callers read
// one value at a time and skip the values they do not want, which are
// checked all the same.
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
#include "orvo/protocol/internal/json_parser.hpp"

namespace orvo::AgentCoding::internal {

// A JSON number as JsonParser gives it: of one of three kinds.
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

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = JsonParser::kMaxDepth;

  // What the next value is, judged by its first byte; `invalid` when no
  // value can start there.
  enum class Kind { object, array, string, number, boolean, null, invalid };

  explicit JsonReader(std::string_view text)
      : cursor_(text.data()), end_(text.data() + text.size()) {
    if (text.starts_with("\xEF\xBB\xBF")) cursor_ += 3;
  }

  bool broken() const { return broken_; }

  // The bytes of the text not read yet.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cursor_); }

  // Whether nothing but white space is left; breaks the reader otherwise.
  bool finish() {
    skipWhitespace();
    return !broken_ && (cursor_ == end_ || breaks());
  }

  Kind peek() {
    skipWhitespace();
    if (broken_ || cursor_ == end_) return Kind::invalid;
    switch (*cursor_) {
      case '{':
        return Kind::object;
      case '[':
        return Kind::array;
      case '"':
        return Kind::string;
      case 't':
      case 'f':
        return Kind::boolean;
      case 'n':
        return Kind::null;
      default:
        return *cursor_ == '-' || isDigit(*cursor_) ? Kind::number : Kind::invalid;
    }
  }

  // Containers. After enterObject (or enterArray), each call of nextMember
  // (nextElement) passes the "," before the next member (element) and gives
  // true, or passes the closing bracket and gives false; `first` is true
  // before the first call. A member's name is valid until the next string
  // is read.
  bool enterObject() { return enter('{'); }
  bool enterArray() { return enter('['); }

  bool nextMember(bool& first, std::string_view& name) {
    if (!more('}', first)) return false;
    skipWhitespace();
    if (cursor_ == end_ || *cursor_ != '"') return breaks();
    if (!readString(name)) return false;
    skipWhitespace();
    if (cursor_ == end_ || *cursor_ != ':') return breaks();
    ++cursor_;
    return true;
  }

  bool nextElement(bool& first) { return more(']', first); }

  // How many elements the array that starts here seems to hold, counted
  // without checking anything: a hint for reserving room, never a promise.
  // Strings are passed over eight bytes at a time.
  std::size_t elementsAhead() const {
    if (cursor_ == end_ || *cursor_ != '[') return 0;
    std::size_t depth = 0;
    std::size_t commas = 0;
    bool empty = true;
    for (const char* at = cursor_; at != end_; ++at) {
      switch (*at) {
        case '"':
          at = closingQuote(at + 1);
          if (at == end_) return commas + 1;
          empty = false;
          break;
        case '[':
        case '{':
          if (depth++ == 1) empty = false;
          break;
        case ']':
        case '}':
          if (--depth == 0) return empty ? 0 : commas + 1;
          break;
        case ',':
          if (depth == 1) ++commas;
          break;
        case ' ':
        case '\n':
        case '\r':
        case '\t':
          break;
        default:
          empty = false;
          break;
      }
    }
    return commas + 1;
  }

  // A string, from its opening quote. Its text lies in the input when the
  // string holds no escape, else in a buffer of the reader's; either way it
  // is valid until the next string is read.
  bool readString(std::string_view& out) {
    ++cursor_;  // the opening quote
    const char* start = cursor_;
    while (true) {
      skipPlain();
      if (cursor_ == end_) return breaks();
      const auto byte = static_cast<unsigned char>(*cursor_);
      if (byte == '"') {
        out = std::string_view(start, static_cast<std::size_t>(cursor_ - start));
        ++cursor_;
        return true;
      }
      if (byte == '\\') break;
      if (byte < 0x20 || !skipUtf8Sequence()) return breaks();
    }
    scratch_.assign(start, cursor_);
    if (!readEscapedRest(scratch_)) return false;
    out = scratch_;
    return true;
  }

  // A string into `out`, copied once whether it holds escapes or not.
  bool readString(std::string& out) {
    ++cursor_;  // the opening quote
    const char* start = cursor_;
    while (true) {
      skipPlain();
      if (cursor_ == end_) return breaks();
      const auto byte = static_cast<unsigned char>(*cursor_);
      if (byte == '"') {
        out.assign(start, cursor_);
        ++cursor_;
        return true;
      }
      if (byte == '\\') break;
      if (byte < 0x20 || !skipUtf8Sequence()) return breaks();
    }
    out.assign(start, cursor_);
    return readEscapedRest(out);
  }

  bool readBoolean(bool& out) {
    if (accept("true")) {
      out = true;
      return true;
    }
    if (accept("false")) {
      out = false;
      return true;
    }
    return breaks();
  }

  bool readNull() { return accept("null") || breaks(); }

  // A number token: "-"?, then "0" or digits not starting with 0, then an
  // optional fraction and an optional exponent, each with at least one digit.
  bool readNumber(JsonNumber& out) {
    const char* start = cursor_;
    acceptByte('-');
    if (!atDigit()) return breaks();
    if (!acceptByte('0')) skipDigits();
    bool integral = true;
    if (acceptByte('.')) {
      integral = false;
      if (!atDigit()) return breaks();
      skipDigits();
    }
    if (acceptByte('e') || acceptByte('E')) {
      integral = false;
      if (!acceptByte('+')) acceptByte('-');
      if (!atDigit()) return breaks();
      skipDigits();
    }
    const std::string_view token(start, static_cast<std::size_t>(cursor_ - start));
    return (integral && readInteger(token, out)) || readDouble(token, out) || breaks();
  }

  // Any one value, checked and passed over.
  bool skipValue() {
    switch (peek()) {
      case Kind::object: {
        if (!enterObject()) return false;
        bool first = true;
        std::string_view name;
        while (nextMember(first, name)) {
          if (!skipValue()) return false;
        }
        return !broken_;
      }
      case Kind::array: {
        if (!enterArray()) return false;
        bool first = true;
        while (nextElement(first)) {
          if (!skipValue()) return false;
        }
        return !broken_;
      }
      case Kind::string: {
        std::string_view text;
        return readString(text);
      }
      case Kind::number: {
        JsonNumber number;
        return readNumber(number);
      }
      case Kind::boolean: {
        bool value = false;
        return readBoolean(value);
      }
      case Kind::null:
        return readNull();
      case Kind::invalid:
        break;
    }
    return breaks();
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool breaks() {
    broken_ = true;
    return false;
  }

  bool atDigit() const { return cursor_ != end_ && isDigit(*cursor_); }

  bool acceptByte(char c) {
    if (cursor_ == end_ || *cursor_ != c) return false;
    ++cursor_;
    return true;
  }

  bool accept(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - cursor_) < literal.size() ||
        std::string_view(cursor_, literal.size()) != literal) {
      return false;
    }
    cursor_ += literal.size();
    return true;
  }

  void skipDigits() {
    while (atDigit()) ++cursor_;
  }

  void skipWhitespace() {
    while (cursor_ != end_ &&
           (*cursor_ == ' ' || *cursor_ == '\n' || *cursor_ == '\r' || *cursor_ == '\t')) {
      ++cursor_;
    }
  }

  bool enter(char bracket) {
    skipWhitespace();
    if (cursor_ == end_ || *cursor_ != bracket || ++depth_ > kMaxDepth) return breaks();
    ++cursor_;
    return true;
  }

  bool more(char closing, bool& first) {
    if (broken_) return false;
    skipWhitespace();
    if (cursor_ != end_ && *cursor_ == closing) {
      ++cursor_;
      --depth_;
      return false;
    }
    if (first) {
      first = false;
      return true;
    }
    if (cursor_ == end_ || *cursor_ != ',') return breaks();
    ++cursor_;
    return true;
  }

  // Moves past the bytes that stand for themselves inside a string: all but
  // the quote, the backslash, control characters and bytes of multi-byte
  // UTF-8 sequences. Eight bytes are looked at in each step; the lowest set
  // bit of `special` lies in the first byte that is not plain, on a
  // little-endian machine.
  void skipPlain() {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kLow = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      while (end_ - cursor_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, cursor_, sizeof word);
        const std::uint64_t quote = word ^ (kLow * '"');
        const std::uint64_t backslash = word ^ (kLow * '\\');
        const std::uint64_t special = ((word - kLow * 0x20) & ~word) | (word & kHigh) |
                                      ((quote - kLow) & ~quote) | ((backslash - kLow) & ~backslash);
        if ((special & kHigh) != 0) {
          cursor_ += std::countr_zero(special & kHigh) / 8;
          return;
        }
        cursor_ += 8;
      }
    }
    while (cursor_ != end_ && kPlain[static_cast<unsigned char>(*cursor_)]) ++cursor_;
  }

  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = true;
    table['"'] = false;
    table['\\'] = false;
    return table;
  }();

  bool skipUtf8Sequence() {
    const auto point =
        text::decodeAt(std::string_view(cursor_, static_cast<std::size_t>(end_ - cursor_)), 0);
    if (!point) return false;
    cursor_ += point->length;
    return true;
  }

  // The rest of a string from a backslash on, its text appended to `out`.
  // An escaped quote, backslash or "/" stands for the byte after the
  // backslash, which is copied with the run of plain bytes after it: the
  // Base64 of a scan request escapes a "/" every 64 characters or so.
  bool readEscapedRest(std::string& out) {
    while (true) {
      const auto byte = static_cast<unsigned char>(*cursor_);
      if (byte == '"') {
        ++cursor_;
        return true;
      }
      const char* run = cursor_;
      if (byte == '\\' && end_ - cursor_ >= 2 && isSelfEscape(cursor_[1])) {
        run = ++cursor_;
        ++cursor_;
      } else if (byte == '\\') {
        if (!readEscape(out)) return breaks();
        run = cursor_;
      } else if (byte < 0x20) {
        return breaks();
      } else if (!skipUtf8Sequence()) {
        return breaks();
      }
      skipPlain();
      out.append(run, cursor_);
      if (cursor_ == end_) return breaks();
    }
  }

  // The quote that ends the string whose text starts at `at`, or end_.
  const char* closingQuote(const char* at) const {
    while (true) {
      if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kLow = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        while (end_ - at >= 8) {
          std::uint64_t word;
          std::memcpy(&word, at, sizeof word);
          const std::uint64_t quote = word ^ (kLow * '"');
          const std::uint64_t backslash = word ^ (kLow * '\\');
          const std::uint64_t special =
              (((quote - kLow) & ~quote) | ((backslash - kLow) & ~backslash)) & kHigh;
          if (special != 0) {
            at += std::countr_zero(special) / 8;
            break;
          }
          at += 8;
        }
      }
      while (at != end_ && *at != '"' && *at != '\\') ++at;
      if (at == end_ || *at == '"') return at;
      if (end_ - at < 2) return end_;
      at += 2;  // a backslash and the byte it escapes
    }
  }

  static bool isSelfEscape(char c) { return c == '"' || c == '\\' || c == '/'; }

  bool readEscape(std::string& out) {
    ++cursor_;  // the backslash
    if (cursor_ == end_) return false;
    const char escaped = *cursor_++;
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
        return readUnicodeEscape(out);
      default:
        return false;
    }
  }

  // The four hexadecimal digits after "\u", and for a high surrogate the
  // "\u" escape of the low surrogate that must follow it.
  bool readUnicodeEscape(std::string& out) {
    char32_t point = 0;
    if (!readHexUnit(point) || (point >= 0xDC00 && point <= 0xDFFF)) return false;
    if (point >= 0xD800 && point <= 0xDBFF) {
      char32_t low = 0;
      if (!acceptByte('\\') || !acceptByte('u') || !readHexUnit(low) || low < 0xDC00 ||
          low > 0xDFFF) {
        return false;
      }
      point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
    }
    text::appendUtf8(point, out);
    return true;
  }

  bool readHexUnit(char32_t& unit) {
    if (end_ - cursor_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *cursor_++;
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

  // False when the integer does not fit 64 bits; it is then read as a double.
  static bool readInteger(std::string_view token, JsonNumber& out) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (token.front() == '-') {
      out.kind = JsonNumber::Kind::signedInteger;
      return std::from_chars(first, last, out.signedValue).ec == std::errc();
    }
    out.kind = JsonNumber::Kind::unsignedInteger;
    return std::from_chars(first, last, out.unsignedValue).ec == std::errc();
  }

  // The nearest double; as JsonParser::readDouble, a number too small for
  // any double but zero reads as zero with its sign, and one too large for
  // every double (or beyond the range of long double) breaks the text.
  static bool readDouble(std::string_view token, JsonNumber& out) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    out.kind = JsonNumber::Kind::floating;
    if (std::from_chars(first, last, out.floatingValue).ec == std::errc()) return true;
    long double wide = 0;
    if (std::from_chars(first, last, wide).ec != std::errc() || std::fabs(wide) >= 1) return false;
    out.floatingValue = token.front() == '-' ? -0.0 : 0.0;
    return true;
  }

  const char* cursor_;
  const char* end_;
  std::size_t depth_ = 0;
  bool broken_ = false;
  std::string scratch_;
};

}  // namespace orvo::AgentCoding::internal
