/*
 * Checks conversions around the reference date, and the ordering.
 */
#include "orvo/base/date.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Date, ConvertsBetweenReferenceAndUnixTime) {
  EXPECT_EQ(Date::fromUnixSeconds(978307200.0).secondsSinceReferenceDate, 0.0);
  EXPECT_EQ(Date::fromUnixSeconds(0).secondsSinceReferenceDate, -978307200.0);
  // A double holds 12.5 exactly, so the round trip can be compared for equality.
  const Date date{12.5};
  EXPECT_EQ(Date::fromTimePoint(date.toTimePoint()), date);
  EXPECT_LT(Date{-1}, Date{0});
}

}  // namespace
}  // namespace orvo
