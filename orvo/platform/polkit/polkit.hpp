// Polkit: whether the user consents, asked of polkitd.
//
// A program asks polkitd, on the system bus, whether a subject (here the
// client process that made a request) is authorised for an action.
// polkitd, running as root, looks up what the action needs; for Orvo's
// actions (packaging/consent.policy.in) that is the user's own password.
// It asks for it through the authentication agent of the subject's session,
// or one registered for the subject itself: the desktop's dialog, or
// `pkttyagent` in a terminal of the user's own. It checks the password
// itself, so a program of the same user cannot answer without knowing it.
// Nothing is ever asked on a terminal of the process that made the request.
//
// The subject is named by the pidfd its connection came with. Where the
// running polkitd takes a pidfd in its "unix-process" subject (polkit 124
// and later) the pidfd goes with the question, so that polkitd itself names
// the process; an older polkitd gets the pid, its start time and its uid,
// read while the pidfd keeps the pid from being reused.
//
// The bus is the system bus at its fixed address. A hardened program trusts
// nothing from its environment, DBUS_SYSTEM_BUS_ADDRESS included: a
// program that could set it could answer every question itself. Only tests
// and development builds name another bus, explicitly.
//
//   polkit::Authority authority;  // the system bus
//   const polkit::Outcome outcome = authority.check(client.pidfd(), action, details);
//   if (outcome.answer != polkit::Answer::authorized) deny(polkit::explain(outcome));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::platform::polkit {

// The system bus, where polkitd serves.
inline constexpr std::string_view kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// How long a question may wait for the user before it is withdrawn. Long
// enough to read a dialog, find the password and type it; a question left
// open forever would hold the request, and its client, with it.
inline constexpr std::chrono::seconds kDefaultTimeLimit{120};

// The answers, each told apart, so that a refusal can say what happened
// and what to do.
enum class Answer {
  authorized,     // the user gave the password
  notAuthorized,  // a wrong password, or the agent ended without an answer
  dismissed,      // the user dismissed the dialog, or nobody answered in time
  noAgent,        // no authentication agent serves the subject
  failed,         // polkitd could not be asked, or could not answer
};

struct Outcome {
  Answer answer;
  // What went wrong, for Answer::failed ("the system bus at … cannot be
  // reached: …"); otherwise empty.
  std::string problem;
};

// A sentence for the user on an outcome that is not authorized: which it
// was and what to do. Empty for Answer::authorized.
std::string explain(const Outcome& outcome);

// A process as polkit's "unix-process" subject names it.
struct ProcessSubject {
  pid_t pid;
  std::uint64_t startTime;  // in clock ticks since boot, as /proc/<pid>/stat gives it
  uid_t uid;                // the real uid
};

// The subject for the process that `pidfd` names, or nothing when it has
// ended or its /proc entry cannot be read. The pidfd pins the pid: the
// process is checked to be alive after its entry was read, so the entry
// was its own. Never throws.
std::optional<ProcessSubject> processSubject(int pidfd);

// Whether a polkitd of version `backendVersion` (its BackendVersion
// property, "122" or "0.105") takes a pidfd in a "unix-process" subject.
bool takesPidfdSubjects(std::string_view backendVersion);

// The details a dialog shows, by the names the action's message uses
// ("polkit.message" replaces that message, and polkitd puts the other
// details into it). An agent shows them as they are: make them displayable
// first (consent::shownInDialog).
using Details = std::vector<std::pair<std::string, std::string>>;

class Authority {
 public:
  struct Options {
    // The bus polkitd serves on; another than the system bus for tests only.
    std::string busAddress = std::string(kSystemBusAddress);
    std::chrono::milliseconds timeLimit = kDefaultTimeLimit;
  };

  Authority() = default;
  explicit Authority(Options options) : options_(std::move(options)) {}

  // Asks polkitd whether the process that `pidfd` names is authorised for
  // `actionID`, allowing it to ask the user (CheckAuthorization with
  // AllowUserInteraction), and waits for the answer, for at most the time
  // limit; a question still open then is withdrawn (CancelCheckAuthorization,
  // which closes the dialog) and answered Answer::dismissed. The details go
  // with it where polkitd takes them from this process: from root, or from
  // a user the action file names as the action's owner. From anyone else
  // polkitd refuses a question with details before anyone is asked, so it
  // is asked again without them, and the dialog shows the action's own
  // message. Never throws but std::bad_alloc. Thread-safe: each question
  // has a bus connection of its own.
  Outcome check(int pidfd, std::string_view actionID, const Details& details) const;

 private:
  Options options_;
};

}  // namespace orvo::platform::polkit
