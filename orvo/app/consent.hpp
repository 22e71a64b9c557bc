// Consent: how the app puts a question to its user (orvo/consent says what
// each kind of question is and shows), and the user's answer.
//
// The app never decides on its own that a key may be used: each run, add,
// replace and delete asks. Who asks the user, and how, is the platform's:
// on Linux polkit (PolkitConsent), whose authentication agent takes the
// user's password and whose root daemon checks it. The question names the
// process that asked, as the kernel vouched for it on the connection, so
// that the user is asked in that process's session, never on that
// process's own terminal.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "orvo/consent/consent.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::app {

// The process that asked, as its connection's peer check found it: its pid,
// its uid, and a pidfd of it (shared, as several questions may name the
// same connection's process), by which consent names it.
struct Requester {
  pid_t pid = 0;
  uid_t uid = 0;
  std::shared_ptr<const platform::os::UniqueFd> pidfd = {};
};

struct ConsentAnswer {
  bool granted = false;
  // For a denial: one sentence on why and what to do, shown to the client.
  std::string reason;

  static ConsentAnswer yes() { return {true, {}}; }
  static ConsentAnswer no(std::string why) { return {false, std::move(why)}; }
};

class Consent {
 public:
  virtual ~Consent() = default;
  // Asks the user, and waits as long as the user takes (or the platform
  // allows). Never throws: a failure to ask is a denial whose reason says
  // what went wrong.
  virtual ConsentAnswer ask(consent::Kind kind, const consent::Question& question,
                            const Requester& requester) = 0;
};

}  // namespace orvo::app
