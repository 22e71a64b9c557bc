// A strict JSON parser (RFC 8259) into an nlohmann::json tree: the grammar
// that the agent protocol's decoder reads by, kept as a whole-tree parser for
// the tests and fuzz targets that hold the decoder's JsonReader to it.
//
// It reads exactly one JSON text into nlohmann::json values, as
// nlohmann::json::parse does, and accepts the same texts: white space only
// of the four kinds RFC 8259 names, no comments, no trailing commas, no
// literals beyond true, false and null, numbers only in the grammar's form,
// strings only of well-formed UTF-8 with every escape checked (a \u escape of
// one half of a surrogate pair alone is refused). Like nlohmann it skips a
// UTF-8 byte order mark at the very start (RFC 8259 lets a reader ignore
// one), keeps the last of two members of the same name, and reads a
// non-negative integer as unsigned, a negative one as signed, and anything
// else, or too large for 64 bits, as a double.
//
// It differs from nlohmann::json::parse in three ways. It is several times
// faster on long strings, which is what a scan request's texts are: it
// copies runs of plain characters at once instead of one at a time. It
// refuses a zero byte after the text, which nlohmann takes for the end of
// the input. And it refuses nesting deeper than kMaxDepth.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "orvo/base/text.hpp"

namespace orvo::AgentCoding::internal {

class JsonParser {
 public:
  // No protocol value nests deeper than six containers; the limit keeps a
  // text of a million "[" from exhausting the stack, and leaves ample room
  // for members of other names, which readers ignore.
  static constexpr std::size_t kMaxDepth = 64;

  // The value of `text` when it is exactly one JSON text, else nothing.
  static std::optional<nlohmann::json> parse(std::string_view text) {
    JsonParser parser(text);
    parser.skipByteOrderMark();
    nlohmann::json value;
    if (!parser.parseValue(value, 0)) return std::nullopt;
    parser.skipWhitespace();
    if (!parser.atEnd()) return std::nullopt;
    return value;
  }

 private:
  using Json = nlohmann::json;

  explicit JsonParser(std::string_view text)
      : cursor_(text.data()), end_(text.data() + text.size()) {}

  // Bytes that stand for themselves inside a string: everything but the
  // quote, the backslash, control characters and the bytes of multi-byte
  // UTF-8 sequences, which are checked one sequence at a time.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = true;
    table['"'] = false;
    table['\\'] = false;
    return table;
  }();

  bool atEnd() const { return cursor_ == end_; }
  bool at(char c) const { return cursor_ != end_ && *cursor_ == c; }
  bool atDigit() const { return cursor_ != end_ && *cursor_ >= '0' && *cursor_ <= '9'; }

  bool accept(char c) {
    if (!at(c)) return false;
    ++cursor_;
    return true;
  }

  void skipByteOrderMark() {
    if (end_ - cursor_ >= 3 && std::string_view(cursor_, 3) == "\xEF\xBB\xBF") cursor_ += 3;
  }

  void skipWhitespace() {
    while (cursor_ != end_ &&
           (*cursor_ == ' ' || *cursor_ == '\n' || *cursor_ == '\r' || *cursor_ == '\t')) {
      ++cursor_;
    }
  }

  bool parseValue(Json& out, std::size_t depth) {
    skipWhitespace();
    if (atEnd()) return false;
    switch (*cursor_) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!parseString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return parseLiteral("true", out, true);
      case 'f':
        return parseLiteral("false", out, false);
      case 'n':
        return parseLiteral("null", out, nullptr);
      default:
        return parseNumber(out);
    }
  }

  template <class Value>
  bool parseLiteral(std::string_view literal, Json& out, Value value) {
    if (static_cast<std::size_t>(end_ - cursor_) < literal.size() ||
        std::string_view(cursor_, literal.size()) != literal) {
      return false;
    }
    cursor_ += literal.size();
    out = value;
    return true;
  }

  bool parseObject(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++cursor_;  // the "{"
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skipWhitespace();
    if (accept('}')) return true;
    while (true) {
      skipWhitespace();
      std::string name;
      if (!at('"') || !parseString(name)) return false;
      skipWhitespace();
      if (!accept(':')) return false;
      Json value;
      if (!parseValue(value, depth)) return false;
      members.insert_or_assign(std::move(name), std::move(value));
      skipWhitespace();
      if (accept('}')) return true;
      if (!accept(',')) return false;
    }
  }

  bool parseArray(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++cursor_;  // the "["
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skipWhitespace();
    if (accept(']')) return true;
    while (true) {
      Json value;
      if (!parseValue(value, depth)) return false;
      elements.push_back(std::move(value));
      skipWhitespace();
      if (accept(']')) return true;
      if (!accept(',')) return false;
    }
  }

  // A string token, from its opening quote; `out` receives its text.
  bool parseString(std::string& out) {
    ++cursor_;  // the opening quote
    while (true) {
      const char* run = cursor_;
      while (cursor_ != end_ && kPlain[static_cast<unsigned char>(*cursor_)]) ++cursor_;
      out.append(run, cursor_);
      if (atEnd()) return false;
      const auto byte = static_cast<unsigned char>(*cursor_);
      if (byte == '"') {
        ++cursor_;
        return true;
      }
      if (byte == '\\') {
        if (!parseEscape(out)) return false;
      } else if (byte < 0x20) {
        return false;  // control characters must be escaped
      } else {
        const auto point = text::decodeAt(std::string_view(cursor_, end_ - cursor_), 0);
        if (!point) return false;
        out.append(cursor_, point->length);
        cursor_ += point->length;
      }
    }
  }

  bool parseEscape(std::string& out) {
    ++cursor_;  // the backslash
    if (atEnd()) return false;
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
        return parseUnicodeEscape(out);
      default:
        return false;
    }
  }

  // The four hexadecimal digits after "\u", and for a high surrogate the
  // "\u" escape of the low surrogate that must follow it.
  bool parseUnicodeEscape(std::string& out) {
    const auto unit = parseHexUnit();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    char32_t point = *unit;
    if (point >= 0xD800 && point <= 0xDBFF) {
      if (!accept('\\') || !accept('u')) return false;
      const auto low = parseHexUnit();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
    }
    text::appendUtf8(point, out);
    return true;
  }

  std::optional<char32_t> parseHexUnit() {
    if (end_ - cursor_ < 4) return std::nullopt;
    char32_t unit = 0;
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
        return std::nullopt;
      }
    }
    return unit;
  }

  // A number token: "-"?, then "0" or digits not starting with 0, then an
  // optional fraction and an optional exponent, each with at least one digit.
  bool parseNumber(Json& out) {
    const char* start = cursor_;
    accept('-');
    if (!atDigit()) return false;
    if (!accept('0')) skipDigits();
    bool integral = true;
    if (accept('.')) {
      integral = false;
      if (!atDigit()) return false;
      skipDigits();
    }
    if (accept('e') || accept('E')) {
      integral = false;
      if (!accept('+')) accept('-');
      if (!atDigit()) return false;
      skipDigits();
    }
    const std::string_view token(start, static_cast<std::size_t>(cursor_ - start));
    return (integral && readInteger(token, out)) || readDouble(token, out);
  }

  void skipDigits() {
    while (atDigit()) ++cursor_;
  }

  // Nothing when the integer does not fit 64 bits; it is then read as a double.
  static bool readInteger(std::string_view token, Json& out) {
    if (token.front() == '-') return readInteger<std::int64_t>(token, out);
    return readInteger<std::uint64_t>(token, out);
  }

  template <class Integer>
  static bool readInteger(std::string_view token, Json& out) {
    Integer value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (result.ec != std::errc()) return false;
    out = value;
    return true;
  }

  // The nearest double. A number too small for any double but zero reads as
  // zero with its sign; one too large for every double is refused, as it has
  // no value to read. from_chars reports both as out of range, so the number
  // is measured again as a long double to tell which; beyond even that range
  // (an exponent of several thousand, which no writer produces) it is refused.
  static bool readDouble(std::string_view token, Json& out) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc()) {
      out = value;
      return true;
    }
    long double wide = 0;
    if (std::from_chars(first, last, wide).ec != std::errc() || std::fabs(wide) >= 1) return false;
    out = token.front() == '-' ? -0.0 : 0.0;
    return true;
  }

  const char* cursor_;
  const char* end_;
};

}  // namespace orvo::AgentCoding::internal
