// The client's command line: its exit statuses, and the words it reads.
//
// The statuses are the BSD sysexits a shell script can tell apart: a wrong
// command line (64), a service Orvo needs that is not there (69), a request
// the user or Orvo declined (77). The command words are the help catalog's;
// a word that is none of them is answered with the nearest one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::client {

enum ExitStatus : int {
  kExitOK = 0,
  kExitFailure = 1,       // the command ran and says no: a connect failed, a hook is missing
  kExitUsage = 64,        // EX_USAGE: a command line the client cannot accept
  kExitUnavailable = 69,  // EX_UNAVAILABLE: the broker or the app is not there
  kExitNoPermission = 77, // EX_NOPERM: declined by the user or the app
};

// The command word nearest to `word` among the catalog's (CommandHelp::
// allNames), by edit distance, when it is close enough to be a slip: at most
// a third of the longer word's letters apart, and at most two. Nothing
// otherwise.
//   nearestCommand("conect") == "connect"; nearestCommand("zzz") == nothing
std::optional<std::string> nearestCommand(std::string_view word);

// The number of single-character insertions, deletions, substitutions and
// swaps of neighbours that turn `a` into `b` (optimal string alignment).
std::size_t editDistance(std::string_view a, std::string_view b);

// Whether `arguments` (after the command word) ask for the command's help:
// exactly "--help" or "-h".
bool asksForHelp(std::span<const std::string> arguments);

}  // namespace orvo::client
