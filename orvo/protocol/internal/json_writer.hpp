// A compact JSON writer (RFC 8259) for the agent protocol's texts.
//
// It appends tokens straight to one string: no white space anywhere, strings
// escaped as RFC 8259 requires and "/" written as "\/", characters outside
// ASCII as their UTF-8 bytes, byte strings as padded Base64, and numbers in
// their shortest form that reads back as the same value. Commas are placed by
// the writer; the caller only opens and closes containers, names members and
// writes values, in order.
//
// A value that has no JSON form (a text that is not valid UTF-8, a number that
// is not finite) does not throw: it marks the writer as failed, and the text
// written so far is then meaningless. Callers check `failed()` once, at the end.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvo/base/base64.hpp"
#include "orvo/base/bytes.hpp"
#include "orvo/base/text.hpp"

namespace orvo::AgentCoding::internal {

// What follows the backslash in the escape of each byte: 0 for a byte written
// as it is, 'u' for the \u00XX form of a control character that has no short
// escape, and kMultiByte for a byte of a UTF-8 sequence, which is copied once
// the sequence is checked.
inline constexpr char kMultiByte = 1;

inline constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) table[c] = kMultiByte;
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

class JsonWriter {
 public:
  void reserve(std::size_t additional) { out_.reserve(out_.size() + additional); }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // A member name that is a constant of the program: plain ASCII letters,
  // digits and "_", which need no escaping, so they are copied as they are.
  void member(std::string_view name) {
    separate();
    out_ += '"';
    out_ += name;
    out_ += "\":";
    atStart_ = true;
  }

  // A member name taken from a value (a map's key), escaped like any string.
  void key(std::string_view name) {
    string(name);
    out_ += ':';
    atStart_ = true;
  }

  void string(std::string_view value) {
    separate();
    appendString(value);
  }

  // The bytes as a string holding their Base64 form.
  void bytes(BytesView value) {
    separate();
    out_ += '"';
    appendBase64(value);
    out_ += '"';
  }

  void integer(std::int64_t value) {
    separate();
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, result.ptr);
  }

  // The shortest decimal form that reads back as exactly `value`, without a
  // fraction when it has none ("60", "760000000.5", "1e+22"). Negative zero
  // is "-0.0", since readers take "-0" for the integer 0 and lose the sign.
  // Not-a-number and the infinities have no JSON form and fail the writer.
  void number(double value) {
    separate();
    if (!std::isfinite(value)) {
      failed_ = true;
      return;
    }
    if (value == 0 && std::signbit(value)) {
      out_ += "-0.0";
      return;
    }
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, result.ptr);
  }

  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }

  bool failed() const { return failed_; }
  const std::string& text() const { return out_; }

 private:
  void separate() {
    if (!atStart_) out_ += ',';
    atStart_ = false;
  }

  void open(char bracket) {
    separate();
    out_ += bracket;
    atStart_ = true;
  }

  void close(char bracket) {
    out_ += bracket;
    atStart_ = false;
  }

  void appendString(std::string_view value) {
    out_ += '"';
    std::size_t copiedUpTo = 0;
    std::size_t i = 0;
    while (i < value.size()) {
      const auto byte = static_cast<unsigned char>(value[i]);
      const char escape = kEscapes[byte];
      if (escape == 0) {
        ++i;
        continue;
      }
      if (escape == kMultiByte) {
        const auto point = text::decodeAt(value, i);
        if (!point) {
          failed_ = true;
          return;
        }
        i += point->length;
        continue;
      }
      out_.append(value.data() + copiedUpTo, i - copiedUpTo);
      appendEscape(escape, byte);
      copiedUpTo = ++i;
    }
    out_.append(value.data() + copiedUpTo, value.size() - copiedUpTo);
    out_ += '"';
  }

  void appendEscape(char escape, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '\\';
    out_ += escape;
    if (escape == 'u') {
      out_ += "00";
      out_ += kHex[byte >> 4];
      out_ += kHex[byte & 0x0F];
    }
  }

  // Base64's alphabet needs no escaping except its "/", so the text is
  // encoded in place and then widened from the back, one backslash before
  // each "/".
  void appendBase64(BytesView value) {
    const std::size_t start = out_.size();
    base64::encodeInto(value, out_);
    const auto slashes = static_cast<std::size_t>(
        std::count(out_.begin() + static_cast<std::ptrdiff_t>(start), out_.end(), '/'));
    if (slashes == 0) return;
    std::size_t read = out_.size();
    std::size_t write = read + slashes;
    out_.resize(write);
    char* data = out_.data();
    while (write != read) {
      const char c = data[--read];
      data[--write] = c;
      if (c == '/') data[--write] = '\\';
    }
  }

  std::string out_;
  bool atStart_ = true;
  bool failed_ = false;
};

}  // namespace orvo::AgentCoding::internal
