/*
 * Checks the masking hooks at two levels. The first tests hand parsed JSON to the pure functions
 * and compare the resulting documents, so a lost or extra member fails as well as a wrong command.
 * The HooksStateTest ones go through AgentConnector over a temporary home folder and look at the
 * state it reports, the files it leaves and their backups. Both levels share two commands that
 * differ in the helper's path, which is how a test tells this copy's hooks from another copy's.
 */
#include "orvo/connector/hooks.hpp"

#include <gtest/gtest.h>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/testing/temp_home.hpp"
#include "orvo/platform/os/user.hpp"

namespace orvo {
namespace {

using testing::TempHome;

// Has to equal the command that a connector from makeConnector gives Claude Code, since the state
// tests write it to the file and expect EntryState::ours().
const std::string ours = testing::helperPath + " hook";
// Its path must also be recognised by isOrvoHookCommand, or the tests that expect it to be
// replaced would see it kept as a user's hook.
const std::string other = testing::otherHelperPath + " hook";

// A braced list of pairs that each start with a text becomes a JSON object. The same shape serves
// for user commands such as "say done", so those carry the timeout too.
Settings handler(const std::string& command) {
  return {{"type", "command"}, {"command", command}, {"timeout", 10}};
}

// std::count gives a signed number; the cast lets callers compare it with 0u and 3u without mixing
// signs.
std::size_t count(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

// The exact text matters, because hooksState takes a hook with the right path but another agent's
// suffix for a different command.
TEST(HookCommand, ClaudeCodeRunsHookAndTheOthersNameThemselves) {
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  EXPECT_EQ(connector.hookCommand(AgentKind::claudeCode),
            "/Applications/Orvo.app/Contents/Helpers/orvo hook");
  EXPECT_EQ(connector.hookCommand(AgentKind::cursor),
            "/Applications/Orvo.app/Contents/Helpers/orvo hook --agent cursor");
  EXPECT_EQ(connector.hookCommand(AgentKind::codex),
            "/Applications/Orvo.app/Contents/Helpers/orvo hook --agent codex");
  EXPECT_EQ(connector.hookCommand(AgentKind::vscode),
            "/Applications/Orvo.app/Contents/Helpers/orvo hook --agent vscode");
}

// Unquoted, the shell would split at the space and try to run "/Applications/My". The last check
// closes the loop: the connector must recognise the quoted command it wrote, or it could not find
// or remove its own hook later.
TEST(HookCommand, APathWithASpaceIsShellQuoted) {
  EXPECT_EQ(ClaudeHooks::command("/Applications/My Orvo.app/Contents/Helpers/orvo"),
            "'/Applications/My Orvo.app/Contents/Helpers/orvo' hook");
  const TempHome home;
  AgentConnector connector = testing::makeConnector(home);
  connector.helperPath = "/Applications/My Orvo.app/Contents/Helpers/orvo";
  EXPECT_EQ(connector.hookCommand(AgentKind::cursor),
            "'/Applications/My Orvo.app/Contents/Helpers/orvo' hook --agent cursor");
  EXPECT_TRUE(isOrvoHookCommand(connector.hookCommand(AgentKind::cursor)));
}

// The false rows sit just beside the rule. "hooks status" contains " hook", but neither ends there
// nor goes on with " --agent "; a trailing space breaks the ending in the same way. "sh -c
// /usr/bin/orvo hook" has another program in front, and a bare "orvo" is no absolute path.
TEST(IsOrvoHookCommand, NeedsTheHelpersPlaceOrAnInstalledClientAndTheHookWord) {
  const std::pair<std::string, bool> cases[] = {
      {"/Applications/Orvo.app/Contents/Helpers/orvo hook", true},
      {"'/X Y.app/Contents/Helpers/orvo' hook", true},
      {"/X.app/Contents/Helpers/orvo hook --agent cursor", true},
      {"/usr/local/bin/orvo hook", true},
      {"/usr/bin/orvo hook --agent codex", true},
      {"'/home/a b/.local/bin/orvo' hook", true},
      {"orvo hook", false},
      {"/usr/bin/orvo-other hook", false},
      {"/usr/bin/notorvo hook", false},
      {"sh -c /usr/bin/orvo hook", false},
      {"/usr/bin/orvo hooks status", false},
      {"/X.app/Contents/Helpers/orvo hooks status", false},
      {"/X.app/Contents/Helpers/orvo mcp", false},
      {"/X.app/Contents/Helpers/orvo hook ", false},
      {"", false},
  };
  // All rows share one check, so the command is printed to show which row failed.
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(isOrvoHookCommand(command), expected) << command;
  }
}

TEST(ClaudeHooksEventNames, AreClaudesThreeEventsInOrder) {
  EXPECT_EQ(ClaudeHooks::eventNames(),
            (std::vector<std::string>{"PostToolUse", "PostToolUseFailure", "UserPromptSubmit"}));
}

// CLAUDE_CONFIG_DIR stands in for the whole ".claude" folder and not for the home folder: "/c"
// gives "/c/settings.json", without ".claude" in between. The variables come in as a map, so the
// process's own environment plays no part.
TEST(ClaudeHooksSettingsURL, IsInClaudesFolderUnderTheRealHome) {
  EXPECT_EQ(ClaudeHooks::settingsURL({}), platform::os::homeFolder() / ".claude/settings.json");
  EXPECT_EQ(ClaudeHooks::settingsURL({{"CLAUDE_CONFIG_DIR", "/c"}}), "/c/settings.json");
}

// UserPromptSubmit must have no "matcher" member at all; a null one would make the documents
// differ.
TEST(ClaudeHooksInstall, AddsOneGroupPerEventWithMatchersWhereTheyBelong) {
  const Settings installed = ClaudeHooks::install(Settings::object(), ours);
  // The raw string is closed and reopened around the command, which goes into the JSON unescaped.
  // This works only while the helper's path holds no quote or backslash.
  EXPECT_EQ(installed, Settings::parse(R"({"hooks": {
    "PostToolUse": [{"matcher": "*", "hooks": [{"type": "command", "command": ")" +
                                       ours +
                                       R"(", "timeout": 10}]}],
    "PostToolUseFailure": [{"matcher": "*", "hooks": [{"type": "command", "command": ")" +
                                       ours + R"(", "timeout": 10}]}],
    "UserPromptSubmit": [{"hooks": [{"type": "command", "command": ")" +
                                       ours + R"(", "timeout": 10}]}]}})"));
  // The JSON library treats 10 and 10.0 as equal, so the comparison above would let a
  // floating-point timeout through. Only this line pins the type.
  EXPECT_TRUE(installed["hooks"]["PostToolUse"][0]["hooks"][0]["timeout"].is_number_integer());
}

// Install takes Orvo's hooks out before it appends, so a second run ends where the first did.
// Appending alone would give two handlers per event.
TEST(ClaudeHooksInstall, TwiceLeavesOneHandlerPerEvent) {
  const Settings once = ClaudeHooks::install(Settings::object(), ours);
  const Settings twice = ClaudeHooks::install(once, ours);
  EXPECT_EQ(twice, once);
  const auto found = ClaudeHooks::installed(twice);
  // at() throws when an event is missing, which fails the test too.
  for (const std::string& event : ClaudeHooks::eventNames()) {
    EXPECT_EQ(found.at(event), std::vector<std::string>{ours}) << event;
  }
}

// The other copy's handler shares a group with the user's "lint". Only that handler goes, and the
// new one gets a group of its own: inside the "Bash" group it would run for that matcher alone.
TEST(ClaudeHooksInstall, ReplacesAnotherCopysHooksAndKeepsTheUsersOwn) {
  const Settings settings = Settings::parse(R"({"theme": "dark", "hooks": {
    "PostToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "lint"},
                                                  {"type": "command", "command": ")" +
                                            other + R"("}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}})");
  const Settings installed = ClaudeHooks::install(settings, ours);
  EXPECT_EQ(installed["theme"], "dark");
  EXPECT_EQ(installed["hooks"]["Stop"], settings["hooks"]["Stop"]);
  EXPECT_EQ(
      installed["hooks"]["PostToolUse"],
      Settings::parse(R"([{"matcher": "Bash", "hooks": [{"type": "command", "command": "lint"}]},
                                {"matcher": "*", "hooks": [{"type": "command", "command": ")" +
                      ours + R"(", "timeout": 10}]}])"));
  const std::vector<std::string> commands = nestedHookCommands(installed, claudeHookEvents());
  EXPECT_EQ(count(commands, other), 0u);
  // One for each of Claude's three events, although only PostToolUse was in the file before.
  EXPECT_EQ(count(commands, ours), 3u);
}

// Shows removal at each depth. The first group loses one handler and stays for "lint"; the second
// lost nothing and keeps even its unknown member "n"; UserPromptSubmit's only group ends up empty,
// so the group goes and the event with it.
TEST(ClaudeHooksUninstall, KeepsTheUsersHandlersAndDropsWhatBecameEmpty) {
  const Settings settings = Settings::parse(R"({"hooks": {
    "PostToolUse": [{"matcher": "*", "hooks": [{"type": "command", "command": "lint"},
                                               {"type": "command", "command": ")" +
                                            ours + R"("}]},
                    {"matcher": "x", "hooks": [{"type": "command", "command": "keep", "n": 1.5}]}],
    "UserPromptSubmit": [{"hooks": [{"type": "command", "command": ")" +
                                            ours + R"("}]}]}})");
  EXPECT_EQ(ClaudeHooks::uninstall(settings), Settings::parse(R"({"hooks": {
    "PostToolUse": [{"matcher": "*", "hooks": [{"type": "command", "command": "lint"}]},
                    {"matcher": "x", "hooks": [{"type": "command", "command": "keep", "n": 1.5}]}]}})"));
}

// Install created "hooks" here, so uninstall has to take it away again for the document to return
// to where it began.
TEST(ClaudeHooksUninstall, HooksGoesWhenNothingIsLeft) {
  Settings settings = ClaudeHooks::install(Settings::parse(R"({"model": "opus"})"), ours);
  EXPECT_EQ(ClaudeHooks::uninstall(settings), Settings::parse(R"({"model": "opus"})"));
}

// In the last two cases a number sits beside an object holding a real Orvo command, once among the
// groups and once among the handlers. The mixed array then counts as missing, so even Orvo's
// command stays in it.
TEST(ClaudeHooksUninstall, ValuesOfOtherShapesStay) {
  const Settings cases[] = {
      Settings::parse(R"({"hooks": "text"})"),
      Settings::parse(R"({"hooks": {"E": "text", "F": [{"hooks": "x"}]}})"),
      Settings::parse(R"({"hooks": {"E": [1, {"hooks": [{"command": ")" + ours + R"("}]}]}})"),
      Settings::parse(R"({"hooks": {"E": [{"hooks": [1, {"command": ")" + ours + R"("}]}]}})"),
  };
  for (const Settings& settings : cases) {
    EXPECT_EQ(ClaudeHooks::uninstall(settings), settings) << settings.dump();
  }
}

// Removal must tell an event it has emptied from one that was empty before: "PostToolUse" loses
// its only group and goes, while the "Stop" array stays. Install removes first, so it has to keep
// the same rule, and so do both flat functions.
TEST(HooksRemoval, AnEventWithNoEntriesIsTheUsersAndStays) {
  const std::string mine = testing::helperPath + " hook --agent cursor";
  const Settings nested = Settings::parse(R"({"hooks": {"Stop": [], "PostToolUse": [{"hooks": [)" +
                                          handler(other).dump() + R"(]}]}})");
  EXPECT_EQ(ClaudeHooks::uninstall(nested), Settings::parse(R"({"hooks": {"Stop": []}})"));
  EXPECT_EQ(ClaudeHooks::install(nested, ours)["hooks"]["Stop"], Settings::array());
  const Settings flat = Settings::parse(R"({"hooks": {"stop": [], "postToolUse": [{"command": ")" +
                                        mine + R"("}]}})");
  EXPECT_EQ(removeFlatHooks(flat, "command"), Settings::parse(R"({"hooks": {"stop": []}})"));
  EXPECT_EQ(installFlatHooks(flat, mine, cursorHookLayout())["hooks"]["stop"], Settings::array());
}

// Reading follows the same rule as removal, so no command is reported that uninstall would then
// leave in place.
TEST(NestedHookCommands, AnArrayHoldingANonObjectHoldsNoHooks) {
  const Settings settings = Settings::parse(R"({"hooks": {
    "PostToolUse": [1, {"hooks": [{"command": ")" +
                                            ours + R"("}]}],
    "UserPromptSubmit": [{"hooks": [{"command": ")" +
                                            ours + R"("}, "x"]}]}})");
  EXPECT_TRUE(nestedHookCommands(settings, claudeHookEvents()).empty());
  EXPECT_TRUE(ClaudeHooks::installed(settings).empty());
}

// The 7 is skipped without spoiling its array, because its handler is still an object. "Other"
// holds a valid Orvo command but is not among the given events.
TEST(NestedHookCommands, LooksOnlyAtTheGivenEventsAndOrvoCommands) {
  const Settings settings = Settings::parse(R"({"hooks": {
    "PostToolUse": [{"matcher": "Bash", "hooks": [{"command": "lint"}, {"command": ")" +
                                            ours +
                                            R"("}, {"command": 7}]}],
    "Other": [{"hooks": [{"command": ")" + other +
                                            R"("}]}]}})");
  EXPECT_EQ(nestedHookCommands(settings, claudeHookEvents()), std::vector<std::string>{ours});
}

// "Stop" is reported although install never hooks it, and "PostToolUse", with only the user's
// command, gets no key rather than an empty list.
TEST(ClaudeHooksInstalled, ReportsEveryEventWithOrvoCommands) {
  EXPECT_TRUE(ClaudeHooks::installed(Settings::object()).empty());
  const Settings settings = Settings::parse(R"({"hooks": {
    "Stop": [{"hooks": [{"command": ")" + other +
                                            R"("}, {"command": ")" + ours + R"("}]}],
    "PostToolUse": [{"hooks": [{"command": "lint"}]}]}})");
  const std::map<std::string, std::vector<std::string>> expected = {{"Stop", {other, ours}}};
  EXPECT_EQ(ClaudeHooks::installed(settings), expected);
}

TEST(FlatHooks, InstallAddsVersionOneAndAnEntryPerEvent) {
  const std::string command = testing::helperPath + " hook --agent cursor";
  EXPECT_EQ(installFlatHooks(Settings::object(), command, cursorHookLayout()),
            Settings::parse(R"({"version": 1, "hooks": {
      "postToolUse": [{"command": ")" +
                            command + R"(", "timeout": 10}],
      "beforeSubmitPrompt": [{"command": ")" +
                            command + R"(", "timeout": 10}]}})"));
  // The command now sits under "bash". This is why removal has to be told the command's key and
  // cannot assume "command".
  const std::string copilot = testing::helperPath + " hook --agent vscode";
  EXPECT_EQ(installFlatHooks(Settings::object(), copilot, copilotHookLayout()),
            Settings::parse(R"({"version": 1, "hooks": {
      "postToolUse": [{"type": "command", "bash": ")" +
                            copilot + R"(", "timeoutSec": 10}],
      "userPromptSubmitted": [{"type": "command", "bash": ")" +
                            copilot + R"(", "timeoutSec": 10}]}})"));
}

// What counts is that the member is there, not its value: even null is kept and not replaced by 1.
TEST(FlatHooks, AnExistingVersionOfAnyTypeStays) {
  // The list holds plain C strings. Making each a std::string is what allows it to be joined to
  // the literals with +.
  for (const std::string version : {"2", "\"x\"", "null"}) {
    const Settings settings = Settings::parse(R"({"version": )" + version + "}");
    EXPECT_EQ(installFlatHooks(settings, "c", cursorHookLayout())["version"], settings["version"]);
  }
}

TEST(FlatHooks, InstallReplacesOrvoEntriesAndKeepsTheUsers) {
  const std::string mine = testing::helperPath + " hook --agent cursor";
  const std::string theirs = testing::otherHelperPath + " hook --agent cursor";
  const Settings settings = Settings::parse(R"({"version": 1, "hooks": {
    "postToolUse": [{"command": "./audit.sh"}, {"command": ")" +
                                            theirs + R"(", "timeout": 10}],
    "stop": [{"command": "say bye"}]}})");
  // Installs twice, so that one pass covers both replacing the other copy's entry and not doubling
  // this one's.
  const Settings installed = installFlatHooks(installFlatHooks(settings, mine, cursorHookLayout()),
                                              mine, cursorHookLayout());
  EXPECT_EQ(installed["hooks"]["postToolUse"],
            Settings::parse(R"([{"command": "./audit.sh"}, {"command": ")" + mine +
                            R"(", "timeout": 10}])"));
  EXPECT_EQ(installed["hooks"]["stop"], settings["hooks"]["stop"]);
  // One command for each of Cursor's two events; a third would be a duplicate, and "theirs" would
  // show up here if it had survived.
  EXPECT_EQ(flatHookCommands(installed, cursorHookLayout()),
            (std::vector<std::string>{mine, mine}));
}

// Unlike ClaudeHooks::uninstall, flat removal leaves "hooks" as an empty object, and the "version"
// that install added stays as well.
TEST(FlatHooks, RemovingKeepsAnEmptyHooksObject) {
  const std::string mine = testing::helperPath + " hook --agent cursor";
  const Settings installed = installFlatHooks(Settings::object(), mine, cursorHookLayout());
  EXPECT_EQ(removeFlatHooks(installed, "command"),
            Settings::parse(R"({"version": 1, "hooks": {}})"));
  // The stray 2 makes the whole array count as missing, so the Orvo entry beside it is left alone.
  const Settings odd =
      Settings::parse(R"({"hooks": {"postToolUse": [{"command": ")" + mine + R"("}, 2]}})");
  EXPECT_EQ(removeFlatHooks(odd, "command"), odd);
  EXPECT_EQ(removeFlatHooks(Settings::parse(R"({"hooks": 1})"), "command"),
            Settings::parse(R"({"hooks": 1})"));
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own home
// folder and connector.
class HooksStateTest : public ::testing::Test {
 protected:
  // Each pair becomes a group of its own without a matcher, even for events whose installed group
  // has one. The state tests still expect ours(), so hooksState must not depend on matchers.
  void writeClaudeHooks(const std::vector<std::pair<std::string, std::string>>& eventCommands) {
    Settings hooks = Settings::object();
    for (const auto& [event, command] : eventCommands) {
      // hooks[event] creates a null on first use, and push_back turns that into an array.
      // Settings::array makes sure the single handler is wrapped in an array.
      hooks[event].push_back({{"hooks", Settings::array({handler(command)})}});
    }
    // Replaces the whole file, so a second call in one test starts afresh instead of adding to the
    // first.
    home_.write(".claude/settings.json", settingsJSON({{"hooks", hooks}}));
  }

  TempHome home_;
  // Must stay below home_: members are initialised in the order they are declared, and this one is
  // made from it.
  AgentConnector connector_ = testing::makeConnector(home_);
};

// A hooks file that does not exist reads as absent and not as an error.
TEST_F(HooksStateTest, NothingThereIsAbsent) {
  for (const AgentKind kind : AgentKind::allCases()) {
    EXPECT_EQ(connector_.hooksState(kind), EntryState::absent()) << kind.id();
  }
}

// Two of the three events are not enough: without PostToolUseFailure the state is absent, even
// though Orvo commands are in the file.
TEST_F(HooksStateTest, ClaudeCodeNeedsAllThreeHooks) {
  writeClaudeHooks({{"PostToolUse", ours}, {"UserPromptSubmit", ours}});
  EXPECT_EQ(connector_.hooksState(AgentKind::claudeCode), EntryState::absent());
  writeClaudeHooks(
      {{"PostToolUse", ours}, {"PostToolUseFailure", ours}, {"UserPromptSubmit", ours}});
  EXPECT_EQ(connector_.hooksState(AgentKind::claudeCode), EntryState::ours());
}

// Another copy's command outweighs an incomplete set of this copy's, which alone would give
// absent. In the second file "Stop" is not one of Claude's events and so has no say, and the
// reported path comes back without its shell quotes.
TEST_F(HooksStateTest, AnotherCopysHookGivesItsPathWithoutQuotes) {
  writeClaudeHooks({{"PostToolUse", ours}, {"UserPromptSubmit", other}});
  EXPECT_EQ(connector_.hooksState(AgentKind::claudeCode),
            EntryState::otherCopy(testing::otherHelperPath));
  writeClaudeHooks(
      {{"Stop", ours}, {"PostToolUse", "'/Users/me/My Orvo.app/Contents/Helpers/orvo' hook"}});
  EXPECT_EQ(connector_.hooksState(AgentKind::claudeCode),
            EntryState::otherCopy("/Users/me/My Orvo.app/Contents/Helpers/orvo"));
}

// The whole command is compared, not just the path, so otherCopy can carry this copy's own path.
TEST_F(HooksStateTest, ThisCopysHookForAnotherAgentCountsAsAnotherCommand) {
  writeClaudeHooks({{"PostToolUse", ours + " --agent codex"}});
  EXPECT_EQ(connector_.hooksState(AgentKind::claudeCode),
            EntryState::otherCopy(testing::helperPath));
}

// Absent does not mean that there is nothing to remove, so uninstallHooks must not stop at that
// state. Here it takes out both Orvo hooks, keeps the user's "Stop" and leaves one backup.
TEST_F(HooksStateTest, AnIncompleteSetOfOrvoHooksIsStillTakenOut) {
  writeClaudeHooks({{"PostToolUse", ours}, {"UserPromptSubmit", ours}, {"Stop", "say done"}});
  ASSERT_EQ(connector_.hooksState(AgentKind::claudeCode), EntryState::absent());
  connector_.uninstallHooks(AgentKind::claudeCode);
  EXPECT_EQ(home_.readJSON(".claude/settings.json"),
            Settings::parse(R"({"hooks": {"Stop": [{"hooks": [{"type": "command",
                "command": "say done", "timeout": 10}]}]}})"));
  EXPECT_EQ(home_.backups(".claude/settings.json").size(), 1u);
}

// Asking for the state tolerates broken JSON, whereas installing into an unreadable file throws.
TEST_F(HooksStateTest, AnUnreadableFileHasNoHooks) {
  home_.write(".claude/settings.json", "{not json");
  EXPECT_EQ(connector_.hooksState(AgentKind::claudeCode), EntryState::absent());
}

TEST_F(HooksStateTest, InstallThenStateIsOursForEveryAgentWithHooks) {
  for (const AgentKind kind :
       {AgentKind::claudeCode, AgentKind::cursor, AgentKind::codex, AgentKind::vscode}) {
    connector_.installHooks(kind);
    EXPECT_EQ(connector_.hooksState(kind), EntryState::ours()) << kind.id();
  }
  // The sizes are the numbers of events hooked: Codex has two, as it lacks PostToolUseFailure, and
  // Claude Code has three.
  EXPECT_EQ(home_.readJSON(".codex/hooks.json")["hooks"].size(), 2u);
  EXPECT_EQ(home_.readJSON(".claude/settings.json")["hooks"].size(), 3u);
}

// For an agent without hooks both calls return without throwing and leave nothing in the home
// folder.
TEST_F(HooksStateTest, ClaudeDesktopHasNoHooksToInstall) {
  connector_.installHooks(AgentKind::claudeDesktop);
  connector_.uninstallHooks(AgentKind::claudeDesktop);
  EXPECT_TRUE(home_.snapshot().empty());
}

// "[1]" is valid JSON but not an object. The s suffix on the second text keeps what follows the
// zero byte; as a plain C string it would end there and leave a valid document, for which no error
// is due.
TEST_F(HooksStateTest, InstallingIntoAnUnreadableFileThrowsAndWritesNothing) {
  using namespace std::string_literals;
  // nlohmann alone would read the second up to its zero byte and lose the rest.
  for (const std::string& content : {"[1]"s, "{\"version\": 1}\0{\"mine\": [1, 2, 3]}"s}) {
    home_.write(".cursor/hooks.json", content);
    // Catching by hand allows the error's value, with the file's path in it, to be compared;
    // EXPECT_THROW would check only the type.
    try {
      connector_.installHooks(AgentKind::cursor);
      ADD_FAILURE() << "no error: " << content;
    } catch (const ConnectError& error) {
      EXPECT_EQ(error, ConnectError::unreadable(home_.path(".cursor/hooks.json").string()));
    }
    EXPECT_EQ(home_.read(".cursor/hooks.json"), content);
    EXPECT_TRUE(home_.backups(".cursor/hooks.json").empty());
  }
}

// Where installing throws, uninstalling stays silent, and the file is neither changed nor backed
// up.
TEST_F(HooksStateTest, UninstallingFromAnUnreadableFileDoesNothing) {
  home_.write(".cursor/hooks.json", "[1]");
  EXPECT_NO_THROW(connector_.uninstallHooks(AgentKind::cursor));
  EXPECT_EQ(home_.read(".cursor/hooks.json"), "[1]");
  EXPECT_TRUE(home_.backups(".cursor/hooks.json").empty());
}

// The file goes entirely, where Cursor's would remain with the user's entries, so the backup is
// what still holds its content.
TEST_F(HooksStateTest, UninstallingVSCodesHooksDeletesItsFileAfterABackup) {
  connector_.installHooks(AgentKind::vscode);
  // Without this check the later test for absence would also pass if install had written nothing.
  ASSERT_TRUE(home_.exists(".copilot/hooks/orvo.json"));
  connector_.uninstallHooks(AgentKind::vscode);
  EXPECT_FALSE(home_.exists(".copilot/hooks/orvo.json"));
  EXPECT_EQ(home_.backups(".copilot/hooks/orvo.json").size(), 1u);
}

TEST_F(HooksStateTest, UninstallingCursorsHooksKeepsTheUsersEntries) {
  home_.write(".cursor/hooks.json", R"({"version": 1, "hooks": {"stop": [{"command": "x"}]}})");
  connector_.installHooks(AgentKind::cursor);
  connector_.uninstallHooks(AgentKind::cursor);
  // Compared as parsed JSON, so a change of layout in the rewritten file does not matter.
  EXPECT_EQ(home_.readJSON(".cursor/hooks.json"),
            Settings::parse(R"({"version": 1, "hooks": {"stop": [{"command": "x"}]}})"));
  EXPECT_EQ(connector_.hooksState(AgentKind::cursor), EntryState::absent());
}

}  // namespace
}  // namespace orvo
