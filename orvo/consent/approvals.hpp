// Remembered run approvals: "allow the same command in the same folder for
// 8 hours".
//
// When the user's setting allows it (Remembering::forEightHours), a run the
// user consented to is recorded, and for 8 hours a run request that asks
// for exactly the same thing is granted without asking again. Exactly the
// same: the same command text, the same folder, the same set of keys and
// the same caller; a request for one key fewer is a different question, as
// is the same command run by another agent. The records are kept in the key
// store with the keys, so that no other program of the user can add one;
// this unit decides what a record covers, against a clock the caller
// supplies (wall-clock time, since records outlive the app's process).
//
//   if (findCovering(store.approvals(), asked, system_clock::now())) grant();
//   else if (askThroughPolkit() == authorized) {
//     if (auto kept = approvalToKeep(store.remembering(), asked, now)) store.keep(*kept);
//     grant();
//   }
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "orvo/consent/consent.hpp"

namespace orvo::consent {

using Clock = std::chrono::system_clock;

// How long an approval lasts.
inline constexpr std::chrono::hours kApprovalLifetime{8};

// One remembered approval: what the user consented to (the Question of the
// run, with the raw texts the request gave, not the escaped ones the dialog
// showed) and when.
struct Approval {
  Question approved;
  Clock::time_point approvedAt;
};

// Whether `approval` still holds at `now`: from approvedAt for
// kApprovalLifetime. An approval dated after `now` holds nothing, as the
// clock has been set back since it was given and how long ago that was is
// unknown.
bool holdsAt(const Approval& approval, Clock::time_point now);

// Whether `approval` covers the run `asked` at `now`: it holds then, and
// the command, the folder and the caller are byte for byte the same, and
// the keys are the same set (order and repeats aside).
bool covers(const Approval& approval, const Question& asked, Clock::time_point now);

// The first of `approvals` that covers `asked` at `now`, or nothing.
const Approval* findCovering(std::span<const Approval> approvals, const Question& asked,
                             Clock::time_point now);

// `approvals` without those that no longer hold at `now`.
void dropExpired(std::vector<Approval>& approvals, Clock::time_point now);

// The approval to record once the user has consented to `asked` at `now`,
// or nothing when the user's setting is Remembering::never.
std::optional<Approval> approvalToKeep(Remembering remembering, const Question& asked,
                                       Clock::time_point now);

}  // namespace orvo::consent
