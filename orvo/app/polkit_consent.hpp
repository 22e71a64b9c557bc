// PolkitConsent: the app's questions put to the user through polkit.
//
// Each kind of consent is the polkit action "<app bundle identifier>.<kind>"
// of the action file the package installs, asked for the process that
// asked the app, named by its pidfd, so that polkitd asks in that process's
// session. The question's details go with it, made displayable
// (consent::dialogDetails), where polkitd takes them from the app (as
// root); otherwise the dialog shows the action's own message, which tells
// the user to look at `orvo-app pending` (ConsentQueue). The
// answer's sentence says which way it went and what to do
// (polkit::explain): no authentication agent, a dismissed dialog, a wrong
// password.
#pragma once

#include <string>

#include "orvo/app/consent.hpp"
#include "orvo/platform/polkit/polkit.hpp"

namespace orvo::app {

class PolkitConsent final : public Consent {
 public:
  explicit PolkitConsent(std::string appBundleID, platform::polkit::Authority authority = {})
      : appBundleID_(std::move(appBundleID)), authority_(std::move(authority)) {}

  ConsentAnswer ask(consent::Kind kind, const consent::Question& question,
                    const Requester& requester) override;

 private:
  std::string appBundleID_;
  platform::polkit::Authority authority_;
};

}  // namespace orvo::app
