/*
 * Tests the encoding from three sides: sample contents must survive a round trip, every shorter
 * prefix of their encoding must be refused, and hand-built bytes must be refused when they break a
 * rule. The hand-built cases do without encodeContents, so a layout change made alike in encoder
 * and decoder still shows.
 */
#include "orvo/store/store_contents.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orvo {
namespace {

using namespace std::string_literals;

SecretBytes secret(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

StoreContents sample() {
  StoreContents contents;
  contents.keys.push_back({"acme", "OPENAI_API_KEY", secret("sk-proj-0123456789"), "/home/u/acme",
                           Date{789'000'000.5}, false});
  // The explicit length 3 keeps the leading zero byte, where a plain literal would end. The value
  // is not UTF-8 either, which is allowed because values are written as bytes, not as text.
  contents.keys.push_back({"ünïcode", "name with spaces", secret(std::string("\0\xff\n", 3)),
                           std::nullopt, Date{-12.25}, true});
  contents.approvals.push_back({"npm run dev",
                                "/home/u/acme",
                                {"orvo://acme/OPENAI_API_KEY", "orvo://acme/OTHER"},
                                "com.example.terminal",
                                Date{800'000'000}});
  contents.approvals.push_back({"", "/", {}, "", Date{0}});
  return contents;
}

TEST(StoreContents, RoundTripsEveryField) {
  // Empty contents encode as two zero counts, eight zero bytes in all.
  for (const StoreContents& contents : {StoreContents{}, sample()}) {
    EXPECT_EQ(decodeContents(encodeContents(contents)), contents);
  }
}

TEST(StoreContents, EveryCutOfAnEncodingIsRefused) {
  const SecretBytes encoded = encodeContents(sample());
  // The full length is left out, as it is the one that decodes.
  for (std::size_t length = 0; length < encoded.size(); ++length) {
    EXPECT_EQ(decodeContents(BytesView(encoded.data(), length)), std::nullopt) << length;
  }
}

TEST(StoreContents, BytesThatBreakTheRulesAreRefused) {
  // An encoding of one key, with its parts spelled out, so that each case
  // breaks one rule.
  const auto u32 = [](std::uint32_t value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                       static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  };
  const auto text = [&](std::string_view value) { return u32(value.size()) + std::string(value); };
  const std::string finite(8, '\0');
  // Low byte first, these are the bits 0x7ff0000000000000, positive infinity.
  const std::string infinity("\0\0\0\0\0\0\xf0\x7f", 8);
  const auto key = [&](std::string project, std::string folderFlag, std::string date,
                       std::string exposed) {
    // The leading 1 counts the keys and the closing 0 the approvals.
    return u32(1) + project + text("N") + text("v") + folderFlag + date + exposed + u32(0);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The first case proves the hand-built layout valid, so a refusal below it comes from the part
  // that was changed. In the second, 0xc3 calls for a continuation byte and "(" is not one.
  const std::vector<Case> cases = {
      {"well formed", key(text("p"), "\0"s, finite, "\1"s), true},
      {"text not UTF-8", key(text("\xc3("), "\0"s, finite, "\0"s), false},
      {"folder flag 2", key(text("p"), "\2"s, finite, "\0"s), false},
      {"exposed flag 2", key(text("p"), "\0"s, finite, "\2"s), false},
      {"date not finite", key(text("p"), "\0"s, infinity, "\0"s), false},
      {"length past the end", u32(1) + u32(1000) + "p", false},
      {"a count past the end", u32(0xffffffff), false},
      {"a byte after the end", u32(0) + u32(0) + "x", false},
      {"empty", "", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(decodeContents(asBytes(test.bytes)).has_value(), test.valid) << test.name;
  }
}

}  // namespace
}  // namespace orvo
