// ValueForms: the byte strings that count as an appearance of a stored key.
//
// A key that leaks into text (a command's output, an agent's transcript, a
// file) may stand there unchanged or in one of the encodings that tools apply
// on the way: Base64 in its common spellings, also as part of a larger Base64
// blob, percent-encoding, JSON string escaping, hexadecimal. `exactForms`
// lists every such form of one value, and `windows` cuts the value into
// fixed-size pieces so that a part of it can be found as well. This unit only
// produces the patterns; searching and masking are left to its callers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvo/base/bytes.hpp"

namespace orvo::ValueForms {

// Forms shorter than this are never returned: shorter strings occur in
// ordinary text too often for a match to mean that the key leaked.
inline constexpr std::size_t minimumLength = 8;

// The length in bytes of a window: long enough that a match is no accident,
// short enough that a partly printed key is still found.
inline constexpr std::size_t windowSize = 16;

// The bytes of a window, held in place rather than on the heap: a long
// value has thousands of windows, and one allocation for all of them costs
// far less than one each. It reads like a short Bytes (size, data, begin,
// end), converts to BytesView, and compares equal to bytes of the same
// length and content. Made from bytes, implicitly, as a Bytes would be.
class WindowBytes {
 public:
  WindowBytes() = default;
  // The first `windowSize` bytes of `bytes`, or all of them when fewer.
  WindowBytes(BytesView bytes) noexcept
      : size_(static_cast<std::uint8_t>(std::min(bytes.size(), windowSize))) {
    if (size_ != 0) std::memcpy(bytes_.data(), bytes.data(), size_);
  }
  WindowBytes(const Bytes& bytes) noexcept : WindowBytes(BytesView(bytes)) {}

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + size_; }
  operator BytesView() const { return {bytes_.data(), size_}; }

  friend bool operator==(const WindowBytes& a, BytesView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const WindowBytes& a, const Bytes& b) { return a == BytesView(b); }
  friend bool operator==(const WindowBytes& a, const WindowBytes& b) { return a == BytesView(b); }

 private:
  std::array<std::uint8_t, windowSize> bytes_{};
  std::uint8_t size_ = 0;
};

// A piece of a value: its byte offset in the value and its bytes.
struct Window {
  std::size_t position;
  WindowBytes bytes;

  friend bool operator==(const Window&, const Window&) = default;
};

// The distinct forms of `value`, each at least `minimumLength` bytes long, in
// this order (a form equal to an earlier one is left out):
//   the value itself;
//   its Base64 (RFC 4648, standard alphabet): padded, unpadded, and unpadded
//     in the URL-safe alphabet; then the same three for the value followed by
//     a line feed, as `echo` would have encoded it;
//   for k = 0, 1, 2 the characters of the Base64 of a larger blob that depend
//     on the value alone when it stands at a byte offset of the form 3m + k,
//     in the standard and then the URL-safe alphabet;
//   when the value is valid UTF-8: its percent-encoding (RFC 3986) leaving
//     the unreserved characters unchanged, the same leaving only letters and
//     digits, and its JSON string escaping (backslash, double quote and "/");
//   its hexadecimal in lower case, then in upper case.
// An empty value has no forms. Never fails.
std::vector<Bytes> exactForms(BytesView value);

// The windows of `value`: one window at position 0 holding the whole value
// when it is at most `windowSize` bytes long (an empty value included);
// otherwise one window of `windowSize` bytes at every position from 0 to
// size - windowSize, in increasing order. Never fails.
std::vector<Window> windows(BytesView value);

}  // namespace orvo::ValueForms
