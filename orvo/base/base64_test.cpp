/*
 * Holds encode and decode to known texts and to each other, and decode to refusing other
 * spellings.
 */
#include "orvo/base/base64.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Base64Encode, FollowsTheRfcTestVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(asBytes(plain)), encoded);
    EXPECT_EQ(base64::decode(encoded), toBytes(plain)) << encoded;
  }
}

TEST(Base64Decode, RoundTripsEveryByteAndLength) {
  Bytes bytes;
  // The first 256 rounds append 255 down to 0, so each byte value gets encoded, and the lengths
  // cover every remainder modulo three.
  for (int length = 0; length < 260; ++length) {
    EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes) << length;
    bytes.push_back(static_cast<std::uint8_t>(255 - length));
  }
}

TEST(Base64Decode, RefusesAnythingButTheCanonicalForm) {
  // Zh== differs from the valid Zg== only in bits beyond its one byte: h stands for 33, whose low
  // four bits are not zero.
  for (std::string_view text : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====",
                                "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zm9v====", "Zg=a",
                                "=Zg="}) {
    EXPECT_EQ(base64::decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace orvo
