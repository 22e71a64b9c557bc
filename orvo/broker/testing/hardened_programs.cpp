#include "orvo/broker/testing/hardened_programs.hpp"

#include <cstdlib>

namespace orvo::testing {

namespace fs = std::filesystem;

InstalledGroups ensureTestGroups() {
  return {ensureGroup(kTestGroups.app), ensureGroup(kTestGroups.helper),
          ensureGroup(kTestGroups.broker)};
}

void signForEveryone(const TestTeam& team, const fs::path& source, const fs::path& destination,
                     const std::string& identifier) {
  team.sign(source, destination, identifier);
  fs::permissions(destination,
                  fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                      fs::perms::group_exec,
                  fs::perm_options::add);
}

Finished hardenTestPrograms(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {ORVO_HARDEN_TEST_SCRIPT, "install"});
  return runToEnd(ORVO_HARDEN_TEST_SCRIPT,
                  {arguments,
                   environmentWith({{"ORVO_CODESIGN", builtTool("orvo-codesign").string()}}),
                   {}});
}

std::map<std::string, std::string> hardenedEnvironment(std::map<std::string, std::string> extra) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  extra["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
  return extra;
}

std::string attack(const std::string& mode, pid_t pid, const std::optional<Account>& account) {
  return runToEnd(ORVO_TEST_ATTACKER, {{ORVO_TEST_ATTACKER, mode, std::to_string(pid)},
                                       environmentWith({}),
                                       {},
                                       account})
      .output;
}

}  // namespace orvo::testing
