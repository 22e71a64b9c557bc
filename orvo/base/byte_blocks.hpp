// Byte blocks: questions about eight or sixteen bytes of a text at once, for
// the scanners that pass over short runs of bytes (the .env reader, the
// protocol's JSON tokens), where a call of memchr costs more than the scan.
//
// A word is eight bytes loaded as one std::uint64_t, questioned with plain
// integer arithmetic; its answers are flags, the high bit of each byte that
// answers yes. A block is sixteen bytes in an SSE2 register, which every
// x86-64 processor has; its answers are masks, one bit per byte in memory
// order. Both read the bytes unaligned, and a scanner uses them only while
// that many bytes are left, finishing a byte at a time.
//
// The scanners take these paths only where they are known to work. A build
// with ORVO_SCAN_WITHOUT_BLOCKS defined takes no blocks, as a machine
// without SSE2 would not, and one with ORVO_SCAN_WITHOUT_WORDS no words
// either, so that the paths other machines run are built and tested here
// too (ORVO_SCANNING in CMake; the "portable" and "portable-words" presets).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(ORVO_SCAN_WITHOUT_BLOCKS)
#define ORVO_SSE2_BLOCKS 1
#include <emmintrin.h>
#else
#define ORVO_SSE2_BLOCKS 0
#endif

namespace orvo::byte_blocks {

// Words.

// Whether scanners pass over words: their flags give the first byte in
// memory order by their lowest set bit only on a little-endian machine.
#if defined(ORVO_SCAN_WITHOUT_WORDS)
inline constexpr bool kWords = false;
#else
inline constexpr bool kWords = std::endian::native == std::endian::little;
#endif

inline constexpr std::size_t kWordSize = sizeof(std::uint64_t);
inline constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t loadWord(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Flags the first byte of `word`, in memory order on a little-endian
// machine, that is `c`, and perhaps later bytes too, never an earlier one:
// the lowest set flag is exact, and a false one only ever lies above a
// true one (a borrow runs upwards), so the result is nonzero exactly when
// some byte is `c`.
inline std::uint64_t firstEqual(std::uint64_t word, char c) {
  const std::uint64_t differences = word ^ (kEachByte * static_cast<unsigned char>(c));
  return (differences - kEachByte) & ~differences & kHighBits;
}

// As firstEqual, for the first byte below `bound`, which must be at most
// 0x80; bytes from 0x80 up are not below it.
inline std::uint64_t firstBelow(std::uint64_t word, unsigned char bound) {
  return (word - kEachByte * bound) & ~word & kHighBits;
}

// As firstEqual, for the first byte that is one of `kTargets`.
template <char... kTargets>
std::uint64_t firstAmong(std::uint64_t word) {
  return (firstEqual(word, kTargets) | ...);
}

// Flags exactly the bytes of `word` that are `c`, with no false ones; dearer
// than firstEqual.
inline std::uint64_t bytesEqual(std::uint64_t word, char c) {
  constexpr std::uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t differences = word ^ (kEachByte * static_cast<unsigned char>(c));
  // A byte's high bit ends up set exactly when its difference is zero.
  return ~(((differences & kLowSevenBits) + kLowSevenBits) | differences) & kHighBits;
}

// Flags the bytes of `word` from 0x80 up.
inline std::uint64_t highBytes(std::uint64_t word) { return word & kHighBits; }

// The number of flags set in `flags`, which has no bit but high ones: adds
// them up in the top byte of a product, which is cheaper than a popcount
// where the processor is not known to have an instruction for it.
inline std::size_t flagCount(std::uint64_t flags) {
  return static_cast<std::size_t>(((flags >> 7) * kEachByte) >> 56);
}

// The index of the byte that the lowest flag of `flags`, which must not be
// zero, stands for, on a little-endian machine.
inline std::size_t firstFlagged(std::uint64_t flags) {
  return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
}

// The bytes of `word` before the one at `index` (below 8), the rest zero,
// on a little-endian machine.
inline std::uint64_t bytesBefore(std::uint64_t word, std::size_t index) {
  return word & ((std::uint64_t{1} << (8 * index)) - 1);
}

// Masks, of sixteen bits or of any other number of them.

// The lowest bit set in `bits`, alone.
inline unsigned lowestBit(unsigned bits) { return bits & (~bits + 1); }

// The number of bits set among the low sixteen of `bits`, worked out in
// place: std::popcount calls a library function where the processor is not
// known to have an instruction for it.
inline std::size_t bitCount16(unsigned bits) {
  bits = bits - ((bits >> 1) & 0x5555U);
  bits = (bits & 0x3333U) + ((bits >> 2) & 0x3333U);
  bits = (bits + (bits >> 4)) & 0x0F0FU;
  return (bits + (bits >> 8)) & 0x1FU;
}

#if ORVO_SSE2_BLOCKS
// Blocks.

using Block = __m128i;
inline constexpr std::size_t kBlockSize = sizeof(Block);
inline constexpr unsigned kWholeBlock = 0xFFFFU;

inline Block loadBlock(const char* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const Block*>(bytes));
}

// A bit for each byte of `flags` whose high bit is set, in memory order:
// for a comparison's answer, a bit for each byte that answered yes.
inline unsigned maskOf(Block flags) { return static_cast<unsigned>(_mm_movemask_epi8(flags)); }

inline Block either(Block a, Block b) { return _mm_or_si128(a, b); }

// `a` without `b`.
inline Block butNot(Block a, Block b) { return _mm_andnot_si128(b, a); }

// Every byte of `bytes` with the bits of `bits` set.
inline Block withBits(Block bytes, char bits) { return _mm_or_si128(bytes, _mm_set1_epi8(bits)); }

inline Block bytesEqual(Block bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); }

// The bytes that are one of `kTargets`.
template <char... kTargets>
Block bytesAmong(Block bytes) {
  Block hits = _mm_setzero_si128();
  ((hits = either(hits, bytesEqual(bytes, kTargets))), ...);
  return hits;
}

// The bytes below `bound` taken as signed: those below it when it is
// positive, together with every byte from 0x80 up.
inline Block signedBelow(Block bytes, char bound) {
  return _mm_cmplt_epi8(bytes, _mm_set1_epi8(bound));
}

// The bytes from `low` up to `low` + `count` - 1, for a range that stays
// below 0x80: the bytes are shifted so that the range starts at the lowest
// signed byte, where a signed comparison can bound it.
inline Block bytesInRange(Block bytes, char low, int count) {
  const Block shifted = _mm_sub_epi8(bytes, _mm_set1_epi8(static_cast<char>(low + 0x80)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-0x80 + count)));
}
#endif

}  // namespace orvo::byte_blocks
