/*
 * Answers each approval question from the values and the time passed in, reading no clock and
 * keeping no state. One time test, holdsAt, serves both the lookup and the clean-up, so an
 * approval that is dropped is also one that could no longer cover anything.
 */
#include "orvo/consent/approvals.hpp"

#include <algorithm>
#include <string>

namespace orvo::consent {

namespace {

// Sorting comes first because std::unique drops only adjacent repeats: b, a, b becomes a, b. The
// parameter is a copy, so the Question keeps its own order.
std::vector<std::string> asSet(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

bool holdsAt(const Approval& approval, Clock::time_point now) {
  return approval.approvedAt <= now && now < approval.approvedAt + kApprovalLifetime;
}

bool covers(const Approval& approval, const Question& asked, Clock::time_point now) {
  const Question& approved = approval.approved;
  return holdsAt(approval, now) && approved.command == asked.command &&
         approved.folder == asked.folder && approved.caller == asked.caller &&
         asSet(approved.keys) == asSet(asked.keys);
}

const Approval* findCovering(std::span<const Approval> approvals, const Question& asked,
                             Clock::time_point now) {
  const auto found =
      std::find_if(approvals.begin(), approvals.end(),
                   [&](const Approval& approval) { return covers(approval, asked, now); });
  // Points into the caller's own storage, so it lasts only until that storage changes, as
  // dropExpired may do.
  return found == approvals.end() ? nullptr : &*found;
}

void dropExpired(std::vector<Approval>& approvals, Clock::time_point now) {
  std::erase_if(approvals, [now](const Approval& approval) { return !holdsAt(approval, now); });
}

std::optional<Approval> approvalToKeep(Remembering remembering, const Question& asked,
                                       Clock::time_point now) {
  if (remembering == Remembering::never) return std::nullopt;
  return Approval{asked, now};
}

}  // namespace orvo::consent
