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

  const std::size_t dataLength = text.size() - padding;
  const std::size_t wholeGroups = dataLength / 4;
  Bytes bytes(text.size() / 4 * 3 - padding);
  std::uint8_t* out = bytes.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Invalid characters are gathered and looked at once, after the loop, so
  // that the loop has no branch but its own: a long text decodes several
  // times faster, and an invalid one is refused all the same.
  std::uint32_t gathered = 0;
  for (std::size_t group = 0; group < wholeGroups; ++group, in += 4) {
    const std::uint32_t a = kDecoding[in[0]], b = kDecoding[in[1]], c = kDecoding[in[2]],
                        d = kDecoding[in[3]];
    gathered |= a | b | c | d;
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    *out++ = static_cast<std::uint8_t>(bits >> 16);
    *out++ = static_cast<std::uint8_t>(bits >> 8);
    *out++ = static_cast<std::uint8_t>(bits);
  }
  if (gathered > 63) return std::nullopt;  // kInvalid has the high bits set
  if (padding == 0) return bytes;

  // The last group holds 2 characters (one byte) or 3 (two bytes); the bits
  // beyond those bytes must be zero for the text to be canonical.
  const std::uint32_t a = kDecoding[in[0]], b = kDecoding[in[1]];
  const std::uint32_t c = padding == 1 ? kDecoding[in[2]] : 0;
  if ((a | b | c) > 63) return std::nullopt;
  const std::uint32_t bits = a << 18 | b << 12 | c << 6;
  if (padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
  if (padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
  *out++ = static_cast<std::uint8_t>(bits >> 16);
  if (padding == 1) *out = static_cast<std::uint8_t>(bits >> 8);
  return bytes;
}

}  // namespace orvo::base64
