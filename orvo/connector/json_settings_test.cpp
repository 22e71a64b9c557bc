/*
 * Pins down how the connector turns settings into text, stamps backups, and reads, writes and
 * edits agents' JSON files. The free tests call settingsJSON, backupStamp and the static
 * AgentConnector operations directly, on values built in memory. The fixture tests put real files
 * into a temporary home, run a connector made for that home, then compare file contents,
 * permission bits and backup names. The connector's clock stands still, so a backup's name can be
 * spelled out in full and writes in one test collide on the same stamp.
 */
#include "orvo/connector/json_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/internal/settings_reading.hpp"
#include "orvo/connector/testing/temp_home.hpp"

namespace orvo {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// The mask keeps the nine permission bits and drops the file type. A failed stat is reported
// without stopping the test, and the zeroed struct then gives mode 0 rather than garbage.
mode_t modeOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(SettingsJSON, IsPrettySortedWithPlainSlashesAndNoFinalLineBreak) {
  const Settings settings =
      Settings::parse(R"({"b": {"z": [1, "a/b"], "y": {}}, "a": "caf\u00e9", "c": []})");
  EXPECT_EQ(settingsJSON(settings),
            "{\n"
            "  \"a\": \"caf\xc3\xa9\",\n"
            "  \"b\": {\n"
            "    \"y\": {},\n"
            "    \"z\": [\n"
            "      1,\n"
            "      \"a/b\"\n"
            "    ]\n"
            "  },\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(settingsJSON(Settings::object()), "{}");
}

TEST(SettingsJSON, NumbersKeepTheirTypeAndValue) {
  // The values sit at the edges: 18446744073709551615 is the largest unsigned 64-bit integer and
  // 5e-324 the smallest positive double. 1.0 would become an integer if its ".0" were lost.
  const std::string text =
      R"({"big": 18446744073709551615, "neg": -5, "one": 1.0, "tenth": 0.1, "huge": 1e300,
          "tiny": 5e-324, "third": 0.3333333333333333, "zero": 0, "negzero": -0.0})";
  const Settings original = Settings::parse(text);
  const Settings again = Settings::parse(settingsJSON(original));
  for (const auto& [key, value] : original.items()) {
    // The type needs its own check because nlohmann compares numbers by value across types, so an
    // integer 1 would equal the float 1.0.
    EXPECT_EQ(again[key].type(), value.type()) << key;
    EXPECT_EQ(again[key], value) << key;
  }
  EXPECT_TRUE(again["one"].is_number_float());
  EXPECT_EQ(again["tenth"].get<double>(), 0.1);
  // -0.0 equals 0.0, so the comparison in the loop can't notice a lost sign.
  EXPECT_TRUE(std::signbit(again["negzero"].get<double>()));
}

TEST(SettingsJSON, TextThatIsNotUTF8IsAnError) {
  // The byte ff occurs nowhere in UTF-8. nlohmann's strict handler throws its own type_error for
  // it, which settingsJSON has to turn into a system_error.
  const Settings settings = {{"command", std::string("/a\xff")}};
  try {
    settingsJSON(settings);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EILSEQ);
  }
}

TEST(BackupStamp, IsISO8601InUTCWithDashesForColons) {
  EXPECT_EQ(backupStamp(testing::fixedNow()), "2025-01-31T07-06-40Z");
  // 999 ms past the second must still give 40, not 41: the fraction is floored, not rounded.
  EXPECT_EQ(backupStamp(testing::fixedNow() + std::chrono::milliseconds(999)),
            "2025-01-31T07-06-40Z");
  EXPECT_EQ(backupStamp(std::chrono::system_clock::time_point()), "1970-01-01T00-00-00Z");
}

class JSONSettingsTest : public ::testing::Test {
 protected:
  // The error of reading settings.json holding `content`; nothing when it
  // is read.
  std::optional<ConnectError> readingError(const std::string& content) {
    // Overwrites the same settings.json on each call, so a test can loop over contents. An
    // exception other than ConnectError is not caught here and fails the test.
    home_.write("settings.json", content);
    try {
      connector_.readSettings(home_.path("settings.json"));
      return std::nullopt;
    } catch (const ConnectError& error) {
      return error;
    }
  }

  std::string file() const { return home_.path("settings.json").string(); }

  // Must stay declared before connector_: members are initialised in declaration order, and
  // connector_'s initialiser uses home_.
  TempHome home_;
  AgentConnector connector_ = testing::makeConnector(home_);
};

TEST_F(JSONSettingsTest, NothingThereOrBlankReadsAsAnEmptyObject) {
  EXPECT_EQ(connector_.readSettings(home_.path("missing.json")), Settings::object());
  // Blank text is no JSON, so it has to be recognised before parsing; otherwise an empty file
  // would be refused as unreadable.
  for (const std::string blank : {"", "\n\n", " \t\r\n  "}) {
    home_.write("blank.json", blank);
    EXPECT_EQ(connector_.readSettings(home_.path("blank.json")), Settings::object());
  }
}

TEST_F(JSONSettingsTest, AnythingButAJSONObjectIsUnreadable) {
  // The first two are valid JSON but not objects. The rest break the grammar: a trailing comma, a
  // comment, text after the object, a cut-off literal, a byte that is not UTF-8, a form feed (no
  // JSON whitespace) and single quotes.
  const std::string cases[] = {
      "[1, 2]",       "\"text\"", "{\"a\": 1,}",       "// note\n{}", "{} {}",
      "{\"a\": 1} x", "nul",      "{\"a\": \"\xff\"}", "\f{}",        "{\"a\": 'x'}",
  };
  for (const std::string& content : cases) {
    home_.write(".cursor/mcp.json", content);
    const fs::path file = home_.path(".cursor/mcp.json");
    try {
      connector_.readSettings(file);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "read: " << content;
    } catch (const ConnectError& error) {
      EXPECT_EQ(error, ConnectError::unreadable(file.string())) << content;
      EXPECT_EQ(error.errorDescription(), "Can't read " + file.string() +
                                              " as settings. Fix it or move it aside, then try "
                                              "again.");
    }
  }
}

TEST_F(JSONSettingsTest, AZeroByteAnywhereIsUnreadable) {
  using namespace std::string_literals;
  // nlohmann takes a zero byte for the end of the text, so the first would
  // read as {"theme": "dark"} and lose the rest.
  for (const std::string& content : {
           "{\"theme\": \"dark\"}\0{\"mine\": [1, 2, 3]}"s,
           "{\"a\": 1}\0"s,
           "\0{}"s,
           "{\"a\": \"x\0y\"}"s,
           "{\"a\": 1\0}"s,
       }) {
    // The s suffix on the literals matters here: it keeps their full length, while a string built
    // from a plain char pointer would end at the first zero byte and test something else.
    EXPECT_EQ(readingError(content), ConnectError::unreadable(file())) << content;
  }
}

TEST_F(JSONSettingsTest, ANumberBeyondADoublesRangeIsJSONThatIsReadButNotEdited) {
  // A double ends near 1.8e308, so 1E+309 is just beyond it. For 1e400 the first parse fails and
  // the second, of {"theme": "dark", "n": [null]}, succeeds; readSettings then checks the original
  // bytes, finds 1e400 and asks for an edit by hand.
  for (const std::string number : {"1e400", "-1e400", "1E+309", "123e1234567890"}) {
    const std::string content = R"({"theme": "dark", "n": [)" + number + "]}";
    EXPECT_EQ(readingError(content), ConnectError::editByHand(file())) << number;
    const Settings reported = internal::readSettingsToReport(home_.path("settings.json"));
    EXPECT_EQ(reported["theme"], "dark") << number;
  }
  // Not JSON, with or without such a number.
  for (const std::string content : {R"({"n": 01e400})", R"({"n": 1e400,})", R"({"n": 1e400e1})"}) {
    // 01e400 and 1e400e1 don't fit the number grammar, so they are not replaced by null and the
    // second parse fails too. In the middle case the number is replaced, but the trailing comma
    // remains.
    EXPECT_EQ(readingError(content), ConnectError::unreadable(file())) << content;
  }
}

TEST_F(JSONSettingsTest, NestingBeyondAnyAgentsIsUnreadable) {
  // 100000 levels are far past the limit of 512, and 100 are well within it. The brackets are
  // balanced, so depth is the sole reason for the refusal.
  home_.write("deep.json", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_THROW(connector_.readSettings(home_.path("deep.json")), ConnectError);
  home_.write("fine.json", "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}");
  EXPECT_NO_THROW(connector_.readSettings(home_.path("fine.json")));
}

TEST_F(JSONSettingsTest, AFolderInThePlaceIsAReadError) {
  // A folder passes the check that something exists at the path, so the failure comes from the
  // read itself. It must reach the caller with its system code, not be reported as bad settings.
  fs::create_directories(home_.path("dir.json"));
  try {
    connector_.readSettings(home_.path("dir.json"));
    FAIL() << "no error";
  } catch (const ConnectError&) {
    FAIL() << "a read error is not a ConnectError";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
  }
}

TEST_F(JSONSettingsTest, TheFirstWriteCreatesFoldersAndMakesNoBackup) {
  // Neither a nor a/b exists yet, so the folders have to be created before the write. The backup
  // step finds no target and returns.
  connector_.writeSettings("{}", home_.path("a/b/settings.json"));
  EXPECT_EQ(home_.read("a/b/settings.json"), "{}");
  EXPECT_TRUE(home_.backups("a/b/settings.json").empty());
}

TEST_F(JSONSettingsTest, WritesWithinOneSecondGetNumberedBackups) {
  // Each write first copies what is there: "one" takes the plain name, "two" finds it taken and
  // gets -2, "three" gets -3. "four" is never overwritten, so it has no backup.
  home_.write(".claude/settings.json", "one");
  connector_.writeSettings("two", home_.path(".claude/settings.json"));
  connector_.writeSettings("three", home_.path(".claude/settings.json"));
  connector_.writeSettings("four", home_.path(".claude/settings.json"));
  EXPECT_EQ(home_.backups(".claude/settings.json"),
            (std::vector<std::string>{"settings.json.orvo-backup-2025-01-31T07-06-40Z",
                                      "settings.json.orvo-backup-2025-01-31T07-06-40Z-2",
                                      "settings.json.orvo-backup-2025-01-31T07-06-40Z-3"}));
  EXPECT_EQ(home_.read(".claude/settings.json.orvo-backup-2025-01-31T07-06-40Z"), "one");
  EXPECT_EQ(home_.read(".claude/settings.json.orvo-backup-2025-01-31T07-06-40Z-2"), "two");
  EXPECT_EQ(home_.read(".claude/settings.json"), "four");
}

TEST_F(JSONSettingsTest, APrivateFileAndItsBackupStayPrivate) {
  home_.write(".claude.json", "{\"oauthAccount\": \"token\"}", 0600);
  connector_.writeSettings("{}", home_.path(".claude.json"));
  EXPECT_EQ(modeOf(home_.path(".claude.json")), 0600u);
  // Stops the test here when there is no backup, since front() on an empty vector below would be
  // undefined. The name can be passed straight to path() because the file lies at the top of the
  // home.
  ASSERT_EQ(home_.backups(".claude.json").size(), 1u);
  EXPECT_EQ(modeOf(home_.path(home_.backups(".claude.json").front())), 0600u);
}

TEST_F(JSONSettingsTest, ASymbolicLinkStaysAndItsBackupGoesBesideTheTarget) {
  home_.write("dotfiles/claude/settings.json", "old");
  fs::create_directories(home_.path(".claude"));
  fs::create_symlink(home_.path("dotfiles/claude/settings.json"),
                     home_.path(".claude/settings.json"));
  // The link is resolved before anything is written. Replacing the path as given would put a plain
  // file where the link was and leave the real settings old.
  connector_.writeSettings("new", home_.path(".claude/settings.json"));
  EXPECT_TRUE(fs::is_symlink(home_.path(".claude/settings.json")));
  EXPECT_EQ(home_.read("dotfiles/claude/settings.json"), "new");
  EXPECT_EQ(home_.backups("dotfiles/claude/settings.json").size(), 1u);
  EXPECT_TRUE(home_.backups(".claude/settings.json").empty());
}

TEST_F(JSONSettingsTest, AFailedWriteLeavesTheFileAsItWas) {
  // The target's parent is a regular file, so nothing can be created beneath it. The failure must
  // surface as a system_error and leave that file's text alone.
  home_.write("blocked", "a file where a folder should be");
  EXPECT_THROW(connector_.writeSettings("{}", home_.path("blocked/settings.json")),
               std::system_error);
  EXPECT_EQ(home_.read("blocked"), "a file where a folder should be");
}

TEST_F(JSONSettingsTest, BackUpOfNothingDoesNothing) {
  connector_.backUp(home_.path("missing.json"));
  // The snapshot covers the whole home, so a stray folder or an empty backup would show up as
  // well.
  EXPECT_TRUE(home_.snapshot().empty());
}

TEST_F(JSONSettingsTest, BackUpCopiesAndLeavesTheFile) {
  home_.write("mcp.json", "{\"x\": 1}");
  connector_.backUp(home_.path("mcp.json"));
  EXPECT_EQ(home_.read("mcp.json"), "{\"x\": 1}");
  EXPECT_EQ(home_.read("mcp.json.orvo-backup-2025-01-31T07-06-40Z"), "{\"x\": 1}");
}

TEST_F(JSONSettingsTest, ServerLocationOfEveryAgent) {
  const fs::path h = home_.home();
  EXPECT_EQ(connector_.serverLocation(AgentKind::claudeCode),
            std::make_pair(std::string("mcpServers"), h / ".claude.json"));
  EXPECT_EQ(connector_.serverLocation(AgentKind::cursor),
            std::make_pair(std::string("mcpServers"), h / ".cursor/mcp.json"));
  // The location is given for a TOML file too, although serverEntry has no JSON entry for this
  // agent.
  EXPECT_EQ(connector_.serverLocation(AgentKind::codex),
            std::make_pair(std::string("mcp_servers"), h / ".codex/config.toml"));
  EXPECT_EQ(connector_.serverLocation(AgentKind::claudeDesktop),
            std::make_pair(std::string("mcpServers"),
                           h / "Library/Application Support/Claude/claude_desktop_config.json"));
  EXPECT_EQ(connector_.serverLocation(AgentKind::vscode),
            std::make_pair(std::string("mcpServers"), h / ".copilot/mcp-config.json"));
}

TEST_F(JSONSettingsTest, ServerEntryOfEveryAgent) {
  const std::string& path = testing::helperPath;
  // Spelled with Settings::array because nlohmann guesses the type of a bare braced list, and
  // takes a list of pairs that start with a string for an object. Member order in the expected
  // entries below doesn't matter, as objects are sorted by key.
  const Settings mcp = Settings::array({"mcp"});
  EXPECT_EQ(
      connector_.serverEntry(AgentKind::claudeCode),
      Settings({{"type", "stdio"}, {"command", path}, {"args", mcp}, {"env", Settings::object()}}));
  EXPECT_EQ(connector_.serverEntry(AgentKind::cursor),
            Settings({{"type", "stdio"}, {"command", path}, {"args", mcp}}));
  EXPECT_EQ(connector_.serverEntry(AgentKind::claudeDesktop),
            Settings({{"command", path}, {"args", mcp}}));
  EXPECT_EQ(connector_.serverEntry(AgentKind::vscode),
            Settings({{"type", "local"},
                      {"command", path},
                      {"args", mcp},
                      {"tools", Settings::array({"*"})}}));
  // This agent's format is not JSON, so the entry is an empty object without even a command.
  EXPECT_EQ(connector_.serverEntry(AgentKind::codex), Settings::object());
}

TEST_F(JSONSettingsTest, SetServerEntryKeepsOtherServersAndMembers) {
  Settings settings =
      Settings::parse(R"({"mcpServers": {"other": {"command": "x"}}, "theme": "dark"})");
  connector_.setServerEntry(settings, "mcpServers", AgentKind::cursor);
  EXPECT_EQ(settings, Settings::parse(R"({"mcpServers": {"other": {"command": "x"},
      "orvo": {"type": "stdio", "command": "/Applications/Orvo.app/Contents/Helpers/orvo",
               "args": ["mcp"]}}, "theme": "dark"})"));
}

TEST_F(JSONSettingsTest, SetServerEntryReplacesAWholeOldEntryAndAKeyOfAnotherType) {
  Settings settings =
      Settings::parse(R"({"mcpServers": {"orvo": {"command": "old", "extra": 1}}})");
  connector_.setServerEntry(settings, "mcpServers", AgentKind::claudeDesktop);
  // Comparing the whole entry shows that "extra" is gone: the old entry is replaced, not merged
  // into.
  EXPECT_EQ(settings["mcpServers"]["orvo"], connector_.serverEntry(AgentKind::claudeDesktop));

  // A string under the key can't hold servers, so it gives way to a new object with the one entry.
  Settings text = Settings::parse(R"({"mcpServers": "text"})");
  connector_.setServerEntry(text, "mcpServers", AgentKind::cursor);
  EXPECT_EQ(text,
            Settings({{"mcpServers", {{"orvo", connector_.serverEntry(AgentKind::cursor)}}}}));
}

TEST(DeleteServerEntry, LeavesAnEmptyObjectBehind) {
  Settings settings = Settings::parse(R"({"mcpServers": {"orvo": {}}})");
  AgentConnector::deleteServerEntry(settings, "mcpServers");
  EXPECT_EQ(settings, Settings::parse(R"({"mcpServers": {}})"));
}

TEST(DeleteServerEntry, ChangesNothingWithoutAnObjectUnderTheKey) {
  // In turn: no such key, an array that merely contains the text "orvo", and an object without
  // that entry. The lookup must not insert the missing key, as operator[] would.
  for (const std::string text :
       {R"({"theme": 1})", R"({"mcpServers": ["orvo"]})", R"({"mcpServers": {"other": {}}})"}) {
    Settings settings = Settings::parse(text);
    AgentConnector::deleteServerEntry(settings, "mcpServers");
    EXPECT_EQ(settings, Settings::parse(text));
  }
}

TEST(GenericConfig, IsSortedSettingsJSONWithPlainSlashes) {
  EXPECT_EQ(AgentConnector::genericConfig("/Applications/Orvo.app/Contents/Helpers/orvo"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"orvo\": {\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\": \"/Applications/Orvo.app/Contents/Helpers/orvo\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(GenericConfig, APathJSONCannotCarryGivesTheEmptyText) {
  // settingsJSON throws for the byte ff; genericConfig catches that and returns an empty string,
  // so its callers see no exception.
  EXPECT_EQ(AgentConnector::genericConfig("/a\xff"), "");
}

}  // namespace
}  // namespace orvo
