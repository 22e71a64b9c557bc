// Percent-encoding of RFC 3986, section 2.1, and the hexadecimal digits it
// is made of.
//
// Key references and the textual forms of a stored key both encode bytes as
// "%" and two upper-case hexadecimal digits; the one set of characters they
// leave alone is RFC 3986's unreserved set (letters, digits and "-._~").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvo/base/bytes.hpp"

namespace orvo::percent {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case, or nothing.
constexpr std::optional<unsigned> hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

constexpr bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The 66 unreserved characters of RFC 3986.
constexpr bool isUnreserved(unsigned char c) {
  return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Appends `bytes` to `out`, each byte for which `keeps` is false written as
// "%" and two upper-case hexadecimal digits. Bytes that are not ASCII are
// never kept by the predicates above, so a character is encoded byte by byte.
template <class Keeps, class Out>
void appendEncoded(BytesView bytes, Keeps keeps, Out& out) {
  for (const std::uint8_t byte : bytes) {
    if (keeps(byte)) {
      out.push_back(static_cast<typename Out::value_type>(byte));
    } else {
      out.push_back('%');
      out.push_back(static_cast<typename Out::value_type>(kUpperHexDigits[byte >> 4]));
      out.push_back(static_cast<typename Out::value_type>(kUpperHexDigits[byte & 0x0F]));
    }
  }
}

// The bytes that `text` stands for: "%" and two hexadecimal digits (either
// case) is the byte of that value, every other byte stands for itself ("+"
// included). Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> decode(std::string_view text);

}  // namespace orvo::percent
