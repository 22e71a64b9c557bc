#include "orvo/base/base64.hpp"

#include <array>

namespace orvo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodingTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecoding = makeDecodingTable();

}  // namespace

void encodeInto(BytesView bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* cursor = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                                std::uint32_t{bytes[i + 2]};
    *cursor++ = kAlphabet[group >> 18];
    *cursor++ = kAlphabet[(group >> 12) & 0x3F];
    *cursor++ = kAlphabet[(group >> 6) & 0x3F];
    *cursor++ = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  *cursor++ = kAlphabet[group >> 18];
  *cursor++ = kAlphabet[(group >> 12) & 0x3F];
  *cursor++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  *cursor = '=';
}

std::string encode(BytesView bytes) {
  std::string out;
  encodeInto(bytes, out);
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  const std::size_t dataLength = text.size() - padding;
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    const std::uint8_t value = kDecoding[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) return std::nullopt;
    group = group << 6 | value;
    if (++filled == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  // The last group holds 2 characters (one byte) or 3 (two bytes); the bits
  // beyond those bytes must be zero for the text to be canonical.
  if (filled == 2) {
    if ((group & 0x0F) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (filled == 3) {
    if ((group & 0x03) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 10));
    bytes.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return bytes;
}

}  // namespace orvo::base64
