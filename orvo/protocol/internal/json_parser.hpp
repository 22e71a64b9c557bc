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
//
// Its tokens, strings and numbers above all, are read by json_tokens.hpp,
// which JsonReader reads by too; the walk of objects and arrays is its own.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvo/protocol/internal/json_tokens.hpp"

namespace orvo::AgentCoding::internal {

class JsonParser {
 public:
  static constexpr std::size_t kMaxDepth = json_tokens::kMaxDepth;

  // The value of `text` when it is exactly one JSON text, else nothing.
  static std::optional<nlohmann::json> parse(std::string_view text) {
    JsonParser parser(text);
    json_tokens::skipByteOrderMark(parser.cursor_, parser.end_);
    nlohmann::json value;
    if (!parser.parseValue(value, 0)) return std::nullopt;
    parser.skipWhitespace();
    if (!parser.atEnd()) return std::nullopt;
    return value;
  }

  // `number` as the nlohmann::json value of its kind: unsigned, signed or
  // floating.
  static nlohmann::json valueOf(const JsonNumber& number) {
    switch (number.kind) {
      case JsonNumber::Kind::unsignedInteger:
        return number.unsignedValue;
      case JsonNumber::Kind::signedInteger:
        return number.signedValue;
      case JsonNumber::Kind::floating:
        break;
    }
    return number.floatingValue;
  }

 private:
  using Json = nlohmann::json;

  explicit JsonParser(std::string_view text)
      : cursor_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return cursor_ == end_; }
  bool at(char c) const { return cursor_ != end_ && *cursor_ == c; }
  bool accept(char c) { return json_tokens::accept(cursor_, end_, c); }
  void skipWhitespace() { json_tokens::skipWhitespace(cursor_, end_); }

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
    if (!json_tokens::accept(cursor_, end_, literal)) return false;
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
    return json_tokens::readString(cursor_, end_, out);
  }

  bool parseNumber(Json& out) {
    JsonNumber number;
    if (!json_tokens::readNumber(cursor_, end_, number)) return false;
    out = valueOf(number);
    return true;
  }

  const char* cursor_;
  const char* end_;
};

}  // namespace orvo::AgentCoding::internal
