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
#include <cstring>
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
  void reserve(std::size_t additional) { room(additional); }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // A member name that is a constant of the program: plain ASCII letters,
  // digits and "_", which need no escaping, so they are copied as they are.
  void member(std::string_view name) {
    separate();
    push('"');
    append(name);
    append("\":");
    atStart_ = true;
  }

  // A member name taken from a value (a map's key), escaped like any string.
  void key(std::string_view name) {
    string(name);
    push(':');
    atStart_ = true;
  }

  void string(std::string_view value) {
    separate();
    appendString(value);
  }

  // The bytes as a string holding their Base64 form.
  void bytes(BytesView value) {
    separate();
    push('"');
    appendBase64(value);
    push('"');
  }

  void integer(std::int64_t value) {
    separate();
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    append({digits, static_cast<std::size_t>(result.ptr - digits)});
  }

  // The shortest decimal form that reads back as exactly `value`, without a
  // fraction when it has none ("60", "760000000.5", "1e+22"). Negative zero
  // is written "0": it is no fraction and nothing below zero, and it equals
  // zero. Not-a-number and the infinities have no JSON form and fail the
  // writer.
  void number(double value) {
    separate();
    if (!std::isfinite(value)) {
      failed_ = true;
      return;
    }
    if (value == 0) value = 0;  // turns -0.0 into 0.0
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    append({digits, static_cast<std::size_t>(result.ptr - digits)});
  }

  void boolean(bool value) {
    separate();
    append(value ? "true" : "false");
  }

  bool failed() const { return failed_; }

  // The text written, leaving the writer empty.
  Bytes take() {
    out_.resize(size_);
    size_ = 0;
    return std::move(out_);
  }

 private:
  // Space for `count` more bytes at the end of the text. The buffer grows by
  // doubling, and `size_` says how much of it is text; so the many short
  // appends of a record cost a pointer move each and no capacity checks of
  // std::vector's.
  std::uint8_t* room(std::size_t count) {
    if (out_.size() - size_ < count)
      out_.resize(std::max({2 * out_.size(), size_ + count, kInitialSize}));
    return out_.data() + size_;
  }

  void push(char c) {
    *room(1) = static_cast<std::uint8_t>(c);
    ++size_;
  }

  void append(std::string_view chars) {
    if (chars.empty()) return;
    std::memcpy(room(chars.size()), chars.data(), chars.size());
    size_ += chars.size();
  }

  void separate() {
    if (!atStart_) push(',');
    atStart_ = false;
  }

  void open(char bracket) {
    separate();
    push(bracket);
    atStart_ = true;
  }

  void close(char bracket) {
    push(bracket);
    atStart_ = false;
  }

  void appendString(std::string_view value) {
    push('"');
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
      append(value.substr(copiedUpTo, i - copiedUpTo));
      appendEscape(escape, byte);
      copiedUpTo = ++i;
    }
    append(value.substr(copiedUpTo));
    push('"');
  }

  void appendEscape(char escape, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    push('\\');
    push(escape);
    if (escape == 'u') {
      append("00");
      push(kHex[byte >> 4]);
      push(kHex[byte & 0x0F]);
    }
  }

  // Base64's alphabet needs no escaping but for its "/", so the text is
  // encoded into a scratch buffer and copied with a backslash before each
  // "/", written without a branch: the backslash always goes in, and the
  // cursor moves past it only before a "/".
  void appendBase64(BytesView value) {
    scratch_.clear();
    base64::encodeInto(value, scratch_);
    const auto slashes =
        static_cast<std::size_t>(std::count(scratch_.begin(), scratch_.end(), '/'));
    const std::size_t length = scratch_.size() + slashes;
    std::uint8_t* cursor = room(length);
    for (const char c : scratch_) {
      *cursor = '\\';
      cursor += c == '/';
      *cursor++ = static_cast<std::uint8_t>(c);
    }
    size_ += length;
  }

  // Room for a small record without growing.
  static constexpr std::size_t kInitialSize = 256;

  Bytes out_;
  std::size_t size_ = 0;
  std::string scratch_;
  bool atStart_ = true;
  bool failed_ = false;
};

}  // namespace orvo::AgentCoding::internal
