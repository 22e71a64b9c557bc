// A connector killed at any moment leaves every settings file whole.
//
// A child process connects and disconnects Claude Code, Cursor and Codex in
// a loop, editing the files itself (there are no tools), and is killed with
// SIGKILL at a random moment, many times over on the same home: after a
// random number of its operations have finished, and a random delay more. After each
// kill every settings file must be absent where it had not been written yet,
// or hold one of the contents that a run without kills gives it, and so must
// every backup, whole.
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/testing/temp_home.hpp"
#include "orvo/testing/child_progress.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

const std::vector<AgentKind> agents = {AgentKind::claudeCode, AgentKind::cursor, AgentKind::codex};

// Every file that connecting and disconnecting the three agents writes.
const std::vector<std::string> settingsFiles = {".claude.json",       ".claude/settings.json",
                                                ".cursor/mcp.json",   ".cursor/hooks.json",
                                                ".codex/config.toml", ".codex/hooks.json"};

// The user's own settings before Orvo comes; the hooks files are not there.
// Claude Code's file is large, as it grows to be with a long history, so that
// copying and writing it take long enough for kills to fall inside.
void writeUserSettings(const TempHome& home) {
  const Settings history(std::vector<std::string>(2000, std::string(40, 'h')));
  home.write(".claude.json",
             R"({"numStartups": 3, "theme": "dark", "history": )" + history.dump() + "}", 0600);
  home.write(".cursor/mcp.json", R"({"mcpServers": {"other": {"command": "npx"}}})");
  home.write(".codex/config.toml", "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"npx\"\n");
}

// A connector whose clock starts at `firstSecond` past the usual one and
// moves on a second at every look, so that backups never need numbers.
AgentConnector connectorFrom(const TempHome& home, long long firstSecond) {
  AgentConnector connector = testing::makeConnector(home);
  connector.now = [second = firstSecond]() mutable {
    return testing::fixedNow() + std::chrono::seconds(second++);
  };
  return connector;
}

// Each file's content (nothing while it is absent) after every single
// connect and disconnect of two clean rounds: all the contents a file ever
// has, since each operation writes each of its files once.
std::map<std::string, std::set<std::optional<std::string>>> contentsOfACleanRun() {
  const TempHome home;
  writeUserSettings(home);
  const AgentConnector connector = connectorFrom(home, 0);
  std::map<std::string, std::set<std::optional<std::string>>> contents;
  const auto note = [&] {
    for (const std::string& file : settingsFiles) {
      contents[file].insert(home.exists(file) ? std::optional(home.read(file)) : std::nullopt);
    }
  };
  note();
  for (int round = 0; round < 2; ++round) {
    for (const AgentKind kind : agents) {
      connector.connect(kind, true);
      note();
      connector.disconnect(kind);
      note();
    }
  }
  return contents;
}

// The child: connect and disconnect until killed, starting with the agent
// `first`, and write a byte to `progress` after each of the two. It leaves
// by _exit only, so that nothing of the test's (the home above all) is torn
// down twice.
[[noreturn]] void connectAndDisconnectUntilKilled(const TempHome& home, std::size_t first,
                                                  long long firstSecond, int progress) {
  try {
    const AgentConnector connector = connectorFrom(home, firstSecond);
    for (std::size_t next = first;; ++next) {
      const AgentKind kind = agents[next % agents.size()];
      connector.connect(kind, true);
      if (::write(progress, "c", 1) != 1) ::_exit(1);
      connector.disconnect(kind);
      if (::write(progress, "d", 1) != 1) ::_exit(1);
    }
  } catch (...) {
    ::_exit(1);
  }
}

bool parses(const std::string& file, const std::string& content) {
  if (file.ends_with(".toml")) {
    try {
      return !toml::parse(content).empty();
    } catch (const toml::parse_error&) {
      return false;
    }
  }
  return !Settings::parse(content, nullptr, /*allow_exceptions=*/false).is_discarded();
}

TEST(CrashConsistency, AKilledConnectOrDisconnectLeavesEveryFileWholeAndEveryBackupComplete) {
  constexpr int kills = 100;
  const auto valid = contentsOfACleanRun();
  const TempHome home;
  writeUserSettings(home);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> operationsToWaitFor(0, 2);
  std::uniform_int_distribution<int> delayMicroseconds(0, 5000);
  int operationsFinished = 0;
  std::set<std::string> checkedBackups;
  std::set<std::string> contentsSeen;

  for (int kill = 0; kill < kills; ++kill) {
    const int operations = operationsToWaitFor(random);
    const testing::KilledChild child = testing::killDuringWork(
        [&](int progress) {
          connectAndDisconnectUntilKilled(home, static_cast<std::size_t>(kill),
                                          1'000'000LL * (kill + 1), progress);
        },
        operations, std::chrono::microseconds(delayMicroseconds(random)));
    operationsFinished += operations;
    ASSERT_TRUE(child.progressed && child.killed)
        << "the child stopped by itself, status " << child.status;

    for (const std::string& file : settingsFiles) {
      const std::optional<std::string> content =
          home.exists(file) ? std::optional(home.read(file)) : std::nullopt;
      EXPECT_TRUE(valid.at(file).contains(content)) << "kill " << kill << ": " << file << " holds\n"
                                                    << content.value_or("(nothing)");
      if (content) {
        EXPECT_TRUE(parses(file, *content)) << "kill " << kill << ": " << file;
        contentsSeen.insert(file + "\n" + *content);
      }
      for (const std::string& backup : home.backups(file)) {
        const fs::path relative = fs::path(file).parent_path() / backup;
        if (!checkedBackups.insert(relative.string()).second) continue;
        EXPECT_TRUE(valid.at(file).contains(home.read(relative)))
            << "kill " << kill << ": backup " << relative << " is not a whole earlier content";
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
  // Every finished operation backed up at least one file it wrote.
  EXPECT_GE(checkedBackups.size(), static_cast<std::size_t>(operationsFinished));
  EXPECT_GT(contentsSeen.size(), settingsFiles.size());
}

}  // namespace
}  // namespace orvo
