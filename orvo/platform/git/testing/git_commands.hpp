// Real git repositories for tests, made with the git command.
//
// The tests of the history walk and of the leak scan need repositories with
// commits, branches, ignore rules and broken objects, as users have them;
// the git command makes them exactly as it makes theirs. It runs with no
// global or system configuration, so that nothing of the machine's changes
// what a test builds.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvo::testing {

// Runs `git ARGUMENTS` in `folder` (the arguments as a shell would split
// them) and gives its standard output without the final line feed. Throws
// std::runtime_error, with the output, when git fails.
inline std::string runGit(const std::filesystem::path& folder, const std::string& arguments) {
  const std::string command =
      "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + folder.string() +
      "' -c user.name=Test -c user.email=test@example.com -c init.defaultBranch=main "
      "-c commit.gpgsign=false " +
      arguments + " 2>&1";
  FILE* const pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run git");
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;)
    output.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("git " + arguments + " failed: " + output);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// The path of the loose object file that holds `id` in the repository
// whose work tree is `workTree`.
inline std::filesystem::path looseObjectFile(const std::filesystem::path& workTree,
                                             const std::string& id) {
  return workTree / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
}

}  // namespace orvo::testing
