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
// refused. Its tokens are read by json_tokens.hpp, as JsonParser's are.
//
// A text that breaks these rules leaves the reader broken: the call that
// found the fault returns false, and so does every later one. Callers read
// one value at a time and skip the values they do not want, which are
// checked all the same.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "orvo/base/bytes.hpp"
#include "orvo/protocol/internal/json_tokens.hpp"

namespace orvo::AgentCoding::internal {

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = json_tokens::kMaxDepth;

  // What the next value is, judged by its first byte; `invalid` when no
  // value can start there.
  enum class Kind { object, array, string, number, boolean, null, invalid };

  explicit JsonReader(std::string_view text)
      : cursor_(text.data()), end_(text.data() + text.size()) {
    json_tokens::skipByteOrderMark(cursor_, end_);
  }
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  // The strings unescaped may have been keys' Base64.
  ~JsonReader() { wipe(scratch_); }

  bool broken() const { return broken_; }

  // The bytes of the text not read yet.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cursor_); }

  // Whether nothing but white space is left; breaks the reader otherwise.
  bool finish() {
    skipWhitespace();
    return !broken_ && (cursor_ == end_ || breaks());
  }

  // Asked before every value. Like the other few steps taken for every
  // token, it is always inlined: the compiler would leave it out of line in
  // the large functions that read records, where a call costs as much as
  // the work it does.
  [[gnu::always_inline]] Kind peek() {
    skipWhitespace();
    if (broken_ || cursor_ == end_) return Kind::invalid;
    return kKinds[static_cast<unsigned char>(*cursor_)];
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
    return readName(name);
  }

  // As nextMember, for a caller that knows which name most likely comes
  // next: `expected`, of bytes that stand for themselves in a string. A name
  // that is exactly `expected` is matched in place rather than read as a
  // string; `isExpected` says whether the name was `expected`.
  // Inlined always, as it is taken for every member of every record: in
  // compact text the expected name mostly comes, and is passed over in a
  // few comparisons.
  [[gnu::always_inline]] bool nextMember(bool& first, std::string_view& name,
                                         std::string_view expected, bool& isExpected) {
    if (acceptCompactMember(first, expected)) {
      first = false;
      isExpected = true;
      name = expected;
      return true;
    }
    return nextMemberStepwise(first, name, expected, isExpected);
  }

  bool nextElement(bool& first) { return more(']', first); }

  // A string, from its opening quote. Its text lies in the input when the
  // string holds no escape, else in a buffer of the reader's; either way it
  // is valid until the next string is read.
  bool readString(std::string_view& out) {
    ++cursor_;  // the opening quote
    return json_tokens::readStringText(cursor_, end_, scratch_, out) || breaks();
  }

  // A string into `out`. One with escapes is unescaped into the reader's
  // buffer first and copied from there.
  bool readString(std::string& out) {
    std::string_view text;
    if (!readString(text)) return false;
    // Appended by length, as assign would go through the slower path of
    // replace.
    out.clear();
    out.append(text.data(), text.size());
    return true;
  }

  bool readBoolean(bool& out) {
    if (json_tokens::accept(cursor_, end_, "true")) {
      out = true;
      return true;
    }
    if (json_tokens::accept(cursor_, end_, "false")) {
      out = false;
      return true;
    }
    return breaks();
  }

  bool readNull() { return json_tokens::accept(cursor_, end_, "null") || breaks(); }

  // A number token, in the grammar and of the kinds that json_tokens reads.
  bool readNumber(JsonNumber& out) {
    return json_tokens::readNumber(cursor_, end_, out) || breaks();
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
  // The kind of value that can start with each byte: a table, as the
  // decoder asks before every value.
  static constexpr std::array<Kind, 256> kKinds = [] {
    std::array<Kind, 256> kinds{};
    kinds.fill(Kind::invalid);
    kinds['{'] = Kind::object;
    kinds['['] = Kind::array;
    kinds['"'] = Kind::string;
    kinds['t'] = Kind::boolean;
    kinds['f'] = Kind::boolean;
    kinds['n'] = Kind::null;
    kinds['-'] = Kind::number;
    for (char c = '0'; c <= '9'; ++c) kinds[static_cast<unsigned char>(c)] = Kind::number;
    return kinds;
  }();

  bool breaks() {
    broken_ = true;
    return false;
  }

  void skipWhitespace() { json_tokens::skipWhitespace(cursor_, end_); }

  // A member's name and the ":" after it.
  bool readName(std::string_view& name) {
    skipWhitespace();
    if (cursor_ == end_ || *cursor_ != '"') return breaks();
    return readString(name) && readColon();
  }

  // As nextMember, one token at a time, with white space anywhere between.
  [[gnu::noinline]] bool nextMemberStepwise(bool& first, std::string_view& name,
                                            std::string_view expected, bool& isExpected) {
    if (!more('}', first)) return false;
    skipWhitespace();
    isExpected = json_tokens::acceptQuoted(cursor_, end_, expected);
    if (!isExpected) return readName(name);
    name = expected;
    return readColon();
  }

  // Moves past `"<expected>":`, after a "," unless the member is the first,
  // when the text goes on with exactly that, as compact text does; gives
  // whether it did. The steps of nextMember would read the same bytes the
  // same way, one token at a time.
  [[gnu::always_inline]] bool acceptCompactMember(bool first, std::string_view expected) {
    const std::size_t comma = first ? 0 : 1;
    const std::size_t length = comma + expected.size() + 3;
    if (broken_ || remaining() < length) return false;
    const char* at = cursor_;
    if ((comma == 1 && at[0] != ',') || at[comma] != '"' || at[length - 2] != '"' ||
        at[length - 1] != ':' ||
        !json_tokens::sameBytes(at + comma + 1, expected.data(), expected.size())) {
      return false;
    }
    cursor_ += length;
    return true;
  }

  bool readColon() {
    skipWhitespace();
    if (cursor_ == end_ || *cursor_ != ':') return breaks();
    ++cursor_;
    return true;
  }

  bool enter(char bracket) {
    skipWhitespace();
    if (cursor_ == end_ || *cursor_ != bracket || ++depth_ > kMaxDepth) return breaks();
    ++cursor_;
    return true;
  }

  // Taken for every member and element, so always inlined, as peek is.
  [[gnu::always_inline]] bool more(char closing, bool& first) {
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

  const char* cursor_;
  const char* end_;
  std::size_t depth_ = 0;
  bool broken_ = false;
  // The text of the last string read that held an escape. It only grows,
  // so that the strings of one text are unescaped into the same memory.
  std::string scratch_;
};

}  // namespace orvo::AgentCoding::internal
