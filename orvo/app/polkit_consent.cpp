#include "orvo/app/polkit_consent.hpp"


namespace orvo::app {

ConsentAnswer PolkitConsent::ask(consent::Kind kind, const consent::Question& question,
                                 const Requester& requester) {
  // The pidfd the requester's connection is held to names that very
  // process; no pid that came round can stand in for it.
  if (!requester.pidfd || !requester.pidfd->valid()) {
    return ConsentAnswer::no("The program that asked has ended.");
  }
  const platform::polkit::Outcome outcome =
      authority_.check(requester.pidfd->get(), consent::actionID(appBundleID_, kind),
                       consent::dialogDetails(kind, question, consent::Remembering::forEightHours));
  if (outcome.answer == platform::polkit::Answer::authorized) return ConsentAnswer::yes();
  return ConsentAnswer::no(platform::polkit::explain(outcome));
}

}  // namespace orvo::app
