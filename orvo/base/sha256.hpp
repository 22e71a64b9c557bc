// SHA-256 of FIPS 180-4, fed in pieces: the digest of executables that code
// signing computes.
//
// Two engines compress the 64-byte blocks and give the same digests: a
// portable one in plain C++, and one with the SHA instructions of x86
// processors (Intel SHA extensions), about five times faster, which is taken
// whenever the processor has them. The engine can be named, so that both are
// tested, and compared, on a machine that has the instructions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvo/base/bytes.hpp"

namespace orvo {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  enum class Engine { portable, shaInstructions };

  // Whether this processor can run `engine`.
  static bool available(Engine engine);
  // The fastest engine this processor can run.
  static Engine fastest();

  // An empty hash on the fastest engine, or on `engine`; std::invalid_argument
  // when the processor cannot run it.
  Sha256();
  explicit Sha256(Engine engine);

  Engine engine() const { return engine_; }

  // Appends `bytes` to what is hashed.
  void update(BytesView bytes);

  // The digest of everything appended since the hash was made or last
  // finished; the hash is then empty again.
  Digest finish();

  // The digest of `bytes`, on the fastest engine.
  static Digest of(BytesView bytes);

 private:
  static constexpr std::size_t kBlockSize = 64;
  using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

  void reset();

  Engine engine_;
  Compress compress_;
  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, kBlockSize> pending_{};
  std::size_t pendingSize_ = 0;
  std::uint64_t totalSize_ = 0;
};

}  // namespace orvo
