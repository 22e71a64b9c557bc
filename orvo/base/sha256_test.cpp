/*
 * Checks the hash against three references: digests written out as hex, OpenSSL's answer for the
 * same bytes, and the other engine. The parameterised tests run for both engine values and skip
 * one the processor lacks; the last two tests look across engines. Input bytes come from
 * generators with fixed seeds, so a failing length or cut recurs on the next run. Many cuts lie at
 * or next to multiples of 64, the block size, where input moves from one block to the next.
 */
#include "orvo/base/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orvo {
namespace {

using Engine = Sha256::Engine;

// Writes the high half of each byte first and in lower case, because the expected digests are
// compared as exact text: 0xba gives "ba".
std::string hex(const Sha256::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

Sha256::Digest hashOn(Engine engine, BytesView bytes) {
  Sha256 hash(engine);
  hash.update(bytes);
  return hash.finish();
}

// OpenSSL's SHA-256: a separate implementation to check against.
Sha256::Digest opensslDigest(BytesView bytes) {
  Sha256::Digest digest{};
  unsigned int size = 0;
  // EXPECT is used because an ASSERT returns without a value, which a function returning a digest
  // cannot do; after a failure the test goes on with whatever digest holds.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr),
            1);
  EXPECT_EQ(size, digest.size());
  return digest;
}

Bytes randomBytes(std::size_t size, std::mt19937& random) {
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Every engine this processor runs; the portable one always.
std::vector<Engine> runnableEngines() {
  std::vector<Engine> engines{Engine::portable};
  if (Sha256::available(Engine::shaInstructions)) engines.push_back(Engine::shaInstructions);
  return engines;
}

class Sha256OnEachEngine : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, which would otherwise construct a Sha256
    // on an engine it refuses.
    if (!Sha256::available(GetParam())) GTEST_SKIP() << "this processor has no SHA instructions";
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha256OnEachEngine,
                         testing::Values(Engine::portable, Engine::shaInstructions),
                         [](const auto& engine) {
                           return engine.param == Engine::portable ? "portable" : "shaInstructions";
                         });

TEST_P(Sha256OnEachEngine, GivesThePublishedDigests) {
  // The lengths are 0, 3, 56, 112 and 1,000,000 bytes. Padding adds at least 9 bytes, so 56 is
  // already too long for one block and takes two, while a million is exactly 15,625 blocks and
  // needs a further one for padding alone.
  const std::pair<std::string, std::string_view> vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : vectors) {
    EXPECT_EQ(hex(hashOn(GetParam(), asBytes(message))), digest) << message.size() << " bytes";
  }
}

TEST_P(Sha256OnEachEngine, GivesTheMillionADigestFedInUnevenPieces) {
  Sha256 hash(GetParam());
  // 997 leaves 37 over a multiple of 64, and being odd it starts pieces at every offset within a
  // block. 1,003 pieces make 999,991 bytes, and the update after the loop adds the last 9.
  const std::string piece(997, 'a');
  std::size_t fed = 0;
  for (; fed + piece.size() <= 1'000'000; fed += piece.size()) hash.update(asBytes(piece));
  hash.update(asBytes(std::string(1'000'000 - fed, 'a')));
  EXPECT_EQ(hex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256OnEachEngine, AgreesWithOpensslAtEveryLengthAndOnLargeInputs) {
  std::mt19937 random(180);
  std::vector<std::size_t> sizes;
  // These run through every remainder modulo 64, including 55, where padding just fills the block,
  // and 56, where it spills into the next.
  for (std::size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  for (std::size_t size : {4095, 4096, 65535, 65536, 65537, 1 << 20}) sizes.push_back(size);
  for (const std::size_t size : sizes) {
    const Bytes bytes = randomBytes(size, random);
    EXPECT_EQ(hashOn(GetParam(), bytes), opensslDigest(bytes)) << size << " bytes";
  }
}

TEST_P(Sha256OnEachEngine, IsTheSameHoweverTheInputIsSplit) {
  // Splits at, next to and between block edges, including empty pieces.
  std::mt19937 random(64);
  const Bytes bytes = randomBytes(300, random);
  const Sha256::Digest whole = opensslDigest(bytes);
  const std::size_t cuts[] = {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 193, 256, 299, 300};
  for (const std::size_t first : cuts) {
    for (const std::size_t second : cuts) {
      // Equal cuts stay in and give an empty middle piece; 20 cuts make 210 ordered pairs.
      if (second < first) continue;
      Sha256 hash(GetParam());
      hash.update(BytesView(bytes).first(first));
      hash.update(BytesView(bytes).subspan(first, second - first));
      hash.update(BytesView(bytes).subspan(second));
      EXPECT_EQ(hash.finish(), whole) << "cut at " << first << " and " << second;
    }
  }
  // 300 single-byte updates complete four blocks and leave 44 bytes for finish to pad.
  Sha256 byteByByte(GetParam());
  for (const std::uint8_t byte : bytes) byteByByte.update(BytesView(&byte, 1));
  EXPECT_EQ(byteByByte.finish(), whole);
}

TEST_P(Sha256OnEachEngine, StartsAgainEmptyAfterFinishing) {
  Sha256 hash(GetParam());
  hash.update(asBytes("something else first"));
  hash.finish();
  hash.update(asBytes("abc"));
  EXPECT_EQ(hex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No update lies between the two calls, so this one must give the digest of no bytes.
  EXPECT_EQ(hex(hash.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Engines, AgreeAtEveryLengthAndAcrossEverySplitOfABlockEdge) {
  if (!Sha256::available(Engine::shaInstructions)) GTEST_SKIP() << "no SHA instructions";
  std::mt19937 random(256);
  for (std::size_t size = 0; size <= 300; ++size) {
    const Bytes bytes = randomBytes(size, random);
    const Sha256::Digest portable = hashOn(Engine::portable, bytes);
    EXPECT_EQ(hashOn(Engine::shaInstructions, bytes), portable) << size << " bytes";
    // One cut near each block edge that the input reaches.
    for (std::size_t edge = 64; edge <= size; edge += 64) {
      // At size 64 the cuts are 63, 64 and 65, and the last is dropped for lying past the end.
      for (const std::size_t cut : {edge - 1, edge, edge + 1}) {
        if (cut > size) continue;
        for (const Engine engine : runnableEngines()) {
          Sha256 hash(engine);
          hash.update(BytesView(bytes).first(cut));
          hash.update(BytesView(bytes).subspan(cut));
          EXPECT_EQ(hash.finish(), portable) << size << " bytes cut at " << cut;
        }
      }
    }
  }
}

TEST(Sha256Engines, TheDefaultIsTheFastestAndUnavailableEnginesAreRefused) {
  EXPECT_TRUE(Sha256::available(Engine::portable));
  EXPECT_EQ(Sha256().engine(), Sha256::fastest());
  // The kernel's own reading of the processor's features.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool kernelSeesSha = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      // The added space lets the name match as the last flag, and the spaces around it keep it
      // from matching inside a longer one. Without a flags line the result stays false.
      kernelSeesSha = (line + " ").find(" sha_ni ") != std::string::npos;
      break;
    }
  }
  EXPECT_EQ(Sha256::available(Engine::shaInstructions), kernelSeesSha);
  EXPECT_EQ(Sha256::fastest() == Engine::shaInstructions, kernelSeesSha);
  if (!Sha256::available(Engine::shaInstructions)) {
    EXPECT_THROW(Sha256{Engine::shaInstructions}, std::invalid_argument);
  }
  EXPECT_EQ(hex(Sha256::of(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvo
