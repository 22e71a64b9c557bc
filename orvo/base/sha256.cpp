/*
 * Computes SHA-256 over input that may arrive in pieces. update collects bytes in pending_ until a
 * block is full and passes whole blocks to compress_, which works them into state_; finish sends
 * the padding through update, writes out the state and resets the object for another message. The
 * constructor points compress_ at the portable engine or at the one on the SHA instructions. Both
 * take the state in the same layout, a and so on to h, so nothing else depends on the choice.
 */
#include "orvo/base/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#define ORVO_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define ORVO_SHA256_X86 0
#endif

namespace orvo {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// --- the portable engine ---------------------------------------------------------

constexpr std::uint32_t rotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t loadBigEndian(const std::uint8_t* bytes) {
  // Widened before the shift, since a byte of 0x80 or more shifted by 24 as an int would reach the
  // sign bit. Reading byte by byte also makes alignment and the machine's byte order irrelevant.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void compressPortable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(blocks + 4 * t);
    // Each further word comes from those 16, 15, 7 and 2 places back: w[16] from w[0], w[1], w[9]
    // and w[14]. The sums are meant to wrap at 32 bits.
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
      const std::uint32_t choice = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + sum1 + choice + kRoundConstants[t] + w[t];
      const std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = sum0 + majority;
      // Moved from h down to a, so that each variable is read before it is overwritten; t1 and t2
      // already hold what the old values gave.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// --- the engine on the SHA instructions -------------------------------------------

#if ORVO_SHA256_X86

bool processorHasShaInstructions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the processor does not have the leaf asked for, which counts as no
  // support. SSSE3 and SSE4.1 are required as well, because the engine shuffles and blends with
  // them.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

// The instructions keep the eight words of the state in two registers, as
// ABEF and CDGH, and take four rounds of message words at a time, two rounds
// for each sha256rnds2. sha256msg1 and sha256msg2 extend the message
// schedule by four words at a time, from the sixteen kept in message[].
#define ORVO_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// May run only where processorHasShaInstructions is true; elsewhere the instructions would fault.
// The constructor sees to that before choosing it.
ORVO_SHA_TARGET void compressWithShaInstructions(std::uint32_t* state,
                                                 const std::uint8_t* blocks,
                                                 std::size_t count) {
  // Byte order: each 32-bit word of a block is big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // The register names list the words from the highest lane to the lowest, so loading a, b, c, d
  // gives dcba. The shuffles and joins below then bring the state into the order the round
  // instruction expects.
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i message[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      // message[] is a ring: in group g, slot g % 4 holds words 4g to 4g + 3. Group 5 finds words
      // 20 to 23 in slot 1.
      __m128i& current = message[group % 4];
      if (group < 4) {
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)), byteSwap);
      }
      __m128i words = _mm_add_epi32(
          current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
      // Two rounds turn the old ABEF into the new CDGH, so only the new ABEF is computed, and it
      // goes into `cdgh`. The names are swapped until the second call below puts them right again.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      // Completes the words of the next group: the alignr picks those seven places back, and
      // sha256msg2 adds the part that depends on the two words before each. For group 3 these are
      // words 9 to 12, giving words 16 to 19. The first four groups come from the block, and
      // nothing follows group 15.
      if (group >= 3 && group <= 14) {
        __m128i& next = message[(group + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, message[(group + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      // sha256rnds2 reads only the two low words, so the upper two are moved down for the second
      // call.
      words = _mm_shuffle_epi32(words, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
      // Starts the words that will replace this slot three groups later. It must come after the
      // step above, which still needs the slot's unchanged words. Group 12 is the last, as its
      // slot becomes words 60 to 63.
      if (group >= 1 && group <= 12) {
        __m128i& previous = message[(group + 3) % 4];
        previous = _mm_sha256msg1_epu32(previous, current);
      }
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  // Undoes the reordering done on entry, so that state is again a to h in memory.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef ORVO_SHA_TARGET

#else

bool processorHasShaInstructions() { return false; }

#endif

}  // namespace

bool Sha256::available(Engine engine) {
  // The processor is asked once, on the first call; later calls reuse the answer.
  static const bool shaInstructions = processorHasShaInstructions();
  return engine == Engine::portable || shaInstructions;
}

Sha256::Engine Sha256::fastest() {
  return available(Engine::shaInstructions) ? Engine::shaInstructions : Engine::portable;
}

Sha256::Sha256() : Sha256(fastest()) {}

Sha256::Sha256(Engine engine) : engine_(engine), compress_(compressPortable) {
  // Throws before compress_ can be pointed at instructions the processor lacks.
  if (!available(engine)) {
    throw std::invalid_argument("this processor has no SHA instructions");
  }
#if ORVO_SHA256_X86
  if (engine == Engine::shaInstructions) compress_ = compressWithShaInstructions;
#endif
  reset();
}

void Sha256::reset() {
  state_ = kInitialState;
  pendingSize_ = 0;
  totalSize_ = 0;
}

void Sha256::update(BytesView bytes) {
  totalSize_ += bytes.size();
  const std::uint8_t* next = bytes.data();
  std::size_t left = bytes.size();
  if (pendingSize_ > 0) {
    // Tops up a block begun earlier. With 60 bytes pending and 10 arriving, 4 complete the block
    // and the other 6 are left pending at the end.
    const std::size_t taken = std::min(left, kBlockSize - pendingSize_);
    std::memcpy(pending_.data() + pendingSize_, next, taken);
    pendingSize_ += taken;
    next += taken;
    left -= taken;
    if (pendingSize_ < kBlockSize) return;
    compress_(state_.data(), pending_.data(), 1);
    pendingSize_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory. Fewer than kBlockSize bytes
  // remain, so pending_ is never left full between calls.
  const std::size_t wholeBlocks = left / kBlockSize;
  if (wholeBlocks > 0) {
    compress_(state_.data(), next, wholeBlocks);
    next += wholeBlocks * kBlockSize;
    left -= wholeBlocks * kBlockSize;
  }
  if (left > 0) std::memcpy(pending_.data(), next, left);
  pendingSize_ = left;
}

Sha256::Digest Sha256::finish() {
  // The padding: a one bit, zeros up to eight bytes short of a block's end,
  // and the length in bits, big-endian, in those eight bytes.
  const std::uint64_t bits = totalSize_ * 8;
  // Two blocks are room enough: the longest padding is 1 + 63 + 8 = 72 bytes.
  std::uint8_t padding[2 * kBlockSize] = {0x80};
  // With 3 bytes pending, 116 % 64 = 52 zeros, and 3 + 1 + 52 + 8 = 64. With 56 pending the length
  // no longer fits, so 63 zeros carry the padding on to 128.
  const std::size_t zeros = (kBlockSize + kBlockSize - 8 - 1 - pendingSize_) % kBlockSize;
  const std::size_t paddingSize = 1 + zeros + 8;
  for (int i = 0; i < 8; ++i) {
    padding[paddingSize - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  // Adds the padding to totalSize_ too, which is why the bit count is taken beforehand. It ends
  // exactly on a block boundary, so state_ is final afterwards.
  update(BytesView(padding, paddingSize));

  Digest digest;
  for (std::size_t i = 0; i < state_.size(); ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  reset();
  return digest;
}

Sha256::Digest Sha256::of(BytesView bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

}  // namespace orvo
