/*
 * Pins down how suffixes are stripped, how the names are composed and what an unsigned process
 * gets. Most cases build the identity from plain strings and so need no signature; the last one
 * asks about the test process itself and holds only while that executable stays unsigned. The
 * expected names are written out as literals, so a change of format shows up here.
 */
#include "orvo/broker/identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvo {
namespace {

struct SuffixCase {
  const char* bundleIdentifier;
  const char* appBundleID;
};

TEST(OrvoIdentityMake, TakesTheExecutableSuffixesOffInOrder) {
  // Each suffix is tried once. "A.broker.broker" does not end in ".helper", then loses one
  // ".broker" and keeps the other, while "broker" has no dot and stays whole.
  const SuffixCase cases[] = {
      {"A.broker", "A"},
      {"A.helper", "A"},
      {"A", "A"},
      {"A.broker.helper", "A"},
      {"A.helper.broker", "A.helper"},
      {"A.Broker", "A.Broker"},
      {"A.HELPER", "A.HELPER"},
      {"A.broker.broker", "A.broker"},
      {"A.helper.helper", "A.helper"},
      {".broker", ""},
      {".helper", ""},
      {"", ""},
      {"broker", "broker"},
  };
  for (const auto& c : cases) {
    auto identity = OrvoIdentity::make("TEAM", c.bundleIdentifier);
    ASSERT_TRUE(identity) << c.bundleIdentifier;
    EXPECT_EQ(identity->appBundleID, c.appBundleID) << c.bundleIdentifier;
    EXPECT_EQ(identity->teamID, "TEAM");
  }
}

TEST(OrvoIdentityMake, GivesNothingWithoutATeamOrABundleIdentifier) {
  EXPECT_FALSE(OrvoIdentity::make(std::nullopt, "A"));
  EXPECT_FALSE(OrvoIdentity::make("TEAM", std::nullopt));
  EXPECT_FALSE(OrvoIdentity::make(std::nullopt, std::nullopt));
}

TEST(OrvoIdentityMake, AcceptsAnEmptyTeamAsItIs) {
  // Only a missing value is refused; an empty string counts as present. The extra parentheses keep
  // the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(OrvoIdentity::make("", "A"), (OrvoIdentity{"", "A"}));
}

TEST(OrvoIdentity, DerivesEveryName) {
  const OrvoIdentity identity{"TEAM", "A"};
  EXPECT_EQ(identity.appGroup(), "TEAM.A");
  EXPECT_EQ(identity.publishService(), "TEAM.A.agent.publish");
  EXPECT_EQ(identity.lookupService(), "TEAM.A.agent.lookup");
  EXPECT_EQ(identity.helperID(), "A.helper");
  EXPECT_EQ(identity.brokerID(), "A.broker");
  EXPECT_EQ(identity.brokerPlistName(), "A.broker.plist");
  EXPECT_EQ(identity.requirement(identity.helperID()),
            "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier "
            "\"A.helper\"");
}

TEST(OrvoIdentity, ComposesTheRequirementFromItsPiecesUnescaped) {
  const OrvoIdentity identity{"T\"E", "A"};
  const std::string prefix = "anchor apple generic and certificate leaf[subject.OU] = \"";
  const std::string middle = "\" and identifier \"";
  // The sizes guard the expected pieces themselves against an accidental edit.
  ASSERT_EQ(prefix.size(), 57u);
  ASSERT_EQ(middle.size(), 18u);
  EXPECT_EQ(identity.requirement("x y"), prefix + "T\"E" + middle + "x y" + "\"");
  EXPECT_EQ(identity.requirement(""), prefix + "T\"E" + middle + "\"");
}

TEST(OrvoIdentity, NamesWithAnEmptyAppBundleIdentifierAreNotRejected) {
  // The whole identifier is suffix, so the app part becomes empty. Of the two dots in the names
  // below, one is the separator of appGroup() and the other begins ".agent".
  auto identity = OrvoIdentity::make("TEAM", ".broker");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->publishService(), "TEAM..agent.publish");
  EXPECT_EQ(identity->lookupService(), "TEAM..agent.lookup");
}

TEST(OrvoIdentity, ComparesBothFields) {
  EXPECT_EQ((OrvoIdentity{"T", "A"}), (OrvoIdentity{"T", "A"}));
  // Each unequal pair differs in one field, so a comparison that ignored either field would fail.
  EXPECT_NE((OrvoIdentity{"T", "A"}), (OrvoIdentity{"U", "A"}));
  EXPECT_NE((OrvoIdentity{"T", "A"}), (OrvoIdentity{"T", "B"}));
}

// This test executable is neither signed nor carries a property list.
TEST(OrvoIdentityCurrent, GivesNothingForAnUnsignedProcess) {
  EXPECT_EQ(OrvoIdentity::signingTeamID(), std::nullopt);
  EXPECT_EQ(OrvoIdentity::current(), std::nullopt);
}

}  // namespace
}  // namespace orvo
