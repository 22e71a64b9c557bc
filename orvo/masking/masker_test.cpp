#include "orvo/masking/masker.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "orvo/base/base64.hpp"
#include "orvo/masking/testing/masking_properties.hpp"
#include "orvo/masking/testing/random_cases.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking {
namespace {

std::string masked(const Masker& masker, std::string_view text) {
  return toString(masker.mask(asBytes(text)).text);
}

const std::string kStripe = "sk_live_4eC39HqLyjWDarjtT1zdp7dc";  // 32 bytes
const std::string kGithub = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";  // 40 bytes

std::vector<Secret> twoKeys() { return {{"stripe", toBytes(kStripe)}, {"github", toBytes(kGithub)}}; }

TEST(MaskerMask, ReplacesEachFormByAMaskNamingItsLabel) {
  const std::vector<Secret> secrets = twoKeys();
  const Masker masker(secrets);
  const std::string base64 = base64::encode(asBytes(kStripe));
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"token=" + kStripe + "\n", "token=[orvo:stripe]\n"},
      {"Authorization: Basic " + base64, "Authorization: Basic [orvo:stripe]"},
      {"url?key=sk_live_4eC39HqLyjWDarjtT1zdp7dc&x=1", "url?key=[orvo:stripe]&x=1"},
      // The first 20 bytes hold five windows; the rest stays.
      {"partial " + kStripe.substr(0, 20) + ".", "partial [orvo:stripe]."},
      // Fifteen bytes hold no window.
      {"short " + kStripe.substr(0, 15) + ".", "short " + kStripe.substr(0, 15) + "."},
      // Two keys side by side are one appearance.
      {kStripe + kGithub + "!", "[orvo:stripe,github]!"},
      {kGithub + " " + kStripe, "[orvo:github] [orvo:stripe]"},
      // A key repeated without a gap is one appearance.
      {"<" + kStripe + kStripe + ">", "<[orvo:stripe]>"},
  };
  for (const Case& c : cases) EXPECT_EQ(masked(masker, c.text), c.expected) << c.text;
}

TEST(MaskerMask, LeavesTextWithoutAppearancesAsItIs) {
  const std::vector<Secret> secrets = twoKeys();
  const Masker masker(secrets);
  std::string text;
  for (int c = 0; c < 256; ++c) text.push_back(static_cast<char>(c));
  text += "sk_live_ but not the rest; ghp_16C7e42F292 is fifteen";
  EXPECT_EQ(masked(masker, text), text);
  EXPECT_TRUE(masker.mask(asBytes(text)).found.empty());
  EXPECT_EQ(masked(masker, ""), "");
}

TEST(MaskerMask, EmptySetMasksNothing) {
  const Masker masker(std::vector<Secret>{});
  EXPECT_EQ(masked(masker, kStripe), kStripe);
  EXPECT_TRUE(masker.unreliable().empty());
}

TEST(MaskerFind, GivesEachAppearanceWithItsRangeAndKeys) {
  const std::vector<Secret> secrets = twoKeys();
  const Masker masker(secrets);
  const std::string text = "a=" + kStripe + "\nb=" + kGithub + kStripe.substr(0, 16) + "\n";
  const std::vector<Appearance> expected{
      {2, 2 + kStripe.size(), {0}},
      {2 + kStripe.size() + 3, text.size() - 1, {0, 1}},
  };
  EXPECT_EQ(masker.find(asBytes(text)), expected);
}

TEST(MaskerFind, SecretWhoseFormsBeginAnothersIsNamedWhereBothStand) {
  // The first value is a prefix of the second: where the second stands, so
  // does the first.
  const std::vector<Secret> secrets{{"inner", toBytes("0123456789ab")},
                                    {"outer", toBytes("0123456789abcdefXYZ")}};
  const Masker masker(secrets);
  EXPECT_EQ(masked(masker, "[0123456789ab]"), "[[orvo:inner]]");
  EXPECT_EQ(masked(masker, "[0123456789abcdefXYZ]"), "[[orvo:inner,outer]]");
  EXPECT_EQ(masked(masker, "[0123456789abcdef]"), "[[orvo:inner,outer]]");
}

TEST(MaskerFind, ValuesOfEightAndSixteenBytesAreFoundWholeOnly) {
  const std::vector<Secret> secrets{{"eight", toBytes("Zq8!m#Lw")},
                                    {"sixteen", toBytes("Y7#kP2$vN9@qR4&x")}};
  const Masker masker(secrets);
  EXPECT_EQ(masked(masker, "=Zq8!m#Lw="), "=[orvo:eight]=");
  EXPECT_EQ(masked(masker, "=Zq8!m#L="), "=Zq8!m#L=");
  EXPECT_EQ(masked(masker, "=Y7#kP2$vN9@qR4&x="), "=[orvo:sixteen]=");
  EXPECT_EQ(masked(masker, "=Y7#kP2$vN9@qR4&="), "=Y7#kP2$vN9@qR4&=");
  const std::string hex = "5a7138216d234c77";  // "Zq8!m#Lw" in hexadecimal
  EXPECT_EQ(masked(masker, hex), "[orvo:eight]");
}

TEST(MaskerFind, LargeTextGivesWhatAPlainSearchGives) {
  // A key across each multiple of 64 KiB but the last, where the search
  // takes up its next batch of starts, another just after it, and a run of
  // keys without a gap across the last.
  constexpr std::size_t kBatch = 64 * 1024;
  const std::vector<Secret> secrets = twoKeys();
  const Masker masker(secrets);
  std::mt19937_64 random(5);
  Bytes text = testing::randomBytes(5 * kBatch - 1000, random);
  for (std::size_t boundary = kBatch; boundary < 4 * kBatch; boundary += kBatch) {
    for (const std::size_t at : {boundary - 20, boundary + 50}) {
      std::copy(kStripe.begin(), kStripe.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = 4 * kBatch - 70 + i * kGithub.size();
    std::copy(kGithub.begin(), kGithub.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const std::vector<Appearance> found = masker.find(text);
  EXPECT_EQ(found, testing::referenceAppearances(secrets, text));
  EXPECT_EQ(found.size(), 3u * 2u + 1u);
}

TEST(MaskerUnreliable, NamesTheKeysShorterThanTheShortestPattern) {
  const std::vector<Secret> secrets{{"empty", {}},
                                    {"seven", toBytes("1234567")},
                                    {"eight", toBytes("12345678")},
                                    {"long", toBytes(kStripe)}};
  const Masker masker(secrets);
  EXPECT_EQ(masker.unreliable(), (std::vector<std::uint32_t>{0, 1}));
  // Such a key is found only through its longer encodings.
  EXPECT_EQ(masked(masker, "1234567 MTIzNDU2Nw=="), "1234567 [orvo:seven]");
}

}  // namespace
}  // namespace orvo::masking
