#include "orvo/base/text.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(TextIsValidUtf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(text::isValidUtf8(""));
  EXPECT_TRUE(text::isValidUtf8("plain"));
  EXPECT_TRUE(text::isValidUtf8("caf\xC3\xA9 \xE2\x80\xBA \xF0\x9F\x94\x91"));
  for (std::string_view bad : {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                               "\xF4\x90\x80\x80", "\xFF", "a\xC3(b"}) {
    EXPECT_FALSE(text::isValidUtf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(TextCanonicallyEqual, MatchesComposedAndDecomposedForms) {
  const std::string composed = "caf\xC3\xA9";    // é as U+00E9
  const std::string decomposed = "cafe\xCC\x81";  // e + U+0301
  EXPECT_TRUE(text::canonicallyEqual(composed, decomposed));
  EXPECT_EQ(text::canonicalHash(composed), text::canonicalHash(decomposed));
  EXPECT_FALSE(text::canonicallyEqual(composed, "cafe"));
  EXPECT_FALSE(text::canonicallyEqual("abc", "abd"));
  EXPECT_TRUE(text::canonicallyEqual("", ""));
  // Compatibility forms are not canonical ones: the ligature ﬁ is not "fi".
  EXPECT_FALSE(text::canonicallyEqual("\xEF\xAC\x81", "fi"));
  // Invalid UTF-8 compares byte for byte.
  EXPECT_TRUE(text::canonicallyEqual("\xFF", "\xFF"));
  EXPECT_FALSE(text::canonicallyEqual("\xFF", "\xFE"));
}

TEST(TextCharacterCount, CountsGraphemeClusters) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},                                      // CR LF is one character
      {"cafe\xCC\x81", 4},                                // combining accent joins its letter
      {"\xE2\x80\x9C\xE2\x80\xA6\xE2\x80\x9D\xE2\x80\xBA", 4},  // “…”›
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},            // a flag: two regional indicators
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman technologist (ZWJ)
      {"a\xFF" "b", 3},                                   // a stray byte counts as one
  };
  for (const auto& [textValue, count] : cases) {
    EXPECT_EQ(text::characterCount(textValue), count) << testing::PrintToString(textValue);
  }
}

TEST(TextTrimmingBlanks, TrimsTabsAndSpaceSeparatorsOnly) {
  EXPECT_EQ(text::trimmingBlanks(" \t x y \t "), "x y");
  // NO-BREAK SPACE, EN QUAD, IDEOGRAPHIC SPACE are space separators.
  EXPECT_EQ(text::trimmingBlanks("\xC2\xA0\xE2\x80\x80x\xE3\x80\x80"), "x");
  // Line breaks are not blanks, and neither is ZERO WIDTH SPACE (a format character).
  EXPECT_EQ(text::trimmingBlanks("\nx\r"), "\nx\r");
  EXPECT_EQ(text::trimmingBlanks("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(text::trimmingBlanks("   "), "");
  EXPECT_TRUE(text::isBlank(U'\u205F'));
  EXPECT_FALSE(text::isBlank(U'\u00AD'));
}

TEST(TextDecodeAt, GivesCodePointsAndTheirLengths) {
  const std::string_view sample = "a\xC3\xA9\xE2\x80\xBA\xF0\x9F\x94\x91";
  const char32_t expected[] = {U'a', U'\u00E9', U'\u203A', U'\U0001F511'};
  std::size_t offset = 0;
  for (char32_t value : expected) {
    const auto point = text::decodeAt(sample, offset);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->value, value);
    std::string encoded;
    text::appendUtf8(value, encoded);
    EXPECT_EQ(encoded, sample.substr(offset, point->length));
    offset += point->length;
  }
  EXPECT_EQ(text::decodeAt(sample, offset), std::nullopt);
}

}  // namespace
}  // namespace orvo
