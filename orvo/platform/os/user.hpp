// The current user and the process environment, as the rest of the library
// sees them.
//
// The connector is handed a home folder and an environment map for everything
// it edits, so that tests and callers can point it anywhere. A few rules still
// need the real user: finding a tool in the user's own folders, expanding "~"
// in a path taken from an environment variable, and running a tool with the
// process's own environment. Those come from here.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::platform::os {

// The home folder of the user the process runs as, from the password
// database. HOME is used only when the database has no entry or an empty
// folder for the user, and "/" when neither gives one (as login does for an
// account without a home folder). Never fails.
std::filesystem::path homeFolder();

// `path` with a leading tilde expanded: "~" and "~/rest" name homeFolder(),
// "~name" and "~name/rest" the home folder of the account "name" in the
// password database. Anything else, and a "~name" without such an account,
// is returned unchanged. Never fails.
//   expandTilde("~/cc") == homeFolder() / "cc"
std::filesystem::path expandTilde(std::string_view path);

// Every variable of the process environment. A variable listed twice keeps
// its first value, which is the one getenv gives. Never fails.
std::map<std::string, std::string> processEnvironment();

// The value of one variable of the process environment, or nothing when it is
// not set. Never fails.
std::optional<std::string> environmentVariable(std::string_view name);

}  // namespace orvo::platform::os
