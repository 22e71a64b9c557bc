// Bytes: the library's type for arbitrary byte strings.
//
// Key values always travel as bytes, never as text, so that a value that is
// not valid UTF-8 survives every step unchanged. `BytesView` is the parameter
// form; `toBytes` and `toString` move between bytes and std::string without
// interpreting anything. `wipe` overwrites a copy of a key before its
// memory is freed or used again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// The bytes of `text` as they are (for UTF-8 text, its UTF-8 form).
Bytes toBytes(std::string_view text);

// `bytes` as they are, in a std::string; no decoding or checking.
std::string toString(BytesView bytes);

// A view of the bytes of `text`, without copying.
inline BytesView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A view of `bytes` as characters, without copying.
inline std::string_view asChars(BytesView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Overwrites `bytes` with zeros, as stores that the compiler may not drop
// for being dead (explicit_bzero).
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Overwrites the whole storage of `text` with zeros, its spare capacity
// too, which still holds what longer contents it had; leaves it empty.
void wipe(std::string& text) noexcept;

}  // namespace orvo
