// Uuid: a 128-bit universally unique identifier (RFC 9562).
//
// Its text is the usual 36 characters, five groups of 8, 4, 4, 4 and 12
// hexadecimal digits joined by "-". `parse` reads either case; `string`
// writes upper case, which is the protocol's form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

class Uuid {
 public:
  using Octets = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Octets& octets) : octets_(octets) {}

  // Nothing unless `text` is exactly the 36-character form, in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4) identifier from the system's secure random source.
  static Uuid random();

  std::string string() const;
  const Octets& octets() const { return octets_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Octets octets_{};
};

}  // namespace orvo

template <>
struct std::hash<orvo::Uuid> {
  std::size_t operator()(const orvo::Uuid& uuid) const noexcept;
};
