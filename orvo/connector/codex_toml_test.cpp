/*
 * Pins the edits that go line by line through config.toml and know Orvo's table in two header
 * spellings. The tests build up from recognising a header and reading a quoted value to finding
 * the command, cutting the tables and upserting, which drops old tables and puts a new one at the
 * end. The written text is compared byte for byte and also read back with toml++ as an independent
 * parser. The fixture at the end runs upserting through AgentConnector::editTOML on a real file,
 * where creating, backing up and refusing come in.
 */
#include "orvo/connector/codex_toml.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/testing/temp_home.hpp"

namespace orvo {
namespace {

using testing::TempHome;

// The exact text written for "/A/orvo", used both as expected output and as input for reading and
// removing. It ends in a line feed, so text can be appended to it as new lines.
const std::string table = "[mcp_servers.orvo]\ncommand = \"/A/orvo\"\nargs = [\"mcp\"]\n";

// Sub-tables have to count, or a cut would stop at [mcp_servers.orvo.env] and leave it behind. The
// space around a header may be Unicode space too, as U+3000 and U+00A0 show.
TEST(IsServerTableHeader, OrvosHeadersInBothSpellingsAndTheirSubTables) {
  for (const std::string line :
       {"[mcp_servers.orvo]", "[mcp_servers.\"orvo\"]", "[mcp_servers.orvo.env]",
        "[mcp_servers.\"orvo\".env]", "  [mcp_servers.orvo]\t", "\u3000[mcp_servers.orvo]\u00a0"}) {
    EXPECT_TRUE(isServerTableHeader(line)) << line;
  }
}

// Matching a prefix would not do: orvo-2 and orvox are other servers. Some of these lines do name
// Orvo in TOML, with inner spaces, a literal quote or a comment, but they belong to the edits by
// position. A trailing carriage return is not trimmed, so headers in CRLF files do not match
// either.
TEST(IsServerTableHeader, NothingElseCounts) {
  for (const std::string line :
       {"[ mcp_servers.orvo ]", "[[mcp_servers.orvo]]", "[mcp_servers.orvo] # mine",
        "[mcp_servers.orvo-2]", "[mcp_servers.orvox]", "[mcp_servers]", "mcp_servers.orvo",
        "[mcp_servers.orvo]\r", "[mcp_servers.'orvo']", "[MCP_SERVERS.orvo]", ""}) {
    EXPECT_FALSE(isServerTableHeader(line)) << line;
  }
}

// In single quotes a backslash is plain text and the next quote ends the value. In double quotes a
// backslash takes the next character with it, so `"a\")` is still open and gives nothing. What
// follows the closing quote is ignored, and an empty string is a value, unlike std::nullopt.
TEST(TomlStringValue, LiteralAndBasicStrings) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"'/A/orvo'", "/A/orvo"},
      {"'a\\b'", "a\\b"},
      {"''", ""},
      {"'open", std::nullopt},
      {R"("/a\"b")", "/a\"b"},
      {R"("a\\b")", "a\\b"},
      {R"("\n")", "n"},
      {R"("")", ""},
      {R"("/a)", std::nullopt},
      {R"("a\)", std::nullopt},
      {R"("a\")", std::nullopt},
      {R"("a" # a comment)", "a"},
      {R"("a"b")", "a"},
      {"/A/orvo", std::nullopt},
      {"123", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(tomlStringValue(value), expected) << value;
}

// A path without quotes or with an open quote gives nothing. Since headers of sub-tables count as
// Orvo's, a command under [mcp_servers.orvo.env] is found as well.
TEST(TomlServerCommand, ReadsTheCommandOfOrvosTable) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"model = \"x\"\n" + table, "/A/orvo"},
      {"model = \"x\"\n[mcp_servers.orvo]\ncommand = '/A/orvo'\nargs = [\"mcp\"]\n", "/A/orvo"},
      {"[mcp_servers.orvo]\ncommand = /A/orvo\n", std::nullopt},
      {"[mcp_servers.orvo]\ncommand = \"/a\\\"b\"\n", "/a\"b"},
      {"[mcp_servers.orvo]\ncommand = \"/a\n", std::nullopt},
      {"[mcp_servers.\"orvo\"]\n  command=\"/q\"  # note\n", "/q"},
      {"[mcp_servers.orvo.env]\ncommand = \"/in-sub-table\"\n", "/in-sub-table"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tomlServerCommand(text), expected) << text;
}

// Reading starts at Orvo's header and ends at the next foreign one, so neither "/top" above it nor
// "/p" under [profiles.x] is taken.
TEST(TomlServerCommand, OnlyOrvosTableIsRead) {
  EXPECT_EQ(tomlServerCommand("command = \"/top\"\n[mcp_servers.orvo]\nargs = []\n"), std::nullopt);
  EXPECT_EQ(tomlServerCommand("[mcp_servers.other]\ncommand = \"/other\"\n"), std::nullopt);
  EXPECT_EQ(tomlServerCommand("[mcp_servers.orvo]\n[profiles.x]\ncommand = \"/p\"\n"),
            std::nullopt);
  EXPECT_EQ(tomlServerCommand(""), std::nullopt);
}

// Longer key names, a key without "=" and an empty value do not count as the command, and the walk
// goes on. `command = 1` does count and ends it, although "/A" follows. In `command == "/A"` the
// value begins with the second "=", so it is no string.
TEST(TomlServerCommand, NearMissesArePassedOverButANonStringValueEndsTheWalk) {
  EXPECT_EQ(tomlServerCommand("[mcp_servers.orvo]\ncommands = \"x\"\ncommand = \"/A\"\n"), "/A");
  EXPECT_EQ(tomlServerCommand("[mcp_servers.orvo]\ncommand\ncommand= \ncommand = \"/A\"\n"), "/A");
  EXPECT_EQ(tomlServerCommand("[mcp_servers.orvo]\ncommand_x = \"x\"\ncommand = \"/A\"\n"), "/A");
  EXPECT_EQ(tomlServerCommand("[mcp_servers.orvo]\ncommand = 1\ncommand = \"/A\"\n"), std::nullopt);
  EXPECT_EQ(tomlServerCommand("[mcp_servers.orvo]\ncommand == \"/A\"\n"), std::nullopt);
}

// "# above" stays because it precedes the header. "# below" goes, even though it stands right
// above [profiles.x], because a cut runs up to the next header line.
TEST(RemovingServerTables, DropsOrvosTablesWithTheirSubTablesUpToTheNextTable) {
  const std::string text =
      "model = \"x\"\n"
      "# above\n"
      "[mcp_servers.orvo]\n"
      "command = \"/A\"\n"
      "\n"
      "[mcp_servers.orvo.env]\n"
      "K = \"v\"\n"
      "# below\n"
      "[profiles.x]\n"
      "a = 1\n";
  EXPECT_EQ(removingServerTables(text), "model = \"x\"\n# above\n[profiles.x]\na = 1\n");
}

TEST(RemovingServerTables, TheQuotedSpellingGoesAndLookalikesStay) {
  EXPECT_EQ(removingServerTables("[mcp_servers.\"orvo\"]\ncommand = \"/A\"\n[x]\n"), "[x]\n");
  const std::string others = "[mcp_servers.orvo-2]\ncommand = \"/B\"\n[mcp_servers.orvox]\n";
  EXPECT_EQ(removingServerTables(others), others);
}

// No header follows, so the cut runs to the end of the text. The blank line before the table goes
// too: "a = 1\n\n" becomes "a = 1\n".
TEST(RemovingServerTables, ATableAtTheEndTakesEverythingAfterIt) {
  EXPECT_EQ(removingServerTables("a = 1\n\n" + table + "\n# trailing\n"), "a = 1\n");
}

// Five line feeds become two, and so do four in front of a table that ends the text. One stays
// one, and an empty text gets none.
TEST(RemovingServerTables, LeavesAtMostTwoLineFeedsAtTheEnd) {
  EXPECT_EQ(removingServerTables("a = 1\n\n\n\n\n"), "a = 1\n\n");
  EXPECT_EQ(removingServerTables("a = 1\n\n\n\n" + table), "a = 1\n\n");
  EXPECT_EQ(removingServerTables("a = 1\n"), "a = 1\n");
  EXPECT_EQ(removingServerTables(""), "");
  EXPECT_EQ(removingServerTables(table), "");
}

// Line feeds are filled up or trimmed to two: "a = 1" gains two, "a = 1\n" gains one, and "a =
// 1\n\n\n\n" loses two. In the last case the table does not keep its place but moves from the
// middle to the end, behind [b].
TEST(UpsertingServerTable, LeavesOneBlankLineBeforeTheTable) {
  const std::string orvo = "[mcp_servers.orvo]\ncommand = \"/A/orvo\"\nargs = [\"mcp\"]\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", orvo},
      {"a = 1", "a = 1\n\n" + orvo},
      {"a = 1\n", "a = 1\n\n" + orvo},
      {"a = 1\n\n", "a = 1\n\n" + orvo},
      {"a = 1\n\n\n\n", "a = 1\n\n" + orvo},
      {"a = 1\n[mcp_servers.orvo]\ncommand = \"/old\"\n[b]\nc = 2", "a = 1\n[b]\nc = 2\n\n" + orvo},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(upsertingServerTable(text, "/A/orvo"), expected) << text;
  }
}

// Without this, each further connect could add a table or a blank line to the file.
TEST(UpsertingServerTable, TwiceIsTheSameAsOnce) {
  for (const std::string text :
       {"", "a = 1", "x = 1\n\n\n[mcp_servers.orvo]\ncommand = \"/o\"\n"}) {
    const std::string once = upsertingServerTable(text, "/A/orvo");
    EXPECT_EQ(upsertingServerTable(once, "/A/orvo"), once) << text;
  }
}

TEST(UpsertingServerTable, EscapesBackslashesAndQuotesOnly) {
  // In plain characters the path is /a\b"c d and the written value is "/a\\b\"c d"; the rest of
  // the backslashes are C++ escapes.
  EXPECT_EQ(upsertingServerTable("", "/a\\b\"c d"),
            "[mcp_servers.orvo]\ncommand = \"/a\\\\b\\\"c d\"\nargs = [\"mcp\"]\n");
}

TEST(UpsertingServerTable, EscapesEveryControlCharacter) {
  // The zero byte is built with a count, because a std::string made from the literal "\0" would be
  // empty.
  const std::pair<std::string, std::string> cases[] = {
      {"\b", "\\b"},       {"\t", "\\t"},        {"\n", "\\n"},
      {"\f", "\\f"},       {"\r", "\\r"},        {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"}, {"\x1b", "\\u001B"},  {"\x1f", "\\u001F"},
      {"\x7f", "\\u007F"}, {"\u00e9", "\u00e9"}, {"\u2028", "\u2028"},
  };
  for (const auto& [character, escape] : cases) {
    // A failure prints the first byte as a number, since control characters are hard to see. The
    // cast to unsigned char keeps it from being negative: the first byte of U+00E9 prints as 195.
    EXPECT_EQ(upsertingServerTable("", "/a" + character + "b"),
              "[mcp_servers.orvo]\ncommand = \"/a" + escape + "b\"\nargs = [\"mcp\"]\n")
        << static_cast<int>(static_cast<unsigned char>(character[0]));
  }
}

// The old table stands in the middle with a sub-table, so a cut that is too long harms
// [profiles.fast], and one that is too short leaves a second [mcp_servers.orvo], which toml++
// rejects.
TEST(UpsertingServerTable, GivesTOMLThatATOMLParserReadsBack) {
  const std::string config =
      "model = \"gpt-5\"\n"
      "approval_policy = \"on-request\"\n"
      "\n"
      "[mcp_servers.other]\n"
      "command = \"npx\"\n"
      "args = [\"-y\", \"other\"]\n"
      "\n"
      "[mcp_servers.orvo]\n"
      "command = \"/Old/Orvo.app/Contents/Helpers/orvo\"\n"
      "[mcp_servers.orvo.env]\n"
      "A = \"b\"\n"
      "\n"
      "[profiles.fast]\n"
      "model = \"o4-mini\"\n";
  for (const std::string& path :
       {std::string("/Applications/Orvo.app/Contents/Helpers/orvo"),
        std::string("/Users/me/My Apps/Or\"vo\\ 2.app/Contents/Helpers/orvo"),
        std::string("/Users/j\u00f6rg/Orvo.app/Contents/Helpers/orvo")}) {
    const std::string upserted = upsertingServerTable(config, path);
    toml::table parsed;
    // A parse error is turned into a failure that shows the whole text; FAIL also leaves the test,
    // so the checks below never see an empty table.
    try {
      parsed = toml::parse(upserted);
    } catch (const toml::parse_error& error) {
      FAIL() << error.description() << "\n" << upserted;
    }
    EXPECT_EQ(parsed["mcp_servers"]["orvo"]["command"].value<std::string>(), path);
    const toml::array* args = parsed["mcp_servers"]["orvo"]["args"].as_array();
    // Stops here when args is missing or no array, because the next lines dereference the pointer.
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(args->size(), 1u);
    EXPECT_EQ((*args)[0].value<std::string>(), "mcp");
    EXPECT_EQ(parsed["mcp_servers"]["orvo"]["env"].as_table(), nullptr)
        << "the old sub-table stays";
    EXPECT_EQ(parsed["model"].value<std::string>(), "gpt-5");
    EXPECT_EQ(parsed["mcp_servers"]["other"]["command"].value<std::string>(), "npx");
    EXPECT_EQ(parsed["profiles"]["fast"]["model"].value<std::string>(), "o4-mini");
    // The connector's own reader has to undo the escapes just as toml++ does, or the quote and
    // backslash in the second path would come back wrong.
    EXPECT_EQ(tomlServerCommand(upserted), path);
  }
}

class EditTOMLTest : public ::testing::Test {
 protected:
  // The same path that upsert_ writes, so that the connector and the edited text agree on the
  // helper.
  EditTOMLTest() { connector_.helperPath = "/A/orvo"; }

  TempHome home_;
  // Members are initialised in the order of their declaration, so home_ has to stay above this
  // one, which is made from it.
  AgentConnector connector_ = testing::makeConnector(home_);
  std::function<std::string(std::string_view)> upsert_ = [](std::string_view text) {
    return upsertingServerTable(text, "/A/orvo");
  };
};

// The edit works as on an empty text, so the file holds just the table. There was nothing to keep,
// hence no backup.
TEST_F(EditTOMLTest, AMissingFileIsCreatedWithItsFolder) {
  connector_.editTOML(home_.path(".codex/config.toml"), upsert_);
  EXPECT_EQ(home_.read(".codex/config.toml"), table);
  EXPECT_TRUE(home_.backups(".codex/config.toml").empty());
}

TEST_F(EditTOMLTest, AnExistingFileIsBackedUpFirst) {
  home_.write(".codex/config.toml", "model = \"x\"\n");
  connector_.editTOML(home_.path(".codex/config.toml"), upsert_);
  EXPECT_EQ(home_.read(".codex/config.toml"), "model = \"x\"\n\n" + table);
  // ASSERT, because front() on an empty list in the next line would be undefined.
  ASSERT_EQ(home_.backups(".codex/config.toml").size(), 1u);
  EXPECT_EQ(home_.read(".codex/" + home_.backups(".codex/config.toml").front()), "model = \"x\"\n");
}

// The byte 0xff occurs nowhere in valid UTF-8. The refusal must come before the backup as well as
// before the write, so the folder is left just as it was.
TEST_F(EditTOMLTest, TextThatIsNotUTF8IsAnErrorAndNothingIsWritten) {
  home_.write(".codex/config.toml", "model = \"\xff\"\n");
  try {
    connector_.editTOML(home_.path(".codex/config.toml"), upsert_);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence);
  }
  EXPECT_EQ(home_.read(".codex/config.toml"), "model = \"\xff\"\n");
  EXPECT_TRUE(home_.backups(".codex/config.toml").empty());
}

}  // namespace
}  // namespace orvo
