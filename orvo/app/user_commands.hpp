// The user's commands of `orvo-app`, run by the user in a terminal: they
// reach the running app over its control service, which admits only the
// app's own signature, and every change goes through the same consent as
// the agent service's.
//
//   orvo-app keys [--cwd DIR]              the stored keys, never their values
//   orvo-app add PROJECT/NAME [--folder DIR]
//   orvo-app replace PROJECT/NAME          the value from standard input, or
//                                          typed without echo at a terminal
//   orvo-app delete PROJECT/NAME
//   orvo-app approvals [list | revoke N | revoke all]
//   orvo-app status
//   orvo-app pending                       the questions that wait for the
//                                          user's answer, the one the
//                                          password dialog asks about first
//
// Each gives its exit status (sysexits): 0 done, 64 a wrong command line,
// 65 a value that cannot be read, 69 no app running, 77 declined, 1 refused.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvo/broker/identity.hpp"

namespace orvo::app {

enum UserExit : int {
  kUserOK = 0,
  kUserRefused = 1,
  kUserUsage = 64,
  kUserDataError = 65,
  kUserUnavailable = 69,
  kUserDeclined = 77,
};

struct UserConsole {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The value of a key for add and replace: typed without echo when standard
  // input is a terminal, else all of standard input (one final line feed
  // dropped). Nothing when none can be read.
  std::function<std::optional<std::string>()> readValue;
};

// The project and name of "PROJECT/NAME": the name after the last "/", so
// that a project may hold one; nothing when either is empty.
std::optional<std::pair<std::string, std::string>> splitKeyPath(std::string_view path);

// Runs one of the commands above (`command` and the words after it).
int runUserCommand(const OrvoIdentity& identity, std::string_view command,
                   std::span<const std::string> words, const UserConsole& console);

}  // namespace orvo::app
