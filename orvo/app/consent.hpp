// Consent: the question the app puts to the user before it uses or changes a
// key, and the user's answer.
//
// The app never decides on its own that a key may be used: each run, add,
// replace, delete and import asks. Who asks the user, and how, is the
// platform's: on Linux polkit, whose authentication agent (the desktop's
// dialog, or pkttyagent in a terminal of the user's own) takes the user's
// password, and whose root daemon checks it. The question names the process
// that asked, as the kernel vouched for it on the connection, so that the
// user is asked in that process's session, never on that process's own
// terminal.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

namespace orvo::app {

// One kind of consent; each is its own polkit action, so that a rule can
// treat running a command apart from changing the store.
enum class ConsentKind { runCommand, addKey, replaceKey, deleteKey, importKeys };

// The last part of the polkit action's identifier: "run", "add", …
std::string_view actionName(ConsentKind kind);

// The process that asked, as its connection's peer check found it.
struct Requester {
  pid_t pid = 0;
  uid_t uid = 0;
};

struct ConsentQuestion {
  ConsentKind kind = ConsentKind::runCommand;
  Requester requester;
  // What the dialog shows beside its own message: "command", "folder",
  // "keys" (their references, never values), "caller".
  std::map<std::string, std::string> details;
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
  // Asks the user, and waits as long as the user takes. Never throws: a
  // failure to ask is a denial whose reason says what went wrong.
  virtual ConsentAnswer ask(const ConsentQuestion& question) = 0;
};

}  // namespace orvo::app
