/*
 * Checks PatternIndex against slow twins that do the same work directly. expectedPatterns rebuilds
 * the patterns and their owners from ValueForms, plainScan compares at every start, and
 * plainTailStart tries one suffix after another. The random tests draw secrets, build an index and
 * compare it with its twin; the fixed ones cover no secrets, very short secrets and text of one
 * repeated byte. Generators are seeded with constants, so a failing round comes back when the test
 * is run again with the same standard library.
 */
#include "orvo/masking/pattern_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "orvo/masking/testing/random_cases.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking {
namespace {

using testing::randomBytes;
using testing::randomSecrets;
using testing::randomText;

// Keyed by the bytes, so a form shared by two secrets, or a window equal to a form, becomes one
// entry with the owners joined. An owner is the secret's position in `secrets`.
std::map<Bytes, std::set<std::uint32_t>> expectedPatterns(const std::vector<Secret>& secrets) {
  std::map<Bytes, std::set<std::uint32_t>> patterns;
  for (std::uint32_t owner = 0; owner < secrets.size(); ++owner) {
    for (const Bytes& form : ValueForms::exactForms(secrets[owner].value)) patterns[form].insert(owner);
    for (const auto& window : ValueForms::windows(secrets[owner].value)) {
      if (window.bytes.size() >= ValueForms::minimumLength) {
        patterns[Bytes(window.bytes.begin(), window.bytes.end())].insert(owner);
      }
    }
  }
  return patterns;
}

// The byte-at-a-time twin of scan: every pattern compared at every start.
std::vector<PatternIndex::Match> plainScan(const PatternIndex& index, BytesView text,
                                           std::size_t from, std::size_t to) {
  std::vector<PatternIndex::Match> matches;
  // `to` bounds where a match starts, not where it ends: with `to` at 5, an eight-byte pattern at
  // 4 is reported up to 12 if the text reaches that far. The loops give matches by start and then
  // by pattern number, and the tests compare whole vectors, so scan has to report in that order
  // too.
  for (std::size_t start = from; start < to; ++start) {
    for (std::uint32_t i = 0; i < index.patternCount(); ++i) {
      const BytesView pattern = index.pattern(i);
      // The length test comes first because std::equal would otherwise read past the end of the
      // text.
      if (start + pattern.size() <= text.size() &&
          std::equal(pattern.begin(), pattern.end(), text.begin() + static_cast<std::ptrdiff_t>(start))) {
        matches.push_back({start, start + pattern.size(), i});
      }
    }
  }
  return matches;
}

// The first start from which the rest of the text is a proper beginning of some pattern, so that
// more bytes could complete it.
std::size_t plainTailStart(const PatternIndex& index, BytesView text) {
  const std::size_t longest = index.longestPattern();
  // With a longest pattern of 16 and 100 bytes of text the search begins at 85, a tail of 15
  // bytes, since a longer tail cannot be a proper beginning. Without patterns `longest - 1` would
  // wrap, so the search begins at the end and the loop does not run.
  const std::size_t first = longest == 0 ? text.size()
                            : text.size() > longest - 1 ? text.size() - (longest - 1) : 0;
  for (std::size_t start = first; start < text.size(); ++start) {
    const BytesView tail = text.subspan(start);
    for (std::uint32_t i = 0; i < index.patternCount(); ++i) {
      const BytesView pattern = index.pattern(i);
      // Strictly longer: a pattern that ends exactly with the text is already complete and waits
      // for nothing.
      if (pattern.size() > tail.size() && std::equal(tail.begin(), tail.end(), pattern.begin())) {
        return start;
      }
    }
  }
  return text.size();
}

TEST(PatternIndex, HoldsEachFormAndLongWindowOnceWithAllItsOwners) {
  std::mt19937_64 random(1);
  for (int round = 0; round < 50; ++round) {
    const std::vector<Secret> secrets = randomSecrets(random);
    const PatternIndex index(secrets);
    std::map<Bytes, std::set<std::uint32_t>> found;
    std::size_t longest = 0;
    for (std::uint32_t i = 0; i < index.patternCount(); ++i) {
      const BytesView pattern = index.pattern(i);
      const auto owners = index.owners(i);
      // Order is checked here because the set built below would hide it.
      EXPECT_TRUE(std::is_sorted(owners.begin(), owners.end()));
      // emplace reports false when the same bytes came up under an earlier number, which the
      // finished map alone would not show.
      EXPECT_TRUE(found.emplace(Bytes(pattern.begin(), pattern.end()),
                                std::set<std::uint32_t>(owners.begin(), owners.end())).second);
      longest = std::max(longest, pattern.size());
    }
    EXPECT_EQ(found, expectedPatterns(secrets));
    EXPECT_EQ(index.longestPattern(), longest);
  }
}

TEST(PatternIndex, EmptySetFindsNothingAndHoldsNothingBack) {
  const PatternIndex index(std::vector<Secret>{});
  const Bytes text = toBytes("anything at all, 0123456789abcdef");
  std::vector<PatternIndex::Match> matches;
  index.scan(text, 0, text.size(), matches);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(index.tailStart(text), text.size());
  EXPECT_EQ(index.longestPattern(), 0u);
}

// "abc" shows the bound: its plain Base64 "YWJj" has four characters and is left out, while
// "YWJjCg==" has eight and stays.
TEST(PatternIndex, ShortSecretsHaveOnlyTheirLongEncodings) {
  const std::vector<Secret> secrets{{"three", toBytes("abc")}, {"six", toBytes("abcdef")}};
  const PatternIndex index(secrets);
  std::set<Bytes> patterns;
  for (std::uint32_t i = 0; i < index.patternCount(); ++i) {
    patterns.emplace(index.pattern(i).begin(), index.pattern(i).end());
  }
  // Neither value itself; the Base64 of "abc\n", and of "abcdef" with and
  // without a line feed, and the hexadecimal of "abcdef".
  EXPECT_EQ(patterns, (std::set<Bytes>{toBytes("YWJjCg=="), toBytes("YWJjZGVm"),
                                       toBytes("YWJjZGVmCg=="), toBytes("YWJjZGVmCg"),
                                       toBytes("616263646566")}));
}

TEST(PatternIndex, ScanFindsWhatComparingAtEveryStartFinds) {
  std::mt19937_64 random(2);
  for (int round = 0; round < 60; ++round) {
    const std::vector<Secret> secrets = randomSecrets(random);
    const PatternIndex index(secrets);
    const Bytes text = randomText(secrets, random);
    const std::size_t from = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
    // Drawn from `from` upwards, so the range is never reversed but may be empty. A partial range
    // shows that matches starting outside it are left out and that one crossing its end is kept.
    const std::size_t to = std::uniform_int_distribution<std::size_t>(from, text.size())(random);
    for (const auto& [begin, end] : {std::pair{std::size_t{0}, text.size()}, std::pair{from, to}}) {
      std::vector<PatternIndex::Match> matches;
      index.scan(text, begin, end, matches);
      EXPECT_EQ(matches, plainScan(index, text, begin, end)) << "round " << round;
    }
  }
}

TEST(PatternIndex, TailStartIsTheLongestSuffixThatBeginsALongerPattern) {
  std::mt19937_64 random(3);
  for (int round = 0; round < 40; ++round) {
    const std::vector<Secret> secrets = randomSecrets(random);
    const PatternIndex index(secrets);
    const Bytes text = randomText(secrets, random);
    // Ends at random, so that the text ends inside patterns at every kind
    // of point.
    for (int i = 0; i < 100; ++i) {
      // Both ends are possible, so the empty prefix and the whole text can come up as well.
      const std::size_t end = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
      const BytesView prefix = BytesView(text).first(end);
      ASSERT_EQ(index.tailStart(prefix), plainTailStart(index, prefix)) << "round " << round;
    }
  }
}

TEST(PatternIndex, ScanFindsPatternsInTextOfOneRepeatedByte) {
  // Every piece of such text sets the same bit: each start is compared.
  std::mt19937_64 random(4);
  // A pattern of 40 such bytes stands at the starts 0 to 60 of the text below, because 60 + 40 =
  // 100, so matches overlap heavily.
  const std::vector<Secret> secrets{{"a", Bytes(40, 'a')}, {"b", randomBytes(40, random)}};
  const PatternIndex index(secrets);
  const Bytes text(100, 'a');
  std::vector<PatternIndex::Match> matches;
  index.scan(text, 0, text.size(), matches);
  EXPECT_EQ(matches, plainScan(index, text, 0, text.size()));
  // Two empty lists would also be equal, so this makes sure that the comparison above had
  // something to compare.
  EXPECT_FALSE(matches.empty());
}

}  // namespace
}  // namespace orvo::masking
