#include "orvo/base/bytes.hpp"

namespace orvo {

Bytes toBytes(std::string_view text) {
  const BytesView view = asBytes(text);
  return Bytes(view.begin(), view.end());
}

std::string toString(BytesView bytes) { return std::string(asChars(bytes)); }

}  // namespace orvo
