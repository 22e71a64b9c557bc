// SHA-256 on any bytes, fed in any pieces.
//
// The first two bytes of the input choose two cuts of the rest, the message.
// Every way of feeding the message (whole, in the three pieces the cuts
// make, a byte at a time) gives the same digest, on the portable engine and
// on the SHA instructions where the processor has them.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/sha256.hpp"

namespace {

using orvo::BytesView;
using orvo::Sha256;

Sha256::Digest inThreePieces(Sha256::Engine engine, BytesView message, std::size_t first,
                             std::size_t second) {
  Sha256 hash(engine);
  hash.update(message.first(first));
  hash.update(message.subspan(first, second - first));
  hash.update(message.subspan(second));
  return hash.finish();
}

Sha256::Digest byteByByte(Sha256::Engine engine, BytesView message) {
  Sha256 hash(engine);
  for (const std::uint8_t& byte : message) hash.update(BytesView(&byte, 1));
  return hash.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const BytesView message(data + 2, size - 2);
  std::size_t first = data[0] % (message.size() + 1);
  std::size_t second = data[1] % (message.size() + 1);
  if (second < first) std::swap(first, second);

  Sha256 whole(Sha256::Engine::portable);
  whole.update(message);
  const Sha256::Digest digest = whole.finish();
  ORVO_FUZZ_CHECK(inThreePieces(Sha256::Engine::portable, message, first, second) == digest);
  ORVO_FUZZ_CHECK(byteByByte(Sha256::Engine::portable, message) == digest);
  if (Sha256::available(Sha256::Engine::shaInstructions)) {
    ORVO_FUZZ_CHECK(Sha256::of(message) == digest);
    ORVO_FUZZ_CHECK(inThreePieces(Sha256::Engine::shaInstructions, message, first, second) ==
                    digest);
    ORVO_FUZZ_CHECK(byteByByte(Sha256::Engine::shaInstructions, message) == digest);
  }
  return 0;
}
