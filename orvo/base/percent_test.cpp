/*
 * Checks decoding and encoding against results written out by hand.
 */
#include "orvo/base/percent.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(PercentDecode, ReadsEscapesOfEitherCaseAndLeavesOtherBytes) {
  EXPECT_EQ(percent::decode("a%2Fb%2fc+d"), "a/b/c+d");
  EXPECT_EQ(percent::decode("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_EQ(percent::decode(""), "");
  // Built with a length, because the literal "\0" would convert to an empty string.
  EXPECT_EQ(percent::decode("%00"), std::string(1, '\0'));
}

TEST(PercentDecode, RefusesAPercentWithoutTwoHexDigits) {
  // In "a%%20" the first "%" is followed by another, which is no digit, so the valid "%20" after
  // it does not help.
  for (std::string_view text : {"%", "100%", "%2", "%zz", "%2g", "a%%20"}) {
    EXPECT_EQ(percent::decode(text), std::nullopt) << text;
  }
}

TEST(PercentAppendEncoded, EncodesEveryByteOutsideTheKeptSet) {
  std::string out;
  percent::appendEncoded(asBytes("a b/~\xC3\xA9%"), percent::isUnreserved, out);
  EXPECT_EQ(out, "a%20b%2F~%C3%A9%25");
  std::size_t unreserved = 0;
  for (int c = 0; c < 256; ++c) unreserved += percent::isUnreserved(static_cast<unsigned char>(c));
  EXPECT_EQ(unreserved, 66u);
}

}  // namespace
}  // namespace orvo
