#include "orvo/base/bytes.hpp"

#include <string.h>

namespace orvo {

Bytes toBytes(std::string_view text) {
  const BytesView view = asBytes(text);
  return Bytes(view.begin(), view.end());
}

std::string toString(BytesView bytes) { return std::string(asChars(bytes)); }

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) noexcept {
  // Within its capacity, resizing moves nothing and cannot throw.
  text.resize(text.capacity());
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace orvo
