#include "orvo/masking/masking_stream.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "orvo/base/base64.hpp"
#include "orvo/masking/testing/masking_properties.hpp"
#include "orvo/masking/testing/random_cases.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking {
namespace {

using testing::brokenProperty;
using testing::StreamStep;

// Writes `pieces` one after another, then ends the stream.
std::string streamed(const Masker& masker, const std::vector<std::string>& pieces) {
  MaskingStream stream(masker);
  Bytes out;
  for (const std::string& piece : pieces) stream.write(asBytes(piece), out);
  stream.finish(out);
  return toString(out);
}

std::string blockMasked(const Masker& masker, const std::string& text) {
  return toString(masker.mask(asBytes(text)).text);
}

// A key of 40 letters and digits.
constexpr std::string_view kKey = "k8Jq2xVbN4mZr7TyW1cLp0sHd5gFa9Ue3iOo6QwE";

// A stream that masks kKey.
class OneKeyStream : public ::testing::Test {
 protected:
  std::string key(std::size_t from, std::size_t length = std::string::npos) const {
    return std::string(kKey.substr(from, length));
  }

  const std::vector<Secret> secrets_{{"k", toBytes(kKey)}};
  const Masker masker_{secrets_};
  MaskingStream stream_{masker_};
  Bytes out_;
  std::vector<Appearance> found_;
};

TEST(MaskingStreamProperties, HoldForRandomSecretsTextsAndCuts) {
  std::mt19937_64 random(26);
  for (int round = 0; round < 400; ++round) {
    const std::vector<Secret> secrets = testing::randomSecrets(random);
    const Bytes text = testing::randomText(secrets, random);
    const std::vector<StreamStep> steps = testing::randomSteps(text.size(), random);
    const auto broken = brokenProperty(secrets, text, steps, true);
    ASSERT_FALSE(broken) << *broken << " (round " << round << ")";
  }
}

TEST(MaskingStreamProperties, TextWithoutAppearancesPassesByteForByte) {
  std::mt19937_64 random(27);
  for (int round = 0; round < 30; ++round) {
    const std::vector<Secret> secrets = testing::randomSecrets(random);
    const Masker masker(secrets);
    const Bytes text = testing::randomBytes(2000, random);
    MaskingStream stream(masker);
    Bytes out;
    std::size_t written = 0;
    for (const StreamStep& step : testing::randomSteps(text.size(), random)) {
      const std::size_t size = std::min(step.size, text.size() - written);
      stream.write(BytesView(text).subspan(written, size), out);
      written += size;
      ASSERT_TRUE(std::equal(out.begin(), out.end(), text.begin()));
    }
    stream.finish(out);
    ASSERT_EQ(out, text) << "round " << round;
  }
}

TEST(MaskingStream, FormSplitAtEveryPointIsMasked) {
  // UTF-8, with "/" and a double quote, so that the percent and JSON forms
  // exist and a cut can fall inside a character.
  const std::string value = "pässwörd/\"€-token-0123456789";
  const std::vector<Secret> secrets{{"k", toBytes(value)}};
  const Masker masker(secrets);
  for (const Bytes& form : ValueForms::exactForms(toBytes(value))) {
    const std::string text = "before " + toString(form) + " after";
    const std::string expected = blockMasked(masker, text);
    ASSERT_EQ(expected, "before [orvo:k] after") << toString(form);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(streamed(masker, {text.substr(0, cut), text.substr(cut)}), expected)
          << toString(form) << " cut at " << cut;
    }
  }
}

TEST_F(OneKeyStream, StreamEndingInsideAKeyShowsWhatHoldsNoWindow) {
  for (std::size_t length = 1; length < kKey.size(); ++length) {
    const std::string text = "out: " + key(0, length);
    const std::string expected = length < ValueForms::windowSize ? text : "out: [orvo:k]";
    EXPECT_EQ(streamed(masker_, {text}), expected) << length;
    EXPECT_EQ(blockMasked(masker_, text), expected) << length;
  }
}

TEST_F(OneKeyStream, HoldsBackOnlyWhatCouldBeginAnAppearance) {
  stream_.write(asBytes("prompt> "), out_);
  EXPECT_EQ(toString(out_), "prompt> ");
  stream_.write(asBytes("k8Jq2x"), out_);
  EXPECT_EQ(toString(out_), "prompt> ");
  EXPECT_EQ(stream_.held(), 6u);
  stream_.write(asBytes("!"), out_);  // no longer the key's beginning
  EXPECT_EQ(toString(out_), "prompt> k8Jq2x!");
  EXPECT_EQ(stream_.held(), 0u);
}

TEST_F(OneKeyStream, IdleReleaseShowsAShortTailAndMasksTheRestOfItsAppearance) {
  stream_.write(asBytes("Password: " + key(0, 5)), out_);
  EXPECT_TRUE(stream_.releasable());
  EXPECT_TRUE(stream_.releaseIdle(out_));
  EXPECT_EQ(toString(out_), "Password: k8Jq2");
  EXPECT_FALSE(stream_.releaseIdle(out_));
  // Ten more bytes: the tail, counted from its first byte, is fifteen.
  stream_.write(asBytes(key(5, 10)), out_);
  EXPECT_TRUE(stream_.releaseIdle(out_));
  EXPECT_EQ(toString(out_), "Password: " + key(0, 15));
  // One more makes the tail a window long: it is kept, and masked.
  stream_.write(asBytes(key(15, 1)), out_);
  EXPECT_FALSE(stream_.releaseIdle(out_));
  stream_.write(asBytes(key(16) + "\n"), out_);
  stream_.finish(out_);
  EXPECT_EQ(toString(out_), "Password: " + key(0, 15) + "[orvo:k]\n");
}

TEST_F(OneKeyStream, IdleReleaseKeepsATailAWindowLong) {
  // Forty hexadecimal digits begin the key's hexadecimal form, which no
  // window stands for: they are held until the form ends or breaks off.
  const std::string hex = toString(ValueForms::exactForms(toBytes(kKey)).back());
  stream_.write(asBytes(hex.substr(0, 40)), out_);
  EXPECT_EQ(stream_.held(), 40u);
  EXPECT_FALSE(stream_.releasable());
  EXPECT_FALSE(stream_.releaseIdle(out_));
  EXPECT_TRUE(out_.empty());
  stream_.write(asBytes("!"), out_);
  EXPECT_EQ(toString(out_), hex.substr(0, 40) + "!");
}

TEST_F(OneKeyStream, IdleReleaseShowsAMaskKeptBack) {
  stream_.write(asBytes("key: " + key(0)), out_, &found_);
  EXPECT_EQ(toString(out_), "key: ");  // the next bytes could still widen it
  EXPECT_EQ(stream_.held(), 0u);
  EXPECT_TRUE(stream_.releaseIdle(out_, &found_));
  EXPECT_EQ(toString(out_), "key: [orvo:k]");
  EXPECT_EQ(found_, (std::vector<Appearance>{{5, 5 + kKey.size(), {0}}}));
}

TEST(MaskingStream, OccurrenceCompletedLastJoinsAppearancesFoundBefore) {
  // Two keys stand inside the Base64 of a third, three bytes apart: they
  // are complete, and apart, long before the Base64 is.
  const std::string base64 = base64::encode(asBytes(kKey));
  const std::vector<Secret> secrets{{"outer", toBytes(kKey)},
                                    {"first", toBytes(base64.substr(2, 16))},
                                    {"second", toBytes(base64.substr(21, 16))}};
  const Masker masker(secrets);
  const std::string text = "zz" + base64 + "zz";
  const std::string expected = blockMasked(masker, text);
  ASSERT_EQ(expected, "zz[orvo:outer,first,second]zz");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(streamed(masker, {text.substr(0, cut), text.substr(cut)}), expected) << cut;
  }
}

TEST_F(OneKeyStream, SecretRepeatedWithoutAGapIsOneMaskAtAnyCut) {
  const std::string text = key(0) + key(0) + key(0);
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    EXPECT_EQ(streamed(masker_, {text.substr(0, cut), text.substr(cut)}), "[orvo:k]") << cut;
  }
}

TEST(MaskingStream, EmptySetPassesEverythingAtOnce) {
  const Masker masker(std::vector<Secret>{});
  MaskingStream stream(masker);
  Bytes out;
  stream.write(asBytes("anything"), out);
  EXPECT_EQ(toString(out), "anything");
  EXPECT_EQ(stream.held(), 0u);
  EXPECT_FALSE(stream.releasable());
}

TEST_F(OneKeyStream, LargeWriteGivesTheBlocksResult) {
  // A large write is taken in batches of 64 KiB: keys across their ends.
  std::mt19937_64 random(6);
  Bytes text = testing::randomBytes(200 * 1024, random);
  for (const std::size_t at : {64 * 1024 - 20, 128 * 1024 - 1, 192 * 1024 - 39}) {
    std::copy(kKey.begin(), kKey.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
  }
  stream_.write(text, out_, &found_);
  stream_.finish(out_, &found_);
  const MaskedText block = masker_.mask(text);
  EXPECT_EQ(out_, block.text);
  EXPECT_EQ(found_, block.found);
  EXPECT_EQ(found_.size(), 3u);
}

TEST_F(OneKeyStream, FinishStartsTheStreamAgain) {
  stream_.write(asBytes("x" + key(0, 20)), out_, &found_);
  stream_.finish(out_, &found_);
  // The rest of the key, in a new stream, holds no window.
  stream_.write(asBytes(key(30)), out_, &found_);
  stream_.finish(out_, &found_);
  EXPECT_EQ(toString(out_), "x[orvo:k]" + key(30));
  EXPECT_EQ(found_, (std::vector<Appearance>{{1, 21, {0}}}));
}

}  // namespace
}  // namespace orvo::masking
