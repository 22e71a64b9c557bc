// The hardened test programs and their attacker, for the attack tests of
// every room: Orvo's programs built again with the hardened test identity
// and groups (orvo/broker/CMakeLists.txt), signed by its team, installed by
// the installer configured for them (root's, set-group-ID to their role's
// test group), and the attacker (testing/attacker_main.cpp), which runs as
// the test user and tries what a program of the same user may try.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvo/broker/testing/accounts.hpp"
#include "orvo/broker/testing/harness.hpp"

namespace orvo::testing {

// The team that signs the hardened test programs.
inline constexpr const char* kHardenedTeam = "ORVOHARD01";

// The test groups by role, made when missing. Root only.
struct InstalledGroups {
  gid_t app = 0;
  gid_t helper = 0;
  gid_t broker = 0;
};
InstalledGroups ensureTestGroups();

// A copy of `source` at `destination`, signed by `team` as `identifier`,
// that every user may read and run: what the installer takes.
void signForEveryone(const TestTeam& team, const std::filesystem::path& source,
                     const std::filesystem::path& destination, const std::string& identifier);

// Runs the test installer as root with `arguments` after "install"
// ("broker=PATH", "app=PATH", "helper=PATH").
Finished hardenTestPrograms(std::vector<std::string> arguments);

// This process's environment for a hardened program, with `extra`. Hardened
// programs are not dumpable, which LeakSanitizer's end-of-run check needs;
// under the sanitizers they run without it (their copies that are not
// set-group-ID read this; the installed ones have it built in,
// testing/sanitizer_options.cpp).
std::map<std::string, std::string> hardenedEnvironment(std::map<std::string, std::string> extra = {});

// The attacker's line for `mode` ("ptrace-attach", "read-memory",
// "read-environ", "list-fds", ...) against the process `pid`, tried as
// `account` (as this process, when nothing).
std::string attack(const std::string& mode, pid_t pid, const std::optional<Account>& account);

}  // namespace orvo::testing
