/*
 * Checks the word and block operations by asking the same question of the same bytes one at a time
 * and comparing the answers. randomBytes fills the data, forWordsWith puts a probe byte at each
 * position and hands its check both the bytes and the word loaded from them, and firstFlag and
 * firstWhere reduce the two sides to an index. The block test compares sixteen-bit masks instead,
 * and is compiled only when ORVO_SSE2_BLOCKS is nonzero. The generators have fixed seeds, so a
 * failure comes back on the next run.
 */
#include "orvo/base/byte_blocks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace orvo {
namespace {

namespace blocks = byte_blocks;

// Words and blocks are checked byte by byte against the plain question,
// for every byte value in every position, and for random bytes around it.
// The flags of a word are read in memory order, as scanners read them, on
// a little-endian machine.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Bytes of every kind a scanner meets: ASCII around the targets, control
// characters, and bytes from 0x80 up, where signed and unsigned part.
std::string randomBytes(std::mt19937& random, std::size_t length) {
  static constexpr std::array<unsigned char, 12> kNear = {0x00, 0x1F, 0x20, '"',  '\\', '\n',
                                                          '\r', '#',  'a',  0x7F, 0x80, 0xFF};
  std::string bytes(length, '\0');
  for (char& byte : bytes) {
    // About half the bytes are drawn from kNear; from an even draw, a given target would turn up
    // only once in 256 bytes.
    byte = static_cast<char>(random() % 2 ? kNear[random() % kNear.size()] : random() % 256);
  }
  return bytes;
}

// The index of the lowest flag of `flags`, or 8 when none is set.
std::size_t firstFlag(std::uint64_t flags) {
  return flags == 0 ? blocks::kWordSize : blocks::firstFlagged(flags);
}

// Gives bytes.size() when nothing matches. For a word that is 8, the same value firstFlag gives
// for no flags, so "no match" compares equal on both sides.
template <class Question>
std::size_t firstWhere(const std::string& bytes, Question question) {
  std::size_t i = 0;
  while (i < bytes.size() && !question(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

// Each word of random bytes with `probe` written at each position in turn.
template <class Check>
void forWordsWith(unsigned char probe, Check check) {
  std::mt19937 random(probe);
  for (std::size_t position = 0; position < blocks::kWordSize; ++position) {
    // Sixteen rounds at each of eight positions give 128 words for each probe.
    for (int round = 0; round < 16; ++round) {
      std::string bytes = randomBytes(random, blocks::kWordSize);
      // Written after the random fill, so the probe is sure to be there. The fill may hold the
      // same value earlier on, which is why the checks search for the first match and do not
      // expect `position`.
      bytes[position] = static_cast<char>(probe);
      check(bytes, blocks::loadWord(bytes.data()));
    }
  }
}

TEST(ByteBlocksWord, FirstEqualFlagsTheFirstMatchingByte) {
  if (!kLittleEndian) GTEST_SKIP() << "flags are read in memory order on little-endian machines";
  for (int c = 0; c < 256; ++c) {
    const auto target = static_cast<unsigned char>(c);
    forWordsWith(target, [&](const std::string& bytes, std::uint64_t word) {
      const std::size_t expected = firstWhere(bytes, [&](unsigned char b) { return b == target; });
      EXPECT_EQ(firstFlag(blocks::firstEqual(word, static_cast<char>(target))), expected)
          << testing::PrintToString(bytes) << " for " << c;
      // Does not depend on `target`, but as the probe runs through all values, both the quote and
      // the backslash get placed at each position.
      EXPECT_EQ(firstFlag(blocks::firstAmong<'"', '\\'>(word)),
                firstWhere(bytes, [](unsigned char b) { return b == '"' || b == '\\'; }));
    });
  }
}

TEST(ByteBlocksWord, FirstBelowFlagsTheFirstByteBelowTheBound) {
  if (!kLittleEndian) GTEST_SKIP() << "flags are read in memory order on little-endian machines";
  // The inner loop places the values on both sides of each bound: for 0x20, 0x1F must be flagged
  // and 0x20 must not. With 0x80 as the bound, the whole ASCII range is below and the bytes from
  // 0x80 up are not.
  for (const unsigned char bound : {0x01, 0x0A, 0x20, 0x41, 0x80}) {
    for (int c = 0; c < 256; ++c) {
      forWordsWith(static_cast<unsigned char>(c),
                   [&](const std::string& bytes, std::uint64_t word) {
                     EXPECT_EQ(firstFlag(blocks::firstBelow(word, bound)),
                               firstWhere(bytes, [&](unsigned char b) { return b < bound; }))
                         << testing::PrintToString(bytes) << " below " << int{bound};
                   });
    }
  }
}

// Compares whole flag words, so a false flag above the first match fails here, though the tests of
// the lowest flag would miss it. The expected flags are loaded with loadWord too, so the test
// holds for either byte order and needs no skip.
TEST(ByteBlocksWord, BytesEqualAndHighBytesFlagExactlyTheirBytes) {
  for (int c = 0; c < 256; ++c) {
    const auto target = static_cast<unsigned char>(c);
    forWordsWith(target, [&](const std::string& bytes, std::uint64_t word) {
      std::uint64_t equal = 0;
      std::uint64_t high = 0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The flag of the byte at memory index i, wherever the machine keeps it.
        std::string marked(blocks::kWordSize, '\0');
        marked[i] = '\x80';
        const std::uint64_t flag = blocks::loadWord(marked.data());
        if (b == target) {
          equal |= flag;
          ++count;
        }
        if (b >= 0x80) high |= flag;
      }
      const std::uint64_t flags = blocks::bytesEqual(word, static_cast<char>(target));
      EXPECT_EQ(flags, equal) << testing::PrintToString(bytes) << " for " << c;
      EXPECT_EQ(blocks::flagCount(flags), count);
      EXPECT_EQ(blocks::highBytes(word), high);
    });
  }
}

TEST(ByteBlocksWord, BytesBeforeKeepsTheFirstBytesInMemoryOrder) {
  if (!kLittleEndian) GTEST_SKIP() << "bytes are kept in memory order on little-endian machines";
  // No byte is zero, so one wrongly kept or cleared changes the word. Index 3, for example, must
  // leave 01 82 03 and five zeros, and index 0 must leave nothing.
  const std::string bytes = "\x01\x82\x03\x84\x05\x86\x07\x88";
  for (std::size_t index = 0; index < blocks::kWordSize; ++index) {
    std::string expected = bytes.substr(0, index);
    expected.resize(blocks::kWordSize, '\0');
    EXPECT_EQ(blocks::bytesBefore(blocks::loadWord(bytes.data()), index),
              blocks::loadWord(expected.data()))
        << index;
  }
}

TEST(ByteBlocksMask, LowestBitAndBitCountAgreeWithTheStandardOnes) {
  // Goes through all 65536 masks of sixteen bits; ASSERT stops at the first wrong one instead of
  // reporting thousands.
  for (unsigned bits = 0; bits <= 0xFFFFU; ++bits) {
    ASSERT_EQ(blocks::bitCount16(bits), static_cast<std::size_t>(std::popcount(bits))) << bits;
    // Zero is set apart because countr_zero(0) is 32, and shifting a 32-bit value by 32 is
    // undefined. For 0x0C the expected bit is 0x04.
    ASSERT_EQ(blocks::lowestBit(bits), bits == 0 ? 0U : 1U << std::countr_zero(bits)) << bits;
  }
}

#if ORVO_SSE2_BLOCKS
// The mask of the bytes of `bytes` (sixteen) that answer `question`.
template <class Question>
unsigned maskWhere(const std::string& bytes, Question question) {
  unsigned mask = 0;
  for (std::size_t i = 0; i < blocks::kBlockSize; ++i) {
    // Bit i stands for the byte at index i, so the first byte in memory is the lowest bit.
    if (question(static_cast<unsigned char>(bytes[i]))) mask |= 1U << i;
  }
  return mask;
}

TEST(ByteBlocksBlock, ComparisonsAnswerForEachByteInMemoryOrder) {
  std::mt19937 random(16);
  for (int c = 0; c < 256; ++c) {
    const auto probe = static_cast<unsigned char>(c);
    for (std::size_t position = 0; position < blocks::kBlockSize; ++position) {
      std::string bytes = randomBytes(random, blocks::kBlockSize);
      bytes[position] = static_cast<char>(probe);
      const blocks::Block block = blocks::loadBlock(bytes.data());
      const auto print = testing::PrintToString(bytes);
      EXPECT_EQ(blocks::maskOf(blocks::bytesEqual(block, static_cast<char>(probe))),
                maskWhere(bytes, [&](unsigned char b) { return b == probe; }))
          << print;
      EXPECT_EQ(
          blocks::maskOf(blocks::bytesAmong<'\n', '\r', '#'>(block)),
          maskWhere(bytes, [](unsigned char b) { return b == '\n' || b == '\r' || b == '#'; }))
          << print;
      // Compared as signed, 0x80 to 0xFF are -128 to -1, so they count as below 0x20 along with
      // the control characters.
      EXPECT_EQ(blocks::maskOf(blocks::signedBelow(block, 0x20)),
                maskWhere(bytes, [](unsigned char b) { return b < 0x20 || b >= 0x80; }))
          << print;
      // Thirteen values from '-' (45) end at 57, which is '9': the range is '-', '.', '/' and the
      // digits.
      EXPECT_EQ(blocks::maskOf(blocks::bytesInRange(block, '-', 13)),
                maskWhere(bytes, [](unsigned char b) { return b >= '-' && b < '-' + 13; }))
          << print;
      // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range covers both cases. The
      // neighbours stay outside: '@' becomes 0x60 and '[' becomes 0x7B.
      EXPECT_EQ(
          blocks::maskOf(blocks::bytesInRange(blocks::withBits(block, 0x20), 'a', 26)),
          maskWhere(bytes, [](unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }))
          << print;
      // With no comparison before it, maskOf shows the top bit of each byte.
      EXPECT_EQ(blocks::maskOf(block), maskWhere(bytes, [](unsigned char b) { return b >= 0x80; }))
          << print;
      // Taking '#' back out of "'a' or '#'" must leave 'a' alone; with the arguments of butNot
      // swapped, the mask would be empty.
      EXPECT_EQ(blocks::maskOf(blocks::butNot(
                    blocks::either(blocks::bytesEqual(block, 'a'), blocks::bytesEqual(block, '#')),
                    blocks::bytesEqual(block, '#'))),
                maskWhere(bytes, [](unsigned char b) { return b == 'a'; }))
          << print;
    }
  }
}
#endif

}  // namespace
}  // namespace orvo
