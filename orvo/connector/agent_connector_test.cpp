/*
 * These tests run the connector's tool search, tool runs and agent detection against a real file
 * system and real child processes. Each test builds a temporary home, fills it with small shell
 * scripts and folders, and checks what the calls make of them. The search and run tests reach PATH
 * through the process environment, which all tests in the process share, so ScopedPath has to put
 * it back. The detection tests use a connector built for the temporary home and add files after it
 * is built, because detect looks at the disk on each call.
 */
#include "orvo/connector/agent_connector.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>

#include "orvo/connector/testing/temp_home.hpp"

namespace orvo {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// Sets PATH for one test (or unsets it, for nothing) and puts it back.
class ScopedPath {
 public:
  // The old value is copied into a string before PATH changes, since the pointer getenv gives may
  // not survive setenv. When PATH was not set, old_ stays empty and the destructor unsets PATH
  // again instead of leaving an empty one.
  explicit ScopedPath(const std::optional<std::string>& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // A copy would restore PATH a second time, at a moment nobody chose.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A tool name nobody has installed in the fixed folders.
const std::string toolName = "orvo-connector-test-tool";

// Both folders hold the tool, so the result shows that the earlier one wins. The "::" between them
// makes an empty piece, which must not stop the search or count as a folder.
TEST(AgentConnectorLocateCLI, SearchesPathInOrderSkippingEmptyPieces) {
  const TempHome home;
  home.write("a/" + toolName, "#!/bin/sh\n", 0755);
  home.write("b/" + toolName, "#!/bin/sh\n", 0755);
  const ScopedPath path(home.path("a").string() + "::" + home.path("b").string());
  EXPECT_EQ(AgentConnector::locateCLI(toolName), home.path("a/" + toolName));
}

TEST(AgentConnectorLocateCLI, PassesOverAFileThatIsNotExecutable) {
  const TempHome home;
  home.write("a/" + toolName, "#!/bin/sh\n", 0644);
  home.write("b/" + toolName, "#!/bin/sh\n", 0755);
  // A folder with the tool's name usually has its execute bits set too, so the permission alone
  // would not rule it out. It stands first in PATH, ahead of the 0644 file and the real tool.
  fs::create_directories(home.path("c/" + toolName));
  const ScopedPath path(home.path("c").string() + ":" + home.path("a").string() + ":" +
                        home.path("b").string());
  EXPECT_EQ(AgentConnector::locateCLI(toolName), home.path("b/" + toolName));
}

TEST(AgentConnectorLocateCLI, AToolFoundNowhereGivesNothing) {
  const TempHome home;
  const ScopedPath path(home.path("empty").string());
  EXPECT_EQ(AgentConnector::locateCLI(toolName), std::nullopt);
  // With PATH unset the search splits an empty text into no folders at all and goes on to the
  // fixed ones. This object is destroyed before `path`, so the two restore PATH in the right
  // order.
  const ScopedPath unset(std::nullopt);
  EXPECT_EQ(AgentConnector::locateCLI(toolName), std::nullopt);
}

TEST(AgentConnectorRun, GivesTheToolsOwnExitStatus) {
  const TempHome home;
  EXPECT_EQ(AgentConnector::run(home.tool("three", "exit 3"), {}), 3);
  EXPECT_EQ(AgentConnector::run(home.tool("zero", "exit 0"), {}), 0);
}

// The first path does not exist and the second is a file without execute permission; both end as
// notStarted, which status turns into -1.
TEST(AgentConnectorRun, AToolThatCannotStartGivesMinusOne) {
  const TempHome home;
  EXPECT_EQ(AgentConnector::run(home.path("bin/missing"), {}), -1);
  EXPECT_EQ(AgentConnector::run(home.write("bin/plain", "#!/bin/sh\n", 0644), {}), -1);
}

TEST(AgentConnectorRun, ASignalledToolGivesTheSignalsNumber) {
  const TempHome home;
  // In the script $$ is the shell's own process number, so the signal ends the very process that
  // was started, not a child of it.
  EXPECT_EQ(AgentConnector::run(home.tool("killed", "kill -KILL $$"), {}), SIGKILL);
}

// How each run ended, one case each, where run gives -1 for two of them. The
// limit is short enough to wait out, long enough for sh to start.
TEST(AgentConnectorRunWithLimit, TellsEveryEndingApart) {
  using namespace std::chrono_literals;
  const TempHome home;
  // "nine" and "killed" carry the same code, as SIGKILL is 9, and differ only in kind. In
  // "sleeper", exec puts sleep in the shell's place, so ending the started process ends the sleep
  // as well.
  const struct {
    fs::path tool;
    ToolRun expected;
  } cases[] = {
      {home.tool("three", "exit 3"), ToolRun::exited(3)},
      {home.tool("nine", "exit 9"), ToolRun::exited(9)},
      {home.tool("killed", "kill -KILL $$"), ToolRun::signalled(SIGKILL)},
      {home.path("bin/missing"), ToolRun::notStarted()},
      {home.write("bin/plain", "#!/bin/sh\n", 0644), ToolRun::notStarted()},
      {home.tool("sleeper", "exec sleep 60"), ToolRun::timedOut()},
  };
  for (const auto& [tool, expected] : cases) {
    const ToolRun ran = AgentConnector::runWithLimit(tool, {}, 2s);
    EXPECT_EQ(ran.kind, expected.kind) << tool;
    EXPECT_EQ(ran.code, expected.code) << tool;
  }
}

TEST(AgentConnectorRun, PassesArgumentsAndTheProcessEnvironment) {
  const TempHome home;
  ::setenv("ORVO_CONNECTOR_TEST_VARIABLE", "from the process", 1);
  // The shell's printf repeats its format for each argument, so three arguments and the variable
  // give four pieces, each closed by "|". Because "$@" is quoted, "a b" arrives as one piece;
  // split in two it would read "a|b|".
  const fs::path tool = home.tool(
      "t", "printf '%s|' \"$@\" \"$ORVO_CONNECTOR_TEST_VARIABLE\" > " + home.path("out").string());
  // The run is asserted, not just expected, because the next line reads a file that only a
  // successful run leaves behind.
  ASSERT_EQ(AgentConnector::run(tool, {"mcp", "add", "a b"}), 0);
  EXPECT_EQ(home.read("out"), "mcp|add|a b|from the process|");
  ::unsetenv("ORVO_CONNECTOR_TEST_VARIABLE");
}

TEST(AgentConnectorRun, PathStartsWithTheToolsFolder) {
  const TempHome home;
  const fs::path tool = home.tool("t", "printf '%s' \"$PATH\" > " + home.path("out").string());
  {
    // The inner block ends this PATH before the loop below sets its own.
    const ScopedPath path("/own/bin:/other");
    ASSERT_EQ(AgentConnector::run(tool, {}), 0);
    EXPECT_EQ(home.read("out"),
              home.path("bin").string() + ":/opt/homebrew/bin:/usr/local/bin:" + "/own/bin:/other");
  }
  // An unset PATH and an empty one must both lead to the fallback folders; joining an empty PATH
  // as it is would leave a trailing ":".
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ScopedPath path(none);
    ASSERT_EQ(AgentConnector::run(tool, {}), 0);
    EXPECT_EQ(home.read("out"),
              home.path("bin").string() + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  }
}

TEST(AgentConnectorDetect, NothingInstalledGivesNothing) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  for (const AgentKind kind : AgentKind::allCases()) {
    EXPECT_EQ(connector.detect(kind), std::nullopt) << kind.id();
  }
}

// Cursor has both an app and a tool here, and detect looks through the application folders before
// it tries tools. Nothing belonging to VS Code is there, so it stays undetected.
TEST(AgentConnectorDetect, AnAppBundleGivesAppBeforeAnyTool) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  fs::create_directories(home.path("Applications/Cursor.app"));
  home.tool("cursor-agent", "exit 0");
  home.write("Applications/Claude.app", "");  // a file counts as well as a folder
  EXPECT_EQ(connector.detect(AgentKind::cursor), "app");
  EXPECT_EQ(connector.detect(AgentKind::claudeDesktop), "app");
  EXPECT_EQ(connector.detect(AgentKind::vscode), std::nullopt);
}

// VS Code is found here under its Insiders name alone, so detect has to go through the whole list
// of bundle names in each folder.
TEST(AgentConnectorDetect, EveryAppNameOfTheAgentIsTried) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  fs::create_directories(home.path("Applications/Visual Studio Code - Insiders.app"));
  fs::create_directories(home.path("Applications/Codex.app"));
  EXPECT_EQ(connector.detect(AgentKind::vscode), "app");
  EXPECT_EQ(connector.detect(AgentKind::codex), "app");
}

// Cursor.app is on disk, but with no folders to look in the app check has nothing to go through.
// AgentPaths::linux sets up the same empty list.
TEST(AgentConnectorDetect, WithoutApplicationFoldersNothingIsAnApp) {
  const TempHome home;
  AgentConnector connector = testing::makeConnector(home);
  connector.paths.applicationFolders.clear();
  fs::create_directories(home.path("Applications/Cursor.app"));
  EXPECT_EQ(connector.detect(AgentKind::cursor), std::nullopt);
}

TEST(AgentConnectorDetect, AFoundToolGivesCommandLineTool) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  home.tool("copilot", "exit 0");
  home.tool("claude", "exit 0");
  EXPECT_EQ(connector.detect(AgentKind::vscode), "command-line tool");
  EXPECT_EQ(connector.detect(AgentKind::claudeCode), "command-line tool");
}

// The extension is checked after the tools, so adding the codex tool changes the answer although
// the extension folder is still there. An extension of Codex does not count as VS Code being
// installed.
TEST(AgentConnectorDetect, CodexAsAVSCodeExtensionOnlyWithoutAppOrTool) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  fs::create_directories(home.path(".vscode/extensions/openai.chatgpt-1.2.3"));
  EXPECT_EQ(connector.detect(AgentKind::codex), "VS Code extension");
  EXPECT_EQ(connector.detect(AgentKind::vscode), std::nullopt);
  home.tool("codex", "exit 0");
  EXPECT_EQ(connector.detect(AgentKind::codex), "command-line tool");
}

TEST(AgentConnectorDetect, OtherExtensionsAreNotCodex) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  // This name lacks the hyphen and version that follow in an installed extension's folder, so a
  // prefix cut to the bare name would wrongly match it.
  fs::create_directories(home.path(".vscode/extensions/openai.chatgpt"));
  fs::create_directories(home.path(".vscode/extensions/ms-python.python-1"));
  EXPECT_EQ(connector.detect(AgentKind::codex), std::nullopt);
}

TEST(AgentConnectorDetect, ClaudeCodesJSONFileAloneGivesCommandLineTool) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  home.write(".claude.json", "{}");
  EXPECT_EQ(connector.detect(AgentKind::claudeCode), "command-line tool");
  // The variable is present though empty, and serverFile asks only whether it is present. It
  // therefore looks in Claude Code's folder instead of directly in the home, and the .claude.json
  // written above is no longer the file it checks.
  EXPECT_EQ(testing::makeConnector(home, {{"CLAUDE_CONFIG_DIR", ""}}).detect(AgentKind::claudeCode),
            std::nullopt);
}

// The tool exists, so the empty result comes from the missing findCLI, which findTool treats as
// nothing found instead of calling it.
TEST(AgentConnectorDetect, UnsetOperationsCountAsFindingNothing) {
  const TempHome home;
  AgentConnector connector = testing::makeConnector(home);
  connector.findCLI = nullptr;
  home.tool("claude", "exit 0");
  EXPECT_EQ(connector.detect(AgentKind::claudeCode), std::nullopt);
}

}  // namespace
}  // namespace orvo
