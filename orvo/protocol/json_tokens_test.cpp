// The JSON tokens' block scanning against readers that go a byte at a time.
#include "orvo/protocol/internal/json_tokens.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "orvo/protocol/testing/bytewise_json_string.hpp"

namespace orvo {
namespace {

namespace json_tokens = AgentCoding::internal::json_tokens;
using AgentCoding::testing::readStringBytewise;

// Whether both ways of reading a string, from just after its opening quote
// at the front of `input`, accept exactly what the byte-at-a-time reader
// accepts, with its text and its length. `scratch` is the buffer that a
// reader unescapes into, kept from one string to the next as JsonReader
// keeps it, so that what an earlier string left there must not show.
testing::AssertionResult readsAsTheBytewiseReader(const std::string& input, std::string& scratch) {
  const auto expected = readStringBytewise(input);
  const char* const end = input.data() + input.size();
  const char* at = input.data();
  std::string_view text;
  const bool viewed = json_tokens::readStringText(at, end, scratch, text);
  const char* copiedAt = input.data();
  std::string copied = "left over";
  const bool copiedOk = json_tokens::readString(copiedAt, end, copied);
  if (viewed != expected.has_value() || copiedOk != expected.has_value() ||
      (expected && (text != expected->text || copied != expected->text ||
                    static_cast<std::size_t>(at - input.data()) != expected->length ||
                    static_cast<std::size_t>(copiedAt - input.data()) != expected->length))) {
    return testing::AssertionFailure()
           << testing::PrintToString(input) << " reads as "
           << (viewed ? testing::PrintToString(std::string(text)) : "a fault")
           << ", a byte at a time as "
           << (expected ? testing::PrintToString(expected->text) : "a fault");
  }
  return testing::AssertionSuccess();
}

TEST(JsonTokensString, ReadsTheseAsTheBytewiseReader) {
  const std::string cases[] = {
      "\"", "plain\"", "a\\\"b\"", "\\\\\"", "\\/\\b\\f\\n\\r\\t\"", "\\u0041\\u00e9\\u20AC\"",
      "\\uD83D\\uDE00\"", "\\u0000\"",
      // Faults: a lone or unpaired surrogate, a short or bad \u, an unknown
      // escape, control characters, bytes that are not UTF-8, no end.
      "\\uDE00\"", "\\uD83D\"", "\\uD83Dx\"", "\\uD83D\\u0041\"", "\\u12\"", "\\u12G4\"", "\\x\"",
      "\x01\"", "\x1F\"", "\x7F\"", "\xC3\xA9\"", "\xC3\"", "\xE0\x80\x80\"", "\xED\xA0\x80\"",
      "\xF4\x90\x80\x80\"", "\xF0\x9F\x98\x80\"", "\xFF\"", "no end", "\\", "a\\"};
  std::string scratch;
  for (const std::string& input : cases) EXPECT_TRUE(readsAsTheBytewiseReader(input, scratch));
}

// Strings are passed over and unescaped a block of sixteen bytes (or
// eight) at a time, and an escape, a closing quote, a control character or
// a character of several bytes may stand anywhere in a block, or across
// its edge. Each piece stands at every offset through three blocks, and
// the text ends at every offset of a block after it.
TEST(JsonTokensString, ReadsAsTheBytewiseReaderAcrossBlockEdges) {
  const std::string pieces[] = {
      "\\\"", "\\\\", "\\/",  "\\n",  "\\u00e9",  "\\uD83D\\uDE00", "\\uD83D",  "\\u12",
      "\\q",  "\"",   "\x1F", "\x7F", "\xC3\xA9", "\xE2\x82\xAC",   "\xE2\x82", "\xF0\x9F\x98\x80",
      "\xFF", "\\"};
  const std::string endings[] = {"\"", "", "\"after", "\\\"\"", "\xC3\xA9\"", "\\u0041\""};
  std::string scratch;
  for (const std::string& piece : pieces) {
    for (const std::string& ending : endings) {
      for (std::size_t lead = 0; lead <= 48; ++lead) {
        for (std::size_t tail = 0; tail <= 16; ++tail) {
          const std::string input =
              std::string(lead, 'a') + piece + std::string(tail, 'b') + ending;
          ASSERT_TRUE(readsAsTheBytewiseReader(input, scratch));
          // Once more after an escape, so that the rest is read by the
          // unescaping path rather than by the one that finds no escape.
          ASSERT_TRUE(readsAsTheBytewiseReader("\\t" + input, scratch));
        }
      }
    }
  }
}

// Names and literals are compared a word or two at a time.
TEST(JsonTokensSameBytes, AgreesWithMemcmpForEveryLengthAndDifference) {
  const std::string base = "abcdefghijklmnopqrstuvwx";
  for (std::size_t length = 0; length <= base.size(); ++length) {
    EXPECT_TRUE(json_tokens::sameBytes(base.data(), base.data(), length)) << length;
    for (std::size_t differing = 0; differing < length; ++differing) {
      std::string other = base;
      other[differing] = '\xE1';
      EXPECT_EQ(json_tokens::sameBytes(base.data(), other.data(), length),
                std::memcmp(base.data(), other.data(), length) == 0)
          << length << " " << differing;
    }
  }
}

}  // namespace
}  // namespace orvo
