/*
 * Pins down how references are read from text, written back, compared and hashed. Tables of fixed
 * cases cover accepted texts, refused texts and the written form, and a random round trip then
 * ties description and parse together. Since operator== treats canonically equivalent texts as
 * equal, the round trip compares the fields as plain strings.
 */
#include "orvo/envfiles/reference.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvo {
namespace {

// Prints both parts through PrintToString, which quotes and escapes them, so that line breaks and
// stray bytes stay visible in a failure message.
std::string show(const std::optional<OrvoReference>& reference) {
  if (!reference) return "nothing";
  return testing::PrintToString(reference->project) + " / " +
         testing::PrintToString(reference->name);
}

TEST(OrvoReferenceParse, ReadsProjectAndName) {
  const auto reference = OrvoReference::parse("orvo://shop/stripe");
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->project, "shop");
  EXPECT_EQ(reference->name, "stripe");
  EXPECT_EQ(reference->description(), "orvo://shop/stripe");
  EXPECT_EQ(reference->keyPath(), "shop/stripe");
}

TEST(OrvoReferenceParse, AcceptsAndDecodesTheseTexts) {
  const struct {
    std::string_view text;
    std::string_view project;
    std::string_view name;
  } cases[] = {
      {" \t orvo://shop/stripe\t  ", "shop", "stripe"},
      // No-break space, en quad and ideographic space are trimmed too.
      {"\xC2\xA0\xE2\x80\x80orvo://shop/stripe\xE3\x80\x80", "shop", "stripe"},
      // A line feed is not trimmed and becomes part of the name.
      {"orvo://shop/stripe\n", "shop", "stripe\n"},
      {"orvo://shop/team%2Fstripe", "shop", "team/stripe"},
      {"orvo://shop/team%2fstripe", "shop", "team/stripe"},
      {"orvo://my%20shop/api%20key", "my shop", "api key"},
      {"orvo://my shop/api key", "my shop", "api key"},
      {"orvo://shop/key?x=1#y", "shop", "key?x=1#y"},
      {"orvo://shop/a+b", "shop", "a+b"},
      {"orvo://caf%C3%A9/k", "caf\xC3\xA9", "k"},
      {"orvo://caf\xC3\xA9/k", "caf\xC3\xA9", "k"},
      {"orvo://%25/%3A", "%", ":"},
      {"orvo://a:b/c", "a:b", "c"},
  };
  for (const auto& c : cases) {
    const auto reference = OrvoReference::parse(c.text);
    // The optional is compared with a plain reference, so a failed parse counts as unequal and is
    // shown as "nothing" instead of being dereferenced.
    EXPECT_EQ(reference, (OrvoReference{std::string(c.project), std::string(c.name)}))
        << testing::PrintToString(c.text) << " gave " << show(reference);
  }
}

TEST(OrvoReferenceParse, RefusesTheseTexts) {
  // clang-format off
  const std::string_view refused[] = {
      "", "ORVO://shop/stripe", "orvo:/shop/stripe", "shop/stripe", "Orvo://shop/stripe",
      "orvo://shop", "orvo://shop/team/stripe", "orvo://shop/", "orvo:///stripe", "orvo://",
      "orvo:///", "orvo://shop/100%", "orvo://shop/%zz", "orvo://shop/%2", "orvo://%/x",
      "orvo://shop/%FF",       // decodes to a byte that is not UTF-8
      "orvo://shop/%C3",       // a truncated sequence
      "orvo://shop/\xFF",      // raw invalid UTF-8
      "\norvo://shop/stripe",  // line breaks are not trimmed
      "x orvo://shop/stripe",
  };
  // clang-format on
  for (const std::string_view text : refused) {
    EXPECT_EQ(OrvoReference::parse(text), std::nullopt) << testing::PrintToString(text);
  }
}

TEST(OrvoReferenceDescription, EncodesEverythingButUnreservedCharacters) {
  const struct {
    OrvoReference reference;
    std::string_view text;
  } cases[] = {
      {{"my shop", "api/key"}, "orvo://my%20shop/api%2Fkey"},
      {{"caf\xC3\xA9", "k~1.x_y-z"}, "orvo://caf%C3%A9/k~1.x_y-z"},
      {{"100%", "a#b\"c'd"}, "orvo://100%25/a%23b%22c%27d"},
      {{"", "x"}, "orvo:///x"},
      {{"", ""}, "orvo:///"},
      {{"tab\there", "line\nbreak\r"}, "orvo://tab%09here/line%0Abreak%0D"},
      // Bytes that are not UTF-8 are encoded one by one as well, so the text
      // never carries a raw line break or blank into a file.
      {{"\xFF\n", "k"}, "orvo://%FF%0A/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reference.description(), c.text);
}

TEST(OrvoReferenceDescription, ReadsBackAsTheSameReference) {
  // Parts drawn from characters that the parser treats specially.
  // clang-format off
  const std::vector<std::string> pieces = {"a", "Z", "0", "/", "%", " ", "\t", "\n", "#", "?",
                                           ":", "+", "~", "\xC2\xA0", "\xC3\xA9", "%2F",
                                           "\xF0\x9F\x94\x91", "orvo://"};
  // clang-format on
  std::mt19937 random(42);
  // Both bounds are inclusive, so the upper one is size() - 1; a larger one could index past the
  // end of pieces.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // At least one piece for each part, because parse refuses empty ones.
  std::uniform_int_distribution<int> length(1, 5);
  for (int round = 0; round < 300; ++round) {
    OrvoReference reference;
    for (int n = length(random); n > 0; --n) reference.project += pieces[pick(random)];
    for (int n = length(random); n > 0; --n) reference.name += pieces[pick(random)];
    const auto back = OrvoReference::parse(reference.description());
    ASSERT_TRUE(back) << reference.description();
    // Compared byte for byte; operator== would also accept a canonically equivalent text.
    EXPECT_EQ(back->project, reference.project);
    EXPECT_EQ(back->name, reference.name);
  }
}

// A key path cannot be split back with certainty: "a/b" with "c" and "a" with "b/c" both give
// "a/b/c".
TEST(OrvoReferenceKeyPath, DoesNotEncode) {
  EXPECT_EQ((OrvoReference{"a/b", "c"}).keyPath(), "a/b/c");
  EXPECT_EQ((OrvoReference{"my shop", "100%"}).keyPath(), "my shop/100%");
}

TEST(OrvoReferenceEquality, ComparesByCanonicalEquivalence) {
  // This one holds U+00E9, the next "e" followed by U+0301, so their bytes differ while the texts
  // are canonically equivalent.
  const OrvoReference composed{"caf\xC3\xA9", "k"};
  const OrvoReference decomposed{"cafe\xCC\x81", "k"};
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(std::hash<OrvoReference>{}(composed), std::hash<OrvoReference>{}(decomposed));
  EXPECT_NE(composed, (OrvoReference{"cafe", "k"}));
  EXPECT_NE((OrvoReference{"a", "b"}), (OrvoReference{"b", "a"}));
  // Joined without a separator both would read "abc", so the parts must be compared one by one.
  EXPECT_NE((OrvoReference{"a", "bc"}), (OrvoReference{"ab", "c"}));

  std::unordered_set<OrvoReference> set = {composed, {"shop", "stripe"}};
  // Finds the entry stored in composed form, which takes both an equal hash and operator==.
  EXPECT_TRUE(set.contains(decomposed));
  EXPECT_FALSE(set.contains({"shop", "Stripe"}));
}

}  // namespace
}  // namespace orvo
