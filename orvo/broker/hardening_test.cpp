/*
 * Checks how groups pair with identifiers, how an unhardened program starts and how membership is
 * found. The last two run against the real test process and the system's group database, not
 * against fakes.
 */
#include "orvo/broker/hardening.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "orvo/platform/os/credentials.hpp"

namespace orvo {
namespace {

const OrvoIdentity kIdentity{"TEAM", "test.orvo.app"};

TEST(HardeningGroups, NameTheIdentifierOfEachRole) {
  const HardeningGroups groups{"g-app", "g-helper", "g-broker"};
  EXPECT_TRUE(groups.enabled());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"test.orvo.app", "g-app"},
      {"test.orvo.app.helper", "g-helper"},
      {"test.orvo.app.broker", "g-broker"}};
  EXPECT_EQ(groups.byIdentifier(kIdentity), expected);
  EXPECT_FALSE(HardeningGroups{}.enabled());
  EXPECT_TRUE(HardeningGroups{}.byIdentifier(kIdentity).empty());
}

// The test program carries no Info property list: an unhardened program,
// which stays dumpable.
TEST(HardeningGroups, AProgramWithoutGroupsIsNotHardenedAndStaysDumpable) {
  EXPECT_FALSE(HardeningGroups::ofThisProgram().enabled());
  // Were any group named, this call would close the test program's own inherited descriptors and
  // change its dumpable state, which the next check reads.
  EXPECT_FALSE(beginProgram().enabled());
  EXPECT_TRUE(platform::os::isDumpable());
}

TEST(HardeningGroups, TellWhichGroupTheUserBelongsTo) {
  const group* own = ::getgrgid(::getgid());
  ASSERT_NE(own, nullptr);
  // Copied at once, because getgrgid returns storage that a later group lookup may overwrite.
  const std::string name = own->gr_name;
  // The unknown group comes first, so the search has to go on past it to reach the second member.
  EXPECT_EQ((HardeningGroups{"orvo-no-such-group-42", name, ""}.heldByTheUser()), name);
  EXPECT_EQ((HardeningGroups{"orvo-no-such-group-42", "", ""}.heldByTheUser()), std::nullopt);
  EXPECT_EQ(brokerRefusalForMember("g"),
            "orvo-broker: cannot serve: the user belongs to the group g, which only Orvo's "
            "installed programs may hold\n");
}

}  // namespace
}  // namespace orvo
