#include "orvo/app/polkit_consent.hpp"

#include "orvo/platform/codesign/peer_check.hpp"

namespace orvo::app {

ConsentAnswer PolkitConsent::ask(consent::Kind kind, const consent::Question& question,
                                 const Requester& requester) {
  // The requester's connection ends when its process does, and a pid is not
  // reused while its process lives, so the pidfd opened now is that process.
  const auto pidfd = platform::codesign::openPidfd(requester.pid);
  if (!pidfd.valid()) return ConsentAnswer::no("The program that asked has ended.");
  const platform::polkit::Outcome outcome = authority_.check(
      pidfd.get(), consent::actionID(appBundleID_, kind),
      consent::dialogDetails(question, consent::Remembering::forEightHours));
  if (outcome.answer == platform::polkit::Answer::authorized) return ConsentAnswer::yes();
  return ConsentAnswer::no(platform::polkit::explain(outcome));
}

}  // namespace orvo::app
