/*
 * Checks the status parser on fixed texts and on this process's own status file, then the group
 * rule on hand-made values, and last the role lookup and the whole check. The whole check runs
 * against the test process itself and is only ever expected to fail, so the passing case is
 * covered by the group rule's table. No test calls configure(), so the process-wide roles stay
 * untouched.
 */
#include "orvo/platform/codesign/hardening.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orvo::platform::codesign {
namespace {

// Real group 1000 and effective group 990 differ so that swapping them would show, and the Pid and
// PPid lines stand near TracerPid as lookalikes.
constexpr std::string_view kStatus =
    "Name:\torvo-broker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t41\nPid:\t41\n"
    "PPid:\t1\nTracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t990\t990\t990\n"
    "FDSize:\t64\nGroups:\t1000 27 \n";

TEST(ProcessStatus, ReadsTheGroupsAndTheTracer) {
  const auto status = parseProcessStatus(kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->realGroup, 1000u);
  EXPECT_EQ(status->effectiveGroup, 990u);
  EXPECT_EQ(status->tracer, 0);
}

TEST(ProcessStatus, RefusesATextWithoutBothLinesWellFormed) {
  // Apart from the empty text, each entry has a single defect, so each one exercises its own
  // reason for refusal.
  const std::string_view refused[] = {
      "",
      "TracerPid:\t0\n",                              // no Gid line
      "Gid:\t1\t2\t2\t2\n",                           // no TracerPid line
      "TracerPid:\t0\nGid:\t1\t2\t2\n",               // three groups
      "TracerPid:\t0\nGid:\t1\t2\t2\t2\t5\n",         // five
      "TracerPid:\tx\nGid:\t1\t2\t2\t2\n",            // not a number
      "TracerPid:\t0\nGid:\t1\t-2\t2\t2\n",           // a negative group
      "TracerPid:\t0\nGid:\t1\t2x\t2\t2\n",           // trailing garbage
      "TracerPid:\t0\nXGid:\t1\t2\t2\t2\n",           // another field's name
      "TracerPid:\t0\nGid:\t1\t99999999999\t2\t2\n",  // beyond a gid
  };
  for (const auto text : refused) EXPECT_FALSE(parseProcessStatus(text)) << text;
}

TEST(ProcessStatus, OfThisProcessMatchesItsCredentials) {
  // A live file checks the parser against the running kernel's format, with getgid and getegid as
  // the independent answer.
  std::ifstream file("/proc/self/status");
  std::stringstream text;
  text << file.rdbuf();
  const auto status = parseProcessStatus(text.str());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->realGroup, ::getgid());
  EXPECT_EQ(status->effectiveGroup, ::getegid());
}

TEST(HardenedGroup, OnlyASetGroupIDStartWithoutTracerHoldsIt) {
  // Each failing row changes one value of the passing one: the real group, the effective group or
  // the tracer.
  const struct {
    const char* what;
    ProcessStatus status;
    bool holds;
  } cases[] = {
      {"started set-group-ID", {1000, 990, 0}, true},
      {"a member of the group", {990, 990, 0}, false},
      {"another group", {1000, 991, 0}, false},
      {"traced", {1000, 990, 77}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(holdsGroupBySetGroupID(c.status, 990), c.holds) << c.what;
}

const std::string kTeam = "TEAM";

Requirement requirementFor(const std::string& identifier) {
  // The result is dereferenced unchecked, so the identifier passed in must leave the text
  // parseable.
  return *Requirement::parse("anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam +
                             "\" and identifier \"" + identifier + "\"");
}

TEST(Hardening, FindsTheRoleTheRequirementNames) {
  // "test.app" is a prefix of "test.app.broker" and is listed first, so a lookup by prefix would
  // wrongly return g-app.
  const Hardening hardening(
      {{{"test.app", kTeam}, "g-app", 990}, {{"test.app.broker", kTeam}, "g-broker", 991}});
  const auto* broker = hardening.roleFor(requirementFor("test.app.broker"));
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(broker->groupName, "g-broker");
  EXPECT_EQ(hardening.roleFor(requirementFor("test.app.helper")), nullptr);
  // A requirement without an identifier names no role, even though roles are configured.
  EXPECT_EQ(hardening.roleFor(*Requirement::parse("anchor apple generic")), nullptr);
  EXPECT_FALSE(Hardening().enabled());
  EXPECT_TRUE(hardening.enabled());
}

TEST(Hardening, RolesOfGroupsThatDoNotExistHaveNoGroup) {
  const auto roles = Hardening::rolesNamed({{"test.app", "orvo-no-such-group-42"}}, kTeam);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].group, std::nullopt);
  EXPECT_EQ(roles[0].signing, (SigningInfo{"test.app", kTeam}));
  // The signing meets the requirement here; the missing group alone ends the check, before any
  // status is read.
  EXPECT_FALSE(satisfiesByRole(::getpid(), roles[0], requirementFor("test.app")));
}

// This process holds its own effective group as its real group too: that is
// membership, not a set-group-ID start, and never passes.
TEST(Hardening, AProcessThatIsNotSetGroupIDDoesNotHoldItsGroup) {
  const HardenedRole own{{"test.app", kTeam}, "own", ::getegid()};
  EXPECT_FALSE(satisfiesByRole(::getpid(), own, requirementFor("test.app")));
}

TEST(Hardening, TheRequirementMustBeMetByTheSigningTheRoleStandsFor) {
  // The identifier matches but the team is OTHER where the requirement asks for TEAM: finding a
  // role by identifier is not enough, its signing must meet the whole requirement.
  const HardenedRole role{{"test.app", "OTHER"}, "g", ::getegid()};
  EXPECT_FALSE(satisfiesByRole(::getpid(), role, requirementFor("test.app")));
}

}  // namespace
}  // namespace orvo::platform::codesign
