// Tests of status, connect and disconnect on a temporary home, for every
// agent. The agents' own tools are faked by this test program itself: run
// with --fake-agent-tool it edits Claude Code's JSON file or Codex's TOML file
// the way "claude mcp add/remove" and "codex mcp add/remove" do, so that the
// connector's reliance on the tools is tested against real processes.
#include "orvo/connector/connect.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/codex_toml.hpp"
#include "orvo/connector/hooks.hpp"
#include "orvo/connector/testing/codex_documents.hpp"
#include "orvo/connector/testing/temp_home.hpp"
#include "orvo/secrettext/shell_quoting.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// --- The fake tools ---

// Claude Code's tool: "mcp remove --scope user orvo" and
// "mcp add --scope user orvo -- PATH mcp", on the JSON file `file`.
int fakeClaude(const fs::path& file, const std::vector<std::string>& words) {
  // A missing file starts as an empty object, so the first add creates it. Text that does not
  // parse throws, and runFakeTool turns that into an exit code.
  Settings settings = Settings::object();
  if (fs::exists(file)) {
    std::ifstream in(file);
    settings = Settings::parse(in);
  }
  // The words start after the program's name: "mcp", "remove", "--scope", "user", "orvo". That
  // makes five, with the server's name at index 4. Removing a server that is not there returns 1,
  // which the connector must tolerate on a first connect.
  if (words.size() == 5 && words[1] == "remove") {
    if (!settings.contains("mcpServers") || !settings["mcpServers"].contains(words[4])) return 1;
    settings["mcpServers"].erase(words[4]);
  } else if (words.size() == 8 && words[1] == "add" && words[5] == "--") {
    // An add has eight words: the name is at index 4, "--" at 5, the helper's path at 6 and its
    // argument "mcp" at 7. Assigning replaces an entry of the same name whole.
    settings["mcpServers"][words[4]] = {{"type", "stdio"},
                                        {"command", words[6]},
                                        {"args", Settings::array({words[7]})},
                                        {"env", Settings::object()}};
  } else {
    return 2;
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the process exits and the connector reads the file back.
  std::ofstream(file, std::ios::trunc) << settings.dump(2);
  return 0;
}

// Codex's tool: "mcp remove orvo" and "mcp add orvo -- PATH mcp", on the
// TOML file `file`, rewritten whole by a TOML library as Codex does.
int fakeCodex(const fs::path& file, const std::vector<std::string>& words) {
  toml::table config = fs::exists(file) ? toml::parse_file(file.string()) : toml::table{};
  if (words.size() == 3 && words[1] == "remove") {
    // as_table gives null both when the key is missing and when it holds something else, so either
    // case ends as a failed removal without a write.
    toml::table* servers = config["mcp_servers"].as_table();
    if (servers == nullptr || servers->erase(words[2]) == 0) return 1;
  } else if (words.size() == 6 && words[1] == "add" && words[3] == "--") {
    if (!config.contains("mcp_servers")) config.insert("mcp_servers", toml::table{});
    toml::table* servers = config["mcp_servers"].as_table();
    servers->insert_or_assign(words[2],
                              toml::table{{"command", words[4]}, {"args", toml::array{words[5]}}});
  } else {
    return 2;
  }
  // On a fresh home the agent's folder does not exist yet, and opening the stream would fail
  // without it.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << config << "\n";
  return 0;
}

// argv: program --fake-agent-tool claude|codex FILE WORDS...
int runFakeTool(int argc, char** argv) {
  // main has checked that there are at least four arguments, so indexes 2 and 3 exist. With
  // exactly four, the list of words is empty and either fake returns 2.
  const std::string tool = argv[2];
  const fs::path file = argv[3];
  const std::vector<std::string> words(argv + 4, argv + argc);
  try {
    // An exception must not leave this function, or the fake would abort instead of failing like
    // an ordinary tool. The codes stay distinct: 1 for nothing to remove, 2 for words not
    // understood, 3 for an exception.
    return tool == "claude" ? fakeClaude(file, words) : fakeCodex(file, words);
  } catch (const std::exception&) {
    return 3;
  }
}

std::string quoted(const std::string& word) {
  // join works on a sequence of words, so a single word is wrapped in an array of one.
  const std::string words[] = {word};
  return ShellQuoting::join(words);
}

// --- The test home ---

class ConnectTest : public ::testing::Test {
 protected:
  // A "claude" or "codex" in the home's bin folder that logs its arguments
  // and then does what the real tool does to `file`.
  void workingTool(const std::string& name, const fs::path& file) {
    // The link /proc/self/exe is resolved here, in the test process; inside the script it would
    // name the shell. "$*" joins the arguments into one log line, while "$@" passes them on as
    // separate words, so a helper path with a space would reach the fake whole. exec makes the
    // fake's exit code the tool's.
    home_.tool(name, "echo \"$*\" >> " + quoted(log().string()) + "\nexec " +
                         quoted(fs::read_symlink("/proc/self/exe").string()) +
                         " --fake-agent-tool " + name + " " + quoted(file.string()) + " \"$@\"");
  }

  // A tool that logs its arguments and fails without changing anything.
  void failingTool(const std::string& name) {
    // The log line is written before the failure, so a test can tell a tool that was called and
    // failed from one that was never called.
    home_.tool(name, "echo \"$*\" >> " + quoted(log().string()) + "\nexit 1");
  }

  fs::path log() const { return home_.path("tool.log"); }
  std::string toolCalls() const { return home_.read("tool.log"); }

  // Every file but the backups and the tools.
  std::map<std::string, std::string> settingsFiles() const {
    // The keys are paths relative to the home, which is why the tools are recognised by the prefix
    // "bin/". What remains can be compared between two moments without the traces of backups or
    // tool runs.
    std::map<std::string, std::string> files = home_.snapshot();
    std::erase_if(files, [](const auto& entry) {
      return entry.first.find(".orvo-backup-") != std::string::npos ||
             entry.first.starts_with("bin/") || entry.first == "tool.log";
    });
    return files;
  }

  std::size_t backupCount() const {
    std::size_t count = 0;
    for (const auto& [path, content] : home_.snapshot()) {
      if (path.find(".orvo-backup-") != std::string::npos) ++count;
    }
    return count;
  }

  TempHome home_;
  // The connector's running check sees this flag through the shared pointer, so a test can "open"
  // the app after the connector has been built. It and home_ must be declared before connector_,
  // whose initializer uses them both.
  std::shared_ptr<bool> claudeDesktopRuns_ = std::make_shared<bool>(false);
  AgentConnector connector_ = testing::makeConnector(home_, {}, claudeDesktopRuns_);
};

const std::vector<AgentKind> agentsWithHooks = {AgentKind::claudeCode, AgentKind::cursor,
                                                AgentKind::codex, AgentKind::vscode};

// --- status ---

TEST_F(ConnectTest, StatusOfAnEmptyHome) {
  for (const AgentKind kind : AgentKind::allCases()) {
    const AgentStatus status = connector_.status(kind);
    EXPECT_EQ(status.kind, kind);
    EXPECT_FALSE(status.installed()) << kind.id();
    EXPECT_FALSE(status.connected()) << kind.id();
    EXPECT_EQ(status.mcp, EntryState::absent()) << kind.id();
    if (kind == AgentKind::claudeDesktop) {
      // No value means that the agent has no hooks at all, whereas absent means that it could have
      // them and Orvo's are not there.
      EXPECT_EQ(status.hooks, std::nullopt);
    } else {
      EXPECT_EQ(status.hooks, EntryState::absent()) << kind.id();
    }
  }
}

TEST_F(ConnectTest, StatusTellsAnotherCopysEntryFromABrokenOne) {
  home_.write(".cursor/mcp.json",
              R"({"mcpServers": {"orvo": {"command": "/Other.app/Contents/Helpers/orvo"}}})");
  EXPECT_EQ(connector_.status(AgentKind::cursor).mcp,
            EntryState::otherCopy("/Other.app/Contents/Helpers/orvo"));
  // The three files below fail at different depths: a command that is not text, an entry that is
  // not an object, and a file that is not JSON. None of them names a program to start, so they all
  // read as absent and not as another copy.
  home_.write(".cursor/mcp.json", R"({"mcpServers": {"orvo": {"command": 5}}})");
  EXPECT_EQ(connector_.serverState(AgentKind::cursor), EntryState::absent());
  home_.write(".cursor/mcp.json", R"({"mcpServers": {"orvo": "x"}})");
  EXPECT_EQ(connector_.serverState(AgentKind::cursor), EntryState::absent());
  home_.write(".cursor/mcp.json", "not json");
  EXPECT_EQ(connector_.serverState(AgentKind::cursor), EntryState::absent());
}

TEST_F(ConnectTest, CodexServerStateComesFromItsTOML) {
  home_.write(".codex/config.toml",
              "[mcp_servers.orvo]\ncommand = '" + testing::helperPath + "'\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::ours());
  home_.write(".codex/config.toml", "[mcp_servers.orvo]\ncommand = \"/Old/orvo\"\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::otherCopy("/Old/orvo"));
  // The byte 0xFF never occurs in UTF-8, so the whole file is taken as empty although Orvo's table
  // can be seen in it.
  home_.write(".codex/config.toml", "[mcp_servers.orvo]\ncommand = \"/A\xff\"\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::absent());
}

TEST_F(ConnectTest, StatusSeesTheAgentAndOrvo) {
  // This folder is what makes detect report "app"; connecting alone would not make the agent count
  // as installed.
  fs::create_directories(home_.path("Applications/Claude.app"));
  connector_.connect(AgentKind::claudeDesktop, true);
  const AgentStatus status = connector_.status(AgentKind::claudeDesktop);
  EXPECT_EQ(status,
            (AgentStatus{AgentKind::claudeDesktop, "app", EntryState::ours(), std::nullopt}));
  EXPECT_TRUE(status.installed());
  EXPECT_TRUE(status.connected());
}

// --- connect and disconnect, every agent, no tools ---

TEST_F(ConnectTest, ConnectWithMaskingPutsInTheServerAndTheHooks) {
  // The agents share one home, so the checks after the loop also show that connecting a later
  // agent did not undo an earlier one.
  for (const AgentKind kind : AgentKind::allCases()) {
    connector_.connect(kind, true);
    const AgentStatus status = connector_.status(kind);
    EXPECT_EQ(status.mcp, EntryState::ours()) << kind.id();
    if (kind != AgentKind::claudeDesktop) {
      EXPECT_EQ(status.hooks, EntryState::ours()) << kind.id();
    }
  }
  EXPECT_EQ(home_.readJSON(".claude.json")["mcpServers"]["orvo"],
            connector_.serverEntry(AgentKind::claudeCode));
  EXPECT_EQ(home_.readJSON(".claude/settings.json")["hooks"].size(), 3u);
  EXPECT_EQ(tomlServerCommand(home_.read(".codex/config.toml")), testing::helperPath);
  EXPECT_EQ(home_.readJSON(".copilot/hooks/orvo.json")["version"], 1);
}

TEST_F(ConnectTest, ConnectWithoutMaskingTakesEarlierHooksOut) {
  for (const AgentKind kind : agentsWithHooks) {
    connector_.connect(kind, true);
    // The second connect runs on the same home and has hooks to take out. Without masking, connect
    // means "no hooks", not "leave the hooks as they are".
    connector_.connect(kind, false);
    const AgentStatus status = connector_.status(kind);
    EXPECT_EQ(status.mcp, EntryState::ours()) << kind.id();
    EXPECT_EQ(status.hooks, EntryState::absent()) << kind.id();
  }
  // This hooks file is deleted and not left behind empty, unlike Codex's hooks.json, which stays
  // as an empty object.
  EXPECT_FALSE(home_.exists(".copilot/hooks/orvo.json"));
}

TEST_F(ConnectTest, ConnectWithoutMaskingOnAFreshHomeWritesNoHooksFile) {
  for (const AgentKind kind : agentsWithHooks) connector_.connect(kind, false);
  // Four agents with one server file each make four files; a hooks file would be a fifth. There
  // are no backups because nothing existed before the first write.
  EXPECT_EQ(settingsFiles().size(), 4u);
  EXPECT_FALSE(home_.exists(".claude/settings.json"));
  EXPECT_FALSE(home_.exists(".codex/hooks.json"));
  EXPECT_EQ(backupCount(), 0u);
}

TEST_F(ConnectTest, DisconnectTakesOrvoOutOfEveryAgent) {
  for (const AgentKind kind : AgentKind::allCases()) {
    connector_.connect(kind, true);
    connector_.disconnect(kind);
    const AgentStatus status = connector_.status(kind);
    EXPECT_EQ(status.mcp, EntryState::absent()) << kind.id();
    if (kind != AgentKind::claudeDesktop) {
      EXPECT_EQ(status.hooks, EntryState::absent()) << kind.id();
    }
  }
  // The emptied "mcpServers" object stays in the JSON file. Codex's file, which connect created,
  // stays too but with no text in it.
  EXPECT_EQ(home_.readJSON(".cursor/mcp.json"), Settings::parse(R"({"mcpServers": {}})"));
  EXPECT_EQ(home_.read(".codex/config.toml"), "");
}

TEST_F(ConnectTest, ConnectingTwiceIsConnectingOncePlusOneBackupOfEachFile) {
  for (const AgentKind kind : AgentKind::allCases()) {
    connector_.connect(kind, true);
  }
  // The first round creates the files, so there is nothing to back up. The second round rewrites
  // them with the same content and backs up the earlier text, which gives as many backups as
  // files.
  const auto once = settingsFiles();
  EXPECT_EQ(backupCount(), 0u);
  for (const AgentKind kind : AgentKind::allCases()) {
    connector_.connect(kind, true);
  }
  EXPECT_EQ(settingsFiles(), once);
  EXPECT_EQ(backupCount(), once.size());
  for (const auto& [path, content] : once) {
    // The total above could also come from two backups of one file and none of another, so the
    // files are counted singly as well.
    EXPECT_EQ(home_.backups(path).size(), 1u) << path;
  }
}

TEST_F(ConnectTest, DisconnectWithNothingOfOrvosWritesNothing) {
  home_.write(".claude.json", R"({"mcpServers": {"other": {"command": "x"}}})");
  home_.write(".claude/settings.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "y"}]}]}})");
  home_.write(".cursor/mcp.json", "{}");
  home_.write(".cursor/hooks.json", R"({"version": 1, "hooks": {}})");
  home_.write(".codex/config.toml", "model = \"x\"\n");
  home_.write(".codex/hooks.json", "{}");
  home_.write("Library/Application Support/Claude/claude_desktop_config.json", "{\"a\": 1}");
  home_.write(".copilot/mcp-config.json", "{}");
  // The snapshot holds paths and contents, so equality rules out changed text as well as new
  // files. The files hold other servers, other hooks or empty objects, and an edit that merely
  // reformatted them would show.
  const auto before = home_.snapshot();
  for (const AgentKind kind : AgentKind::allCases()) connector_.disconnect(kind);
  EXPECT_EQ(home_.snapshot(), before);
  EXPECT_EQ(backupCount(), 0u);
}

TEST_F(ConnectTest, DisconnectWithOnlyTheHooksChangesOnlyTheHooksFile) {
  // Installing the hooks directly leaves the server file without an entry of Orvo's. disconnect
  // must pass over the server step and still reach the hooks, so the two steps cannot share one
  // early return.
  connector_.installHooks(AgentKind::cursor);
  home_.write(".cursor/mcp.json", R"({"mcpServers": {"other": {}}})");
  const std::string mcp = home_.read(".cursor/mcp.json");
  connector_.disconnect(AgentKind::cursor);
  EXPECT_EQ(home_.read(".cursor/mcp.json"), mcp);
  EXPECT_TRUE(home_.backups(".cursor/mcp.json").empty());
  EXPECT_EQ(home_.backups(".cursor/hooks.json").size(), 1u);
  EXPECT_EQ(connector_.hooksState(AgentKind::cursor), EntryState::absent());
}

TEST_F(ConnectTest, DisconnectTakesOutAnotherCopysEntryToo) {
  home_.write(".cursor/mcp.json",
              R"({"mcpServers": {"orvo": {"command": "/Other.app/Contents/Helpers/orvo"}}})");
  home_.write(".codex/config.toml", "a = 1\n\n[mcp_servers.orvo]\ncommand = \"/Other/orvo\"\n");
  connector_.disconnect(AgentKind::cursor);
  connector_.disconnect(AgentKind::codex);
  EXPECT_EQ(home_.readJSON(".cursor/mcp.json"), Settings::parse(R"({"mcpServers": {}})"));
  // The blank line before the table goes with it: "a = 1", an empty line and the table become just
  // "a = 1" and its line end.
  EXPECT_EQ(home_.read(".codex/config.toml"), "a = 1\n");
}

TEST_F(ConnectTest, OtherMembersOfEveryFileSurviveConnectAndDisconnect) {
  const std::string userJSON =
      R"({"numStartups": 12, "ratio": 0.1, "big": 1e300, "name": "J\u00f6rg \u2603",
          "url": "https://example.com/a/b", "list": [1, 2.5, null, true],
          "mcpServers": {"other": {"command": "npx", "args": ["-y", "x"]}},
          "nested": {"deep": {"n": -7}}})";
  const std::vector<std::string> jsonFiles = {
      ".claude.json",       "Library/Application Support/Claude/claude_desktop_config.json",
      ".cursor/mcp.json",   ".copilot/mcp-config.json",
      ".cursor/hooks.json", ".claude/settings.json",
      ".codex/hooks.json"};
  for (const std::string& file : jsonFiles) home_.write(file, userJSON);
  const std::string userTOML =
      "# my settings\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"npx\"\n\n"
      "[profiles.x]\nmodel = \"gpt-5\"  # fast\n";
  home_.write(".codex/config.toml", userTOML);

  for (const AgentKind kind : AgentKind::allCases()) {
    connector_.connect(kind, true);
    connector_.disconnect(kind);
  }
  const Settings original = Settings::parse(userJSON);
  for (const std::string& file : jsonFiles) {
    const Settings result = home_.readJSON(file);
    for (const auto& [key, value] : original.items()) {
      // Orvo's entry comes and goes inside this member, so it may differ as a whole; the user's
      // own server in it is compared after the loop.
      if (key == "mcpServers") continue;
      EXPECT_EQ(result[key], value) << file << " " << key;
      // A whole number and a fraction of the same value can compare equal, as 12 and 12.0 do, so
      // the type is checked to catch a number that changed its kind.
      EXPECT_EQ(result[key].type(), value.type()) << file << " " << key;
    }
    EXPECT_EQ(result["mcpServers"]["other"], original["mcpServers"]["other"]) << file;
  }
  EXPECT_EQ(toml::parse(home_.read(".codex/config.toml")), toml::parse(userTOML));
  // Equal parsed tables would not notice a lost comment or a changed order. The original text must
  // therefore still stand at the start of the file, byte for byte.
  EXPECT_TRUE(home_.read(".codex/config.toml").starts_with(userTOML));
}

// --- Claude Desktop ---

TEST_F(ConnectTest, ClaudeDesktopMustQuitFirst) {
  *claudeDesktopRuns_ = true;
  for (const bool connecting : {true, false}) {
    try {
      if (connecting) {
        connector_.connect(AgentKind::claudeDesktop, true);
      } else {
        connector_.disconnect(AgentKind::claudeDesktop);
      }
      ADD_FAILURE() << "no error";
    } catch (const ConnectError& error) {
      EXPECT_EQ(error, ConnectError::quitFirst("Claude Desktop"));
      EXPECT_EQ(error.errorDescription(),
                "Quit Claude Desktop first: it rewrites its settings while it's open.");
    }
  }
  // The refusal comes before the first step of either call, so the home holds no file, not even a
  // backup.
  EXPECT_TRUE(home_.snapshot().empty());
}

TEST_F(ConnectTest, WithoutARunningCheckClaudeDesktopCountsAsRunning) {
  // With no way to ask, the connector assumes that the app is open and refuses, because an edit
  // made under a running app could be overwritten.
  connector_.isRunning = nullptr;
  EXPECT_THROW(connector_.connect(AgentKind::claudeDesktop, false), ConnectError);
  EXPECT_TRUE(home_.snapshot().empty());
}

TEST_F(ConnectTest, ClaudeDesktopConnectWritesOnlyItsConfig) {
  connector_.connect(AgentKind::claudeDesktop, true);
  EXPECT_EQ(settingsFiles().size(), 1u);
  EXPECT_EQ(
      home_.readJSON("Library/Application Support/Claude/claude_desktop_config.json"),
      Settings({{"mcpServers", {{"orvo", connector_.serverEntry(AgentKind::claudeDesktop)}}}}));
}

// --- Claude Code and its tool ---

TEST_F(ConnectTest, ClaudeCodeWithAWorkingToolLeavesItsJSONToTheTool) {
  workingTool("claude", home_.path(".claude.json"));
  home_.write(".claude.json", R"({"projects": {"/p": {"allowedTools": []}}})");
  connector_.connect(AgentKind::claudeCode, true);
  // The log fixes both the order, removal before add, and the place of the scope words before the
  // server's name.
  EXPECT_EQ(toolCalls(), "mcp remove --scope user orvo\nmcp add --scope user orvo -- " +
                             testing::helperPath + " mcp\n");
  // The file existed before the connect, so a write by the connector would have left a backup. Its
  // absence shows that the tool made the change.
  EXPECT_TRUE(home_.backups(".claude.json").empty()) << "the connector wrote .claude.json itself";
  EXPECT_EQ(home_.readJSON(".claude.json")["projects"],
            Settings::parse(R"({"/p": {"allowedTools": []}})"));
  EXPECT_EQ(connector_.status(AgentKind::claudeCode),
            (AgentStatus{AgentKind::claudeCode, "command-line tool", EntryState::ours(),
                         EntryState::ours()}));
  EXPECT_EQ(home_.readJSON(".claude/settings.json")["hooks"].size(), 3u);
}

TEST_F(ConnectTest, ClaudeCodeDisconnectThroughTheTool) {
  workingTool("claude", home_.path(".claude.json"));
  connector_.connect(AgentKind::claudeCode, true);
  connector_.disconnect(AgentKind::claudeCode);
  // The log already holds the two lines of the connect, so just its end is compared.
  EXPECT_TRUE(toolCalls().ends_with("mcp remove --scope user orvo\n"));
  EXPECT_TRUE(home_.backups(".claude.json").empty());
  EXPECT_EQ(connector_.serverState(AgentKind::claudeCode), EntryState::absent());
  EXPECT_EQ(connector_.hooksState(AgentKind::claudeCode), EntryState::absent());
}

TEST_F(ConnectTest, ClaudeCodeWithAFailingToolFallsBackToTheFile) {
  failingTool("claude");
  home_.write(".claude.json", R"({"theme": "dark"})", 0600);
  connector_.connect(AgentKind::claudeCode, false);
  // The failed removal did not keep the connector from trying the add. After both calls the entry
  // was still missing, and that led to the edit of the file.
  EXPECT_EQ(toolCalls(), "mcp remove --scope user orvo\nmcp add --scope user orvo -- " +
                             testing::helperPath + " mcp\n");
  EXPECT_EQ(home_.readJSON(".claude.json"),
            Settings({{"theme", "dark"},
                      {"mcpServers", {{"orvo", connector_.serverEntry(AgentKind::claudeCode)}}}}));
  EXPECT_EQ(home_.backups(".claude.json").size(), 1u);
  EXPECT_FALSE(home_.exists(".claude/settings.json"));

  connector_.disconnect(AgentKind::claudeCode);
  // The tool fails here again and leaves the entry in place, so the connector removes it from the
  // file itself.
  EXPECT_EQ(home_.readJSON(".claude.json"),
            Settings::parse(R"({"theme": "dark", "mcpServers": {}})"));
}

TEST_F(ConnectTest, ClaudeCodeLosingTheEntryRightAfterTheWriteDidNotStick) {
  // Claude Code rewrites .claude.json while it runs. Here the file is a link,
  // and the clock (read for the backup, just before the write) points the
  // link at Claude Code's own copy, which has no entry of Orvo's.
  home_.write("written.json", "{}");
  home_.write("rewritten.json", R"({"numStartups": 3})");
  fs::create_symlink(home_.path("written.json"), home_.path(".claude.json"));
  const fs::path link = home_.path(".claude.json");
  const fs::path rewritten = home_.path("rewritten.json");
  // The clock serves as a hook into the middle of the write: it runs after the file has been read
  // and before the new text is saved.
  connector_.now = [link, rewritten] {
    fs::remove(link);
    fs::create_symlink(rewritten, link);
    return testing::fixedNow();
  };
  try {
    connector_.connect(AgentKind::claudeCode, true);
    FAIL() << "no error";
  } catch (const ConnectError& error) {
    EXPECT_EQ(error.kind(), ConnectError::Case::didNotStick);
    // The home has no "claude" tool, yet the message names its command line. agentTool works from
    // the agent's description and does not ask whether the tool can be found.
    EXPECT_EQ(error.errorDescription(),
              "Claude Code changed its settings at the same moment. Try again, or run: claude mcp "
              "add --scope user orvo -- /Applications/Orvo.app/Contents/Helpers/orvo mcp");
  }
  // The write still went to the file that the link named at first, while the reading back followed
  // the link to the other file. So the entry was written and is nevertheless lost to the agent.
  EXPECT_EQ(home_.readJSON("written.json")["mcpServers"]["orvo"]["command"], testing::helperPath);
  EXPECT_EQ(home_.backups("written.json").size(), 1u);
  EXPECT_FALSE(home_.exists(".claude/settings.json")) << "hooks are not installed after the error";
}

TEST(DidNotStickMessage, EndsWithTheShellQuotedPathAndMcp) {
  // The space makes the quotes necessary; without them a shell would split the path into two
  // words. The path in the test above has no space and appears without quotes.
  EXPECT_TRUE(didNotStickMessage("/Applications/My Orvo.app/Contents/Helpers/orvo")
                  .ends_with(" -- '/Applications/My Orvo.app/Contents/Helpers/orvo' mcp"));
}

TEST(AgentTool, OnlyClaudeCodeAndCodexHaveOne) {
  // The path with a space stays one unquoted element, because these arguments go to a process and
  // not through a shell. Quoting happens when the message is put together.
  const auto claude = agentTool(AgentKind::claudeCode, "/p q");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->name, "claude");
  EXPECT_EQ(claude->addArguments, (std::vector<std::string>{"mcp", "add", "--scope", "user", "orvo",
                                                            "--", "/p q", "mcp"}));
  const auto codex = agentTool(AgentKind::codex, "/p q");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->removeArguments, (std::vector<std::string>{"mcp", "remove", "orvo"}));
  EXPECT_EQ(codex->addArguments,
            (std::vector<std::string>{"mcp", "add", "orvo", "--", "/p q", "mcp"}));
  EXPECT_FALSE(agentTool(AgentKind::cursor, "/p"));
  EXPECT_FALSE(agentTool(AgentKind::claudeDesktop, "/p"));
  EXPECT_FALSE(agentTool(AgentKind::vscode, "/p"));
}

// --- Codex and its tool ---

TEST_F(ConnectTest, CodexWithAWorkingToolLeavesItsTOMLToTheTool) {
  workingTool("codex", home_.path(".codex/config.toml"));
  home_.write(".codex/config.toml", "model = \"o3\"\n");
  connector_.connect(AgentKind::codex, true);
  // Codex's line has no scope words, so the name directly follows the subcommand.
  EXPECT_EQ(toolCalls(), "mcp remove orvo\nmcp add orvo -- " + testing::helperPath + " mcp\n");
  EXPECT_TRUE(home_.backups(".codex/config.toml").empty());
  const toml::table config = toml::parse(home_.read(".codex/config.toml"));
  EXPECT_EQ(config["model"].value<std::string>(), "o3");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::ours());
  EXPECT_EQ(connector_.hooksState(AgentKind::codex), EntryState::ours());

  connector_.disconnect(AgentKind::codex);
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::absent());
  // The file existed throughout, so neither the connect nor the disconnect can have written it
  // without leaving a backup.
  EXPECT_TRUE(home_.backups(".codex/config.toml").empty());
}

TEST_F(ConnectTest, CodexWithAFailingToolFallsBackToTheFile) {
  failingTool("codex");
  // Hooks put in beforehand give the connect without masking something to remove; on an empty home
  // the last two checks would prove little.
  connector_.installHooks(AgentKind::codex);
  connector_.connect(AgentKind::codex, false);
  EXPECT_EQ(toolCalls(), "mcp remove orvo\nmcp add orvo -- " + testing::helperPath + " mcp\n");
  // The file did not exist, so the result must be the same as adding the table to an empty text.
  EXPECT_EQ(home_.read(".codex/config.toml"), upsertingServerTable("", testing::helperPath));
  EXPECT_EQ(connector_.hooksState(AgentKind::codex), EntryState::absent());
  EXPECT_EQ(home_.readJSON(".codex/hooks.json"), Settings::object());
}

// --- Codex's TOML as Codex reads it ---

struct TOMLSpelling {
  std::string name;
  std::string text;
  // The two flags are separate because the calls need different things. With "mcp_servers = 1"
  // there is no place for Orvo's table, so connect is refused, but there is also no entry to
  // remove, so disconnect succeeds without a write.
  bool connectRefused;
  bool disconnectRefused;
};

// Orvo's table in the spellings that a line-by-line edit can get wrong, each
// between other settings, and the usual ones, which it gets right. Only what
// no edit can change without harm to another key is refused.
const std::vector<TOMLSpelling> tomlSpellings = {
    {"plain", "model = \"o3\"\n[mcp_servers.orvo]\ncommand = \"/old\"\n[profiles.x]\nk = 1\n",
     false, false},
    {"quoted key", "model = \"o3\"\n[mcp_servers.\"orvo\"]\ncommand = \"/old\"\n", false, false},
    {"with a sub-table",
     "[mcp_servers.orvo]\ncommand = \"/old\"\n[mcp_servers.orvo.env]\nA = \"b\"\n[x]\nk = 1\n",
     false, false},
    {"no Orvo", "model = \"o3\"\n[mcp_servers.other]\ncommand = \"npx\"\n", false, false},
    {"CRLF line ends",
     "model = \"o3\"\r\n[mcp_servers.orvo]\r\ncommand = \"/old\"\r\n\r\n[profiles.x]\r\nk = 1\r\n",
     false, false},
    {"comment after the header", "model = \"o3\"\n[mcp_servers.orvo] # note\ncommand = \"/old\"\n",
     false, false},
    {"spaces in the brackets", "[ mcp_servers.orvo ]\ncommand = \"/old\"\n[x]\nk = 1\n", false,
     false},
    {"literal-quoted key", "[mcp_servers.'orvo']\ncommand = \"/old\"\n", false, false},
    {"inline table", "model = \"o3\"\n[mcp_servers]\norvo = { command = \"x\" }\n", false, false},
    {"dotted key", "mcp_servers.orvo.command = \"x\"\nmodel = \"o3\"\n", false, false},
    {"header line in a multi-line string",
     "notes = \"\"\"\n[mcp_servers.orvo]\n\"\"\"\n[profiles.x]\nk = 1\n", false, false},
    {"header line in a multi-line string, and Orvo's table",
     "notes = '''\n[mcp_servers.orvo]\n'''\n[mcp_servers.orvo]\ncommand = \"/old\"\n", false,
     false},
    {"servers that are no table", "mcp_servers = 1\n", true, false},
};

// After connect (`connected`) or disconnect: either the call was refused
// with editByHand and config.toml is as it was, or config.toml is TOML that
// holds this copy's server (or none) and every other key of the original.
void expectCodexEdit(const TempHome& home, const TOMLSpelling& spelling, bool connected,
                     const std::optional<ConnectError>& error) {
  const std::string where = spelling.name + (connected ? ", connect" : ", disconnect");
  const fs::path file = home.path(".codex/config.toml");
  const bool refused = connected ? spelling.connectRefused : spelling.disconnectRefused;
  if (refused) {
    // A refusal must name the file, leave its text alone and make no backup, since a backup would
    // mean that a write had begun.
    EXPECT_EQ(error, ConnectError::editByHand(file.string())) << where;
    EXPECT_EQ(home.read(".codex/config.toml"), spelling.text) << where;
    EXPECT_TRUE(home.backups(".codex/config.toml").empty()) << where;
    return;
  }
  EXPECT_EQ(error, std::nullopt) << where << ": " << (error ? error->what() : "");
  toml::table result;
  try {
    result = toml::parse(home.read(".codex/config.toml"));
  } catch (const toml::parse_error& parseError) {
    // FAIL returns from this function, so the checks below never run on a table that was not
    // parsed.
    FAIL() << where << ": " << parseError.description();
  }
  if (connected) {
    EXPECT_EQ(result["mcp_servers"]["orvo"]["command"].value<std::string>(), testing::helperPath)
        << where;
  } else {
    EXPECT_FALSE(result["mcp_servers"]["orvo"]) << where;
  }
  // Orvo's entry is taken out of both sides, since it is meant to differ. What is left must match
  // as parsed values, so a changed line end or spacing is allowed but a changed key is not.
  EXPECT_EQ(testing::withoutOrvo(result), testing::withoutOrvo(toml::parse(spelling.text)))
      << where;
}

TEST_F(ConnectTest, CodexEditsEitherGiveTOMLThatMeansWhatTheyMeanOrWriteNothing) {
  for (const TOMLSpelling& spelling : tomlSpellings) {
    for (const bool connecting : {true, false}) {
      // A new home for every combination keeps the result of the connect from becoming the input
      // of the disconnect.
      const TempHome home;
      const AgentConnector connector = testing::makeConnector(home);
      home.write(".codex/config.toml", spelling.text);
      std::optional<ConnectError> error;
      try {
        if (connecting) {
          connector.connect(AgentKind::codex, false);
        } else {
          connector.disconnect(AgentKind::codex);
        }
      } catch (const ConnectError& thrown) {
        // Just ConnectError is caught. Another exception, such as a failed write, ends the test as
        // a failure and cannot pass for a refusal.
        error = thrown;
      }
      expectCodexEdit(home, spelling, connecting, error);
    }
  }
}

TEST_F(ConnectTest, CodexStatusReadsTheTOMLAsCodexDoes) {
  home_.write(".codex/config.toml",
              "[ mcp_servers.orvo ]\ncommand = \"" + testing::helperPath + "\"\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::ours());
  home_.write(".codex/config.toml", "[mcp_servers]\norvo = { command = \"/Old/orvo\" }\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::otherCopy("/Old/orvo"));
  // The header line is part of a string here, so a search line by line would report "/o" as
  // another copy. Parsed as TOML, the file has no server.
  home_.write(".codex/config.toml", "x = \"\"\"\n[mcp_servers.orvo]\ncommand = \"/o\"\n\"\"\"\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::absent());
  // Not TOML (a key twice): the lines of Orvo's table are all there is to go by.
  home_.write(".codex/config.toml", "a = 1\na = 2\n[mcp_servers.orvo]\ncommand = \"/o\"\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::otherCopy("/o"));
}

TEST_F(ConnectTest, ConfigThatIsNotTOMLIsNeverWritten) {
  // Taking Orvo's table out of the second file would leave TOML whose dotted
  // key still starts the old copy.
  const std::string broken[] = {
      "a = 1\n[mcp_servers.orvo]\ncommand = \"/old\"\n[broken\n",
      "mcp_servers.orvo.command = \"/old\"\n[mcp_servers.orvo]\ncommand = \"/old\"\n",
  };
  const fs::path file = home_.path(".codex/config.toml");
  for (const std::string& text : broken) {
    home_.write(".codex/config.toml", text);
    // The lines of Orvo's table are all there is to go by.
    EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::otherCopy("/old")) << text;
    for (const bool connecting : {true, false}) {
      try {
        if (connecting) {
          connector_.connect(AgentKind::codex, false);
        } else {
          connector_.disconnect(AgentKind::codex);
        }
        ADD_FAILURE() << "no error: " << text;
      } catch (const ConnectError& error) {
        EXPECT_EQ(error.errorDescription(),
                  "Can't safely change " + file.string() +
                      ". Edit Orvo's entry in it by hand, then try again.");
      }
      // The text is compared after both calls, so the disconnect also starts from the untouched
      // file.
      EXPECT_EQ(home_.read(".codex/config.toml"), text);
    }
  }
  EXPECT_TRUE(home_.backups(".codex/config.toml").empty());
}

TEST_F(ConnectTest, AHelperPathWithAnyControlCharacterRoundTripsThroughTheTOML) {
  std::vector<char> controls;
  // The codes 0 to 31 and the delete character 127 make 33 paths.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls.push_back('\x7f');
  for (const char control : controls) {
    const TempHome home;
    AgentConnector connector = testing::makeConnector(home);
    // Building the character as a string of length one keeps a NUL in the path; as part of a C
    // string it would end the text there.
    connector.helperPath = "/Apps/Or" + std::string(1, control) + "vo.app/Contents/Helpers/orvo";
    const int code = static_cast<unsigned char>(control);
    home.write(".codex/config.toml", "model = \"o3\"\n");
    connector.connect(AgentKind::codex, false);
    const std::string text = home.read(".codex/config.toml");
    // The file's own line ends are control characters too, so they are skipped. A line feed from
    // the path that slipped through unescaped would be caught by the parse or by the comparison of
    // the command below.
    const auto raw = std::find_if(text.begin(), text.end(), [](char c) {
      return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == '\x7f');
    });
    EXPECT_EQ(raw, text.end()) << "a raw control character in the file for " << code;
    toml::table config;
    try {
      config = toml::parse(text);
    } catch (const toml::parse_error& error) {
      FAIL() << code << ": " << error.description();
    }
    EXPECT_EQ(config["mcp_servers"]["orvo"]["command"].value<std::string>(), connector.helperPath)
        << code;
    EXPECT_EQ(connector.serverState(AgentKind::codex), EntryState::ours()) << code;
    connector.disconnect(AgentKind::codex);
    // Removing the table restores the original text exactly, whatever character the path held.
    EXPECT_EQ(home.read(".codex/config.toml"), "model = \"o3\"\n") << code;
  }
}

// --- numbers in JSON settings ---

TEST_F(ConnectTest, UntouchedNumbersKeepTheirValueOrTheEditIsRefused) {
  // A number as the user wrote it, and as it is written back; nothing where
  // its value would change, so that the edit is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"12", "12"},
      {"-7", "-7"},
      {"0", "0"},
      {"0.1", "0.1"},
      {"2.5", "2.5"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"0.3333333333333333", "0.3333333333333333"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e300", "1e+300"},
      {"1E2", "100.0"},
      {"123456789012345678901234567890", std::nullopt},
      {"-0", std::nullopt},
      {"0.10000000000000000555", std::nullopt},
      {"18446744073709551616", std::nullopt},
      // Leading zeros of an exponent, and any power of ten of a zero.
      {"1e0000000001", "10.0"},
      {"0e1234567890", "0.0"},
      {"-0.0e-99999999999", "-0.0"},
      {"1e-0000000000000000300", "1e-300"},
      // Beyond a double's range, away from zero or towards it.
      {"1e400", std::nullopt},
      {"-2E+1234567890", std::nullopt},
      {"1e-400", std::nullopt},
  };
  // The pairs sit on the edges of what can be stored. 18446744073709551615 is the largest unsigned
  // 64-bit number and is kept, while one more is refused. "-0.0" keeps its sign as a fraction, but
  // "-0" would lose it as a whole number. 0.10000000000000000555 reads as the same double as 0.1
  // and would come back shorter, so it is refused as well.
  for (const auto& [number, written] : cases) {
    const TempHome home;
    const AgentConnector connector = testing::makeConnector(home);
    const std::string original = R"({"theme": "dark", "deep": {"list": ["a", )" + number + "]}}";
    home.write(".cursor/mcp.json", original);
    if (written) {
      EXPECT_NO_THROW(connector.connect(AgentKind::cursor, false)) << number;
      const std::string result = home.read(".cursor/mcp.json");
      // The number is the last item of a list three levels deep, hence six spaces before it at two
      // per level. The line end after it makes the match exact: an expected "12" is not found in
      // "12.0".
      EXPECT_NE(result.find("\"a\",\n      " + *written + "\n"), std::string::npos)
          << number << " in\n"
          << result;
      EXPECT_EQ(connector.serverState(AgentKind::cursor), EntryState::ours()) << number;
      continue;
    }
    try {
      connector.connect(AgentKind::cursor, false);
      ADD_FAILURE() << "no error for " << number;
    } catch (const ConnectError& error) {
      EXPECT_EQ(error, ConnectError::editByHand(home.path(".cursor/mcp.json").string())) << number;
    }
    EXPECT_EQ(home.read(".cursor/mcp.json"), original) << number;
    // The refusal comes before the backup, so the folder gains no file either.
    EXPECT_TRUE(home.backups(".cursor/mcp.json").empty()) << number;
  }
}

TEST_F(ConnectTest, ANumberThatWouldChangeHidesNoEntryButStopsTheDisconnect) {
  for (const std::string number : {"-0", "1e400"}) {
    const std::string original = R"({"n": )" + number +
                                 R"(, "mcpServers": {"orvo": {"command": ")" + testing::helperPath +
                                 R"("}}})";
    home_.write(".cursor/mcp.json", original);
    // Reporting the state tolerates such a number, because reading changes nothing. The disconnect
    // would have to write the number back, so it refuses.
    EXPECT_EQ(connector_.serverState(AgentKind::cursor), EntryState::ours()) << number;
    try {
      connector_.disconnect(AgentKind::cursor);
      ADD_FAILURE() << "no error: " << number;
    } catch (const ConnectError& error) {
      EXPECT_EQ(error, ConnectError::editByHand(home_.path(".cursor/mcp.json").string())) << number;
    }
    EXPECT_EQ(home_.read(".cursor/mcp.json"), original) << number;
  }
}

// --- a tool finder or runner that throws ---

TEST_F(ConnectTest, AThrowingToolFinderOrRunnerCountsAsNoTool) {
  // The return types are spelled out because a lambda that does nothing but throw would be deduced
  // to return void and would not fit the connector's member.
  const auto throwingFinder = [](std::string_view) -> std::optional<fs::path> {
    throw std::runtime_error("cannot look");
  };
  const auto throwingRunner = [](const fs::path&, const std::vector<std::string>&) -> std::int32_t {
    throw std::runtime_error("cannot run");
  };
  for (const bool finderThrows : {true, false}) {
    for (const AgentKind kind : {AgentKind::claudeCode, AgentKind::codex}) {
      const TempHome home;
      AgentConnector connector = testing::makeConnector(home);
      // This tool can be found and succeeds, but it changes nothing. Even if it ran, the entry
      // would have to come from the connector's own edit of the file.
      home.tool(kind == AgentKind::codex ? "codex" : "claude", "exit 0");
      if (finderThrows) {
        connector.findCLI = throwingFinder;
      } else {
        connector.runCLI = throwingRunner;
      }
      const std::string what = std::string(kind.id()) + (finderThrows ? ", finder" : ", runner");
      // A finder that throws hides the tool, so the agent is not found. A runner that throws
      // matters just when the tool is used, so the agent still counts as found by its command-line
      // tool.
      EXPECT_EQ(connector.status(kind).foundAs,
                finderThrows ? std::nullopt : std::optional<std::string>("command-line tool"))
          << what;
      EXPECT_NO_THROW(connector.connect(kind, true)) << what;
      EXPECT_EQ(connector.serverState(kind), EntryState::ours()) << what;
      EXPECT_EQ(connector.hooksState(kind), EntryState::ours()) << what;
      EXPECT_NO_THROW(connector.disconnect(kind)) << what;
      EXPECT_EQ(connector.serverState(kind), EntryState::absent()) << what;
    }
  }
}

// --- failures leave files as they were ---

TEST_F(ConnectTest, AnUnreadableServerFileStopsTheConnectBeforeAnythingIsWritten) {
  home_.write(".cursor/mcp.json", "{\"mcpServers\": {,}}");
  try {
    connector_.connect(AgentKind::cursor, true);
    FAIL() << "no error";
  } catch (const ConnectError& error) {
    EXPECT_EQ(error, ConnectError::unreadable(home_.path(".cursor/mcp.json").string()));
  }
  EXPECT_EQ(home_.read(".cursor/mcp.json"), "{\"mcpServers\": {,}}");
  // The server step comes first and throws, so the hooks are never reached although masking was
  // asked for.
  EXPECT_FALSE(home_.exists(".cursor/hooks.json"));
  EXPECT_EQ(backupCount(), 0u);
}

TEST_F(ConnectTest, AnUnreadableHooksFileKeepsTheServerThatWasAlreadyAdded) {
  // This is valid JSON, but an array has no members to add hooks to, so it is refused like text
  // that does not parse.
  home_.write(".claude/settings.json", "[\"not an object\"]");
  EXPECT_THROW(connector_.connect(AgentKind::claudeCode, true), ConnectError);
  EXPECT_EQ(home_.read(".claude/settings.json"), "[\"not an object\"]");
  // Nothing is rolled back: the server entry was complete before the hooks step failed, and a
  // second connect can go on from there.
  EXPECT_EQ(connector_.serverState(AgentKind::claudeCode), EntryState::ours());
}

TEST_F(ConnectTest, AnUnreadableFileStopsTheDisconnectToo) {
  home_.write(".cursor/mcp.json", R"({"mcpServers": {"orvo": {"command": "/x"}}})");
  home_.write(".codex/config.toml", "[mcp_servers.orvo]\ncommand = \"/x\"\n\xff\n");
  EXPECT_EQ(connector_.serverState(AgentKind::codex), EntryState::absent());
  // The state reads as absent, so the disconnect returns before any edit. The call succeeds, and
  // the table stays in the file as the next check shows.
  EXPECT_NO_THROW(connector_.disconnect(AgentKind::codex));
  EXPECT_EQ(home_.read(".codex/config.toml"), "[mcp_servers.orvo]\ncommand = \"/x\"\n\xff\n");
}

}  // namespace
}  // namespace orvo

int main(int argc, char** argv) {
  // This comes before Google Test starts, so its flag parsing cannot touch the fake tool's words.
  // The count guards the tool's name and file that runFakeTool reads by index, and its result
  // becomes the exit code of the process.
  if (argc >= 4 && std::string_view(argv[1]) == "--fake-agent-tool") {
    return orvo::runFakeTool(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
