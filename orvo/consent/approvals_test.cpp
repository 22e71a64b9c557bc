/*
 * Checks the rules for remembered approvals at their edges: the exact start and end of the
 * lifetime, each field that makes a question different, and lists where valid and outdated
 * approvals are mixed. The tests share one run and one approval time and state every other moment
 * as an offset from it, so no result depends on the real clock.
 */
#include "orvo/consent/approvals.hpp"

#include <gtest/gtest.h>

namespace orvo::consent {
namespace {

using namespace std::chrono_literals;

// An arbitrary fixed moment, 20000 days after the clock's epoch, which leaves room to go back in
// time by hours.
const Clock::time_point kApproved = Clock::time_point(std::chrono::hours(480000));

const Question kRun = {.command = "npm run dev",
                       .folder = "/home/ada/shop",
                       .keys = {"shop/STRIPE_KEY", "shop/DB_URL"},
                       .caller = "Claude Code"};

Approval approval() { return {kRun, kApproved}; }

TEST(ApprovalHoldsAt, EightHoursFromItsTimeAndNotBefore) {
  // The span is half open: the start itself holds, the last nanosecond before 8 hours holds, and 8
  // hours sharp does not. The nanosecond rows need a clock that ticks that finely, since a coarser
  // duration would not take them implicitly.
  const struct {
    Clock::duration after;
    bool holds;
  } cases[] = {
      {0s, true},         {1s, true},    {7h + 59min + 59s, true},
      {8h - 1ns, true},   {8h, false},   {8h + 1s, false},
      {24h * 365, false}, {-1ns, false}, {-1h, false},
  };
  for (const auto& [after, holds] : cases) {
    EXPECT_EQ(holdsAt(approval(), kApproved + after), holds) << after.count();
  }
}

TEST(ApprovalCovers, TheSameCommandFolderKeysAndCallerOnly) {
  // Changes a fresh copy of kRun, so each row differs from the approved run in just the one way it
  // names.
  const auto with = [](auto change) {
    Question asked = kRun;
    change(asked);
    return asked;
  };
  const struct {
    const char* what;
    Question asked;
    bool covered;
  } cases[] = {
      {"the same run", kRun, true},
      {"the keys in another order", with([](Question& q) {
         q.keys = {"shop/DB_URL", "shop/STRIPE_KEY"};
       }),
       true},
      {"a key named twice", with([](Question& q) { q.keys.push_back("shop/DB_URL"); }), true},
      {"another command", with([](Question& q) { q.command = "npm run deploy"; }), false},
      {"the command with a trailing blank", with([](Question& q) { q.command += " "; }), false},
      {"another folder", with([](Question& q) { q.folder = "/home/ada"; }), false},
      {"a folder below", with([](Question& q) { q.folder += "/sub"; }), false},
      {"the folder with a trailing slash", with([](Question& q) { q.folder += "/"; }), false},
      {"one key fewer", with([](Question& q) { q.keys.pop_back(); }), false},
      {"one key more", with([](Question& q) { q.keys.push_back("shop/OTHER"); }), false},
      {"another key", with([](Question& q) { q.keys.back() = "shop/OTHER"; }), false},
      {"no key", with([](Question& q) { q.keys.clear(); }), false},
      {"another caller", with([](Question& q) { q.caller = "Codex"; }), false},
  };
  for (const auto& [what, asked, covered] : cases) {
    EXPECT_EQ(covers(approval(), asked, kApproved + 1h), covered) << what;
  }
  EXPECT_FALSE(covers(approval(), kRun, kApproved + 8h)) << "expired";
  EXPECT_FALSE(covers(approval(), kRun, kApproved - 1s)) << "dated in the future";
}

TEST(ApprovalFindCovering, GivesTheOneThatCoversAmongOthers) {
  Question other = kRun;
  other.folder = "/srv";
  // The two that must be passed over stand before the match, so returning the first entry, or
  // looking at the time or the folder alone, would fail.
  const std::vector<Approval> approvals = {
      {kRun, kApproved - 9h},  // expired
      {other, kApproved},
      {kRun, kApproved},
  };
  EXPECT_EQ(findCovering(approvals, kRun, kApproved + 1h), &approvals[2]);
  // The third approval ends at this very moment, and the first has long expired.
  EXPECT_EQ(findCovering(approvals, kRun, kApproved + 8h), nullptr);
  EXPECT_EQ(findCovering({}, kRun, kApproved), nullptr);
}

TEST(ApprovalDropExpired, KeepsOnlyThoseThatStillHold) {
  // Seen at kApproved, the first is exactly 8 hours old and so just over, and the third lies an
  // hour ahead. The two left keep their order, which the index checks below rely on.
  std::vector<Approval> approvals = {
      {kRun, kApproved - 8h},
      {kRun, kApproved - 1h},
      {kRun, kApproved + 1h},  // after the clock was set back
      {kRun, kApproved},
  };
  dropExpired(approvals, kApproved);
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0].approvedAt, kApproved - 1h);
  EXPECT_EQ(approvals[1].approvedAt, kApproved);
}

TEST(ApprovalToKeep, OnlyWhenTheUsersSettingRemembers) {
  EXPECT_FALSE(approvalToKeep(Remembering::never, kRun, kApproved));
  // The time recorded is the one passed in, so the 8 hours run from the moment of consent.
  const auto kept = approvalToKeep(Remembering::forEightHours, kRun, kApproved);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->approvedAt, kApproved);
  EXPECT_TRUE(covers(*kept, kRun, kApproved + 7h));
  EXPECT_FALSE(covers(*kept, kRun, kApproved + 8h));
}

}  // namespace
}  // namespace orvo::consent
