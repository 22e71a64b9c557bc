// A temporary home folder for the connector's tests.
//
// Every test of the connector works on a fresh temporary folder, never on
// the user's real home or settings: the home's files are written and read
// through this helper, fake tools are small shell scripts in its "bin"
// folder, and the AgentConnector it makes looks only there, with an
// explicit environment map and a fixed clock.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::testing {

namespace fs = std::filesystem;

// The client path of "this copy" of Orvo in the tests.
inline const std::string helperPath = "/Applications/Orvo.app/Contents/Helpers/orvo";
// The client path of another copy, elsewhere.
inline const std::string otherHelperPath = "/Users/me/Downloads/Orvo.app/Contents/Helpers/orvo";

// 2025-01-31T07:06:40Z, the clock of every test connector.
inline std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1738307200));
}

class TempHome {
 public:
  const fs::path& home() const { return home_.path(); }
  fs::path path(const fs::path& relative) const { return home_ / relative; }

  // Writes `content` to the file (parents created) with `mode`.
  fs::path write(const fs::path& relative, const std::string& content, mode_t mode = 0644) const {
    const fs::path file = path(relative);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }

  std::string read(const fs::path& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  Settings readJSON(const fs::path& relative) const { return Settings::parse(read(relative)); }

  bool exists(const fs::path& relative) const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path(relative), ignored));
  }

  // An executable shell script "bin/<name>" with `body` after the #! line.
  fs::path tool(const std::string& name, const std::string& body) const {
    return write(fs::path("bin") / name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // The names of the backups of a file, sorted.
  std::vector<std::string> backups(const fs::path& relative) const {
    const fs::path file = path(relative);
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(file.filename().string() + ".orvo-backup-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every file under the home with its content, by path relative to the home.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.is_regular_file()) {
        const fs::path relative = fs::relative(entry.path(), home_.path());
        files[relative.string()] = read(relative);
      }
    }
    return files;
  }

 private:
  TemporaryFolder home_{"orvo-home"};
};

// A connector on `home`: no CLAUDE_CONFIG_DIR, CODEX_HOME or COPILOT_HOME
// unless `environment` gives them, applications looked for in the home's
// "Applications" only, tools found in its "bin" folder and run for real,
// Claude Desktop running when `*claudeDesktopRuns` says so, and fixedNow().
inline AgentConnector makeConnector(const TempHome& home,
                                    std::map<std::string, std::string> environment = {},
                                    std::shared_ptr<bool> claudeDesktopRuns = nullptr) {
  const fs::path bin = home.path("bin");
  return AgentConnector{
      AgentPaths(home.home(), std::move(environment),
                 std::vector<fs::path>{home.path("Applications")}),
      helperPath,
      [bin](std::string_view name) -> std::optional<fs::path> {
        const fs::path candidate = bin / std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        return std::nullopt;
      },
      &AgentConnector::run,
      [claudeDesktopRuns](std::string_view) { return claudeDesktopRuns && *claudeDesktopRuns; },
      fixedNow,
  };
}

}  // namespace orvo::testing
