/*
 * Checks how AgentPaths turns a home folder, an environment map and a layout into folders and
 * settings files. Each test builds its own objects from literal values and compares the derived
 * paths, creating no files. The cases go from single variables, through the file lists of the
 * agents, to application folders and the Linux layout. Only the tilde test depends on the machine,
 * since it asks the platform for the real home.
 */
#include "orvo/connector/agent_paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "orvo/platform/os/user.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Shared by the tests as the injected home; expected paths are built from it, so a result taken
// from the real home would not match.
const fs::path home = "/home/me";

TEST(AgentPathsConfigFolder, TildeExpandsToTheRealHomeNotTheGivenOne) {
  const AgentPaths paths(home, {{"CLAUDE_CONFIG_DIR", "~/cc"}});
  // "~/cc" must not become /home/me/cc: the tilde stands for the running user's home, as a shell
  // would expand it.
  EXPECT_EQ(paths.claudeFolder(), platform::os::homeFolder() / "cc");
  EXPECT_EQ(paths.claudeJSONFile(), platform::os::homeFolder() / "cc" / ".claude.json");
}

TEST(AgentPathsConfigFolder, EmptyVariablesCountAsUnset) {
  const AgentPaths paths(home,
                         {{"CLAUDE_CONFIG_DIR", ""}, {"CODEX_HOME", ""}, {"COPILOT_HOME", ""}});
  EXPECT_EQ(paths.claudeFolder(), home / ".claude");
  EXPECT_EQ(paths.codexFolder(), home / ".codex");
  EXPECT_EQ(paths.copilotFolder(), home / ".copilot");
}

TEST(AgentPathsConfigFolder, SetVariablesNameTheFolders) {
  const AgentPaths paths(home, {{"CLAUDE_CONFIG_DIR", "/c"},
                                {"CODEX_HOME", "/x/codex"},
                                {"COPILOT_HOME", "/y"},
                                {"CURSOR_HOME", "/ignored"}});
  EXPECT_EQ(paths.claudeFolder(), "/c");
  EXPECT_EQ(paths.codexFolder(), "/x/codex");
  EXPECT_EQ(paths.copilotFolder(), "/y");
  // CURSOR_HOME is set above only to show that it has no effect.
  EXPECT_EQ(paths.cursorFolder(), home / ".cursor");
  EXPECT_EQ(paths.configFolder("OTHER", "fallback"), home / "fallback");
}

// Presence of the key decides, not its value: missing gives /home/me/.claude.json, empty gives
// /home/me/.claude/.claude.json, and "/c" gives /c/.claude.json.
TEST(AgentPathsClaudeJSONFile, DependsOnWhetherTheKeyIsThereAtAll) {
  EXPECT_EQ(AgentPaths(home, {}).claudeJSONFile(), home / ".claude.json");
  EXPECT_EQ(AgentPaths(home, {{"CLAUDE_CONFIG_DIR", ""}}).claudeJSONFile(),
            home / ".claude" / ".claude.json");
  EXPECT_EQ(AgentPaths(home, {{"CLAUDE_CONFIG_DIR", "/c"}}).claudeJSONFile(), "/c/.claude.json");
}

TEST(AgentPathsFiles, GivesTheSettingsFilesOfEveryAgentInOrder) {
  const AgentPaths paths(home, {});
  // Comparing whole vectors pins both order and count, so Claude Desktop's single entry also
  // proves that no hooks file is listed for it.
  const std::pair<AgentKind, std::vector<fs::path>> cases[] = {
      {AgentKind::claudeCode, {home / ".claude.json", home / ".claude/settings.json"}},
      {AgentKind::cursor, {home / ".cursor/mcp.json", home / ".cursor/hooks.json"}},
      {AgentKind::codex, {home / ".codex/config.toml", home / ".codex/hooks.json"}},
      {AgentKind::claudeDesktop,
       {home / "Library/Application Support/Claude/claude_desktop_config.json"}},
      {AgentKind::vscode, {home / ".copilot/mcp-config.json", home / ".copilot/hooks/orvo.json"}},
  };
  for (const auto& [kind, files] : cases) EXPECT_EQ(paths.files(kind), files) << kind.id();
}

TEST(AgentPathsFiles, TheNamedFilesAreTheListsFirstAndSecond) {
  const std::map<std::string, std::string> environments[] = {
      {}, {{"CLAUDE_CONFIG_DIR", ""}}, {{"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_HOME", "/x"}}};
  for (const auto& environment : environments) {
    const AgentPaths paths(home, environment);
    for (const AgentKind kind : AgentKind::allCases()) {
      const std::vector<fs::path> files = paths.files(kind);
      // ASSERT rather than EXPECT, because it leaves the test here; front() on an empty vector is
      // undefined behaviour.
      ASSERT_FALSE(files.empty()) << kind.id();
      EXPECT_EQ(paths.serverFile(kind), files.front()) << kind.id();
      EXPECT_EQ(paths.hooksFile(kind),
                files.size() > 1 ? std::optional<fs::path>(files[1]) : std::nullopt)
          << kind.id();
    }
  }
  // The loop only proves that hooksFile and files agree with each other; this pins the missing
  // hooks file itself.
  EXPECT_EQ(AgentPaths(home, {}).hooksFile(AgentKind::claudeDesktop), std::nullopt);
}

// Cursor's and Claude Desktop's folders have no variable, so a variable of
// the empty name, which an environment map can hold, does not move them.
TEST(AgentPathsFolder, AFolderWithoutVariableIgnoresAnEmptyName) {
  const AgentPaths paths(home, {{"", "/elsewhere"}});
  EXPECT_EQ(paths.cursorFolder(), home / ".cursor");
  EXPECT_EQ(paths.serverFile(AgentKind::claudeDesktop),
            home / "Library/Application Support/Claude/claude_desktop_config.json");
}

TEST(AgentPathsApplicationFolders, DefaultIsApplicationsThenTheHomesOwn) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(AgentPaths(home, {}).applicationFolders,
            (std::vector<fs::path>{"/Applications", home / "Applications"}));
  EXPECT_EQ(AgentPaths(home, {}, std::nullopt).applicationFolders.size(), 2u);
}

TEST(AgentPathsApplicationFolders, AGivenListIsKeptEvenWhenEmpty) {
  // An optional holding an empty vector is not nullopt, so the two default folders must not be
  // filled in.
  EXPECT_TRUE(AgentPaths(home, {}, std::vector<fs::path>{}).applicationFolders.empty());
  EXPECT_EQ(AgentPaths(home, {}, std::vector<fs::path>{"/x"}).applicationFolders,
            std::vector<fs::path>{"/x"});
}

TEST(AgentPathsLinux, ClaudeDesktopFollowsXdgConfigHomeAndTheOthersStayPut) {
  // An empty XDG_CONFIG_HOME gives the same file as a missing one, under /home/me/.config.
  const std::pair<std::map<std::string, std::string>, fs::path> desktop[] = {
      {{}, home / ".config/Claude/claude_desktop_config.json"},
      {{{"XDG_CONFIG_HOME", ""}}, home / ".config/Claude/claude_desktop_config.json"},
      {{{"XDG_CONFIG_HOME", "/x"}}, "/x/Claude/claude_desktop_config.json"},
  };
  for (const auto& [environment, file] : desktop) {
    EXPECT_EQ(AgentPaths::linux(home, environment).serverFile(AgentKind::claudeDesktop), file);
  }
  // The agents that keep dot-folders keep them on Linux too, variables and all.
  const auto linux = AgentPaths::linux(home, {{"CODEX_HOME", "/c"}, {"XDG_CONFIG_HOME", "/x"}});
  // Same environment under both layouts, so any difference in the files could come only from the
  // layout.
  const auto macOS = AgentPaths(home, {{"CODEX_HOME", "/c"}, {"XDG_CONFIG_HOME", "/x"}});
  for (const AgentKind kind : AgentKind::allCases()) {
    // Skipped because its folder does depend on the layout: /x/Claude on Linux,
    // Library/Application Support/Claude under the home on macOS.
    if (kind == AgentKind::claudeDesktop) continue;
    EXPECT_EQ(linux.files(kind), macOS.files(kind)) << kind.id();
  }
  EXPECT_TRUE(linux.applicationFolders.empty());
}

}  // namespace
}  // namespace orvo
