// Consent: what the app asks its user before it lets a program use or change
// a key, and what the question shows.
//
// The app never asks on a terminal of the program that made the request:
// under an agent nobody human is there, and a prompt the agent can see is a
// prompt it can answer. It asks polkit (orvo/platform/polkit), whose
// authentication agent, the desktop's dialog or a pkttyagent in a terminal
// of the user's own, asks for the user's password. Each kind of consent is
// one polkit action, `<app bundle identifier>.<suffix>`, declared in the
// action file that the package installs (packaging/consent.policy.in). Its
// message there needs no detail; where polkitd takes details from the app,
// the dialog shows the kind's detailed message instead, with the details
// below put in.
//
// The details come from the request, that is from the program that asks,
// and an agent shows them verbatim. So each is made displayable first
// (shownInDialog): a command text cannot move the cursor, clear the
// terminal or turn text around to make the dialog say something else.
//
//   const auto details = consent::dialogDetails(consent::Kind::run, {.command = "npm run dev",
//       .folder = "/home/ada/shop", .keys = {"shop/STRIPE_KEY"}, .caller = "Claude Code"},
//       consent::Remembering::never);
//   authority.check(client.pidfd(), consent::actionID(appID, consent::Kind::run), details);
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::consent {

enum class Kind {
  run,       // run a command with keys in its environment
  add,       // add a key
  replace,   // replace a key's value
  remove,    // delete a key
  import,    // import keys from a file
  settings,  // change a setting of the app, such as whether run approvals are remembered
};

// Each kind with the suffix of its polkit action, and the sentence its
// dialog shows where the details can go with the question (the app runs as
// root): polkitd puts each $(name) in from the details. The action file
// declares exactly these actions (checked by consent_test), each with a
// message of its own that needs no detail: polkitd takes details only from
// root or an owner of the action, and the app usually runs as its user.
struct KindName {
  Kind kind;
  std::string_view suffix;
  std::string_view detailedMessage;
};
inline constexpr std::array<KindName, 6> kKindNames{{
    {Kind::run, "run",
     "$(caller) asks to run “$(command)” in $(folder) with the keys $(keys). "
     "$(remembered)"},
    {Kind::add, "add", "$(caller) asks to add the key $(keys) for $(folder)."},
    {Kind::replace, "replace", "$(caller) asks to replace the value of the key $(keys)."},
    {Kind::remove, "delete", "$(caller) asks to delete the key $(keys)."},
    {Kind::import, "import", "$(caller) asks to import the keys $(keys) for $(folder)."},
    {Kind::settings, "settings", "$(caller) asks to change a setting of Orvo: $(command)."},
}};

// The suffix of `kind`'s action: "run", "delete".
std::string_view suffixOf(Kind kind);

// The polkit action of `kind` for the app `appBundleID`: "dev.orvo.app.run".
std::string actionID(std::string_view appBundleID, Kind kind);

// Whether the user lets the app remember a run approval. It is a setting in
// the key store, changed only with the user's consent (Kind::settings),
// never by anything in a request: a flag that the asking program could pass
// would let an agent have every approval remembered unseen.
enum class Remembering { never, forEightHours };

// What a consent is about, as the request gives it. `keys` are the
// references the request names ("project/NAME"), `folder` the folder the
// key belongs to or the command runs in, `caller` who asks (the agent's or
// the client's name as the client reports it).
struct Question {
  std::string command;
  std::string folder;
  std::vector<std::string> keys;
  std::string caller;
};

// The polkit details of a question of `kind`: "polkit.message", the kind's
// detailedMessage, and the names it uses: "command", "folder", "keys"
// (comma-separated), "caller", and "remembered", which says whether a
// granted run is remembered. Every value from the question is
// shownInDialog.
using Details = std::vector<std::pair<std::string, std::string>>;
Details dialogDetails(Kind kind, const Question& question, Remembering remembering);

// The longest text a detail shows, in bytes; a longer one is cut at a
// character boundary and ends in "…". Long enough for any command line a
// person reads in a dialog, short enough that a request cannot fill the
// screen with text that pushes the real question out of sight.
inline constexpr std::size_t kMaxShownBytes = 512;

// `text` as a dialog may show it: valid UTF-8 with no character that
// controls the display. A control character (C0, DEL, C1), a byte that is
// not valid UTF-8 and a backslash become escapes ("\x1b", "\\"); a
// character that reorders or hides text (the bidirectional controls, the
// zero-width characters) becomes "\u{202e}"; cut at kMaxShownBytes.
// Never throws but std::bad_alloc.
std::string shownInDialog(std::string_view text);

}  // namespace orvo::consent
