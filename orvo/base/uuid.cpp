/*
 * Converts identifiers between 16 octets and their 36-character text, makes random ones and hashes
 * them. Octets are kept in the order the text shows them, which parse and string both rely on.
 */
#include "orvo/base/uuid.hpp"

#include <sodium.h>

#include <stdexcept>

#include "orvo/base/percent.hpp"

namespace orvo {
namespace {

constexpr std::size_t kTextLength = 36;

bool isDashPosition(std::size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Octets octets{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const auto value = percent::hexDigitValue(text[i]);
    if (!value) return std::nullopt;
    // Two digits fill one octet, high half first: 4 then 6 gives 0x04, then 0x46. The 32 places
    // without a dash keep the index within 15.
    octets[nibble / 2] = static_cast<std::uint8_t>(octets[nibble / 2] << 4 | *value);
    ++nibble;
  }
  return Uuid(octets);
}

Uuid Uuid::random() {
  // Calling this each time is fine: libsodium returns 1 once it is set up, and only a negative
  // result is failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  Octets octets{};
  randombytes_buf(octets.data(), octets.size());
  octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);  // version 4
  octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);  // RFC variant
  return Uuid(octets);
}

std::string Uuid::string() const {
  std::string text;
  text.reserve(kTextLength);
  for (std::size_t i = 0; i < octets_.size(); ++i) {
    // Dashes before these octets land at text positions 8, 13, 18 and 23, where parse expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(percent::kUpperHexDigits[octets_[i] >> 4]);
    text.push_back(percent::kUpperHexDigits[octets_[i] & 0x0F]);
  }
  return text;
}

}  // namespace orvo

std::size_t std::hash<orvo::Uuid>::operator()(const orvo::Uuid& uuid) const noexcept {
  const auto& octets = uuid.octets();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
}
