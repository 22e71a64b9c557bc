/*
 * Checks that parsing and writing agree, that malformed text is refused, and that random
 * identifiers carry the version and variant bits and do not repeat.
 */
#include "orvo/base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvo {
namespace {

TEST(UuidParse, ReadsEitherCaseAndWritesUpperCase) {
  const auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  const auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(lower->string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(lower->octets()[0], 0x0F);
  EXPECT_EQ(lower->octets()[15], 0x0E);
}

TEST(UuidParse, RefusesOtherShapes) {
  // The last three are 36 characters long, so the length test passes them and a single wrong
  // character has to refuse them.
  for (std::string_view text : {"", "0f8fad5bd9cb469fa16570867728950e",
                                "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                                "0f8fad5b+d9cb-469f-a165-70867728950e", " f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
  }
}

TEST(UuidRandom, IsVersionFourAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid uuid = Uuid::random();
    EXPECT_EQ(uuid.octets()[6] >> 4, 4);
    EXPECT_EQ(uuid.octets()[8] >> 6, 2);
    EXPECT_EQ(Uuid::parse(uuid.string()), uuid);
    seen.insert(uuid);
  }
  // A set drops duplicates, so 100 entries mean that no identifier came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orvo
