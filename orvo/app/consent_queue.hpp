// ConsentQueue: the app's questions to its user, asked one at a time in the
// order they came, and the list of those still waiting for an answer.
//
// The user answers one password dialog at a time. With the questions asked
// one after another, the first of the list is the one the dialog asks
// about, and `orvo-app pending` can say so. That list is where the user of
// an app that runs as the user sees what a question is about: polkitd shows
// the details of a question only when root or an owner of the action asks
// it, and otherwise the dialog shows its action's message alone. The list
// holds what the questions show (kind, command, folder, keys, caller),
// never a key's value.
//
//   PolkitConsent polkit(identity.appBundleID);
//   ConsentQueue consent(polkit, [] { return std::chrono::system_clock::now(); });
//   AgentService service(std::move(store), consent, ...);  // asks through the queue
//   const std::string text = pendingText(consent.pending());
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvo/app/consent.hpp"

namespace orvo::app {

// A question that waits for the user's answer, and since when.
struct PendingQuestion {
  consent::Kind kind;
  consent::Question question;
  std::chrono::system_clock::time_point since;
};

class ConsentQueue final : public Consent {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Asks through `asker`, which must outlive the queue.
  ConsentQueue(Consent& asker, Clock now) : asker_(asker), now_(std::move(now)) {}

  // Waits until every question asked before this one has its answer, then
  // asks `asker`. Any thread may call it.
  ConsentAnswer ask(consent::Kind kind, const consent::Question& question,
                    const Requester& requester) override;

  // The questions without an answer yet, in the order they came: the first
  // is the one being asked.
  std::vector<PendingQuestion> pending() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    PendingQuestion question;
  };

  Consent& asker_;
  Clock now_;
  mutable std::mutex mutex_;  // guards the three below
  std::condition_variable answered_;
  std::deque<Entry> waiting_;
  std::uint64_t nextTicket_ = 0;
};

// The most questions pendingText shows; it counts the rest. Enough for any
// user who answers them, few enough that the text stays short however many
// programs ask at once.
inline constexpr std::size_t kMaxPendingShown = 20;

// The text `orvo-app pending` prints for `pending`: each question numbered,
// the first marked as the one the password dialog asks about, each text of
// a question made safe for a terminal (consent::shownInDialog), the time in
// UTC; a sentence saying so when there is none.
std::string pendingText(const std::vector<PendingQuestion>& pending);

}  // namespace orvo::app
