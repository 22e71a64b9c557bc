/*
 * Pins the edits that work at toml++ positions by comparing whole texts byte for byte, first as
 * pure functions and then through AgentConnector on a config.toml in a temporary home. The round
 * trips in `spellings` feed both: putting in and taking out are checked on the strings alone, then
 * expectRoundTrip connects, connects again and disconnects on disk. The trips in `additions` begin
 * without an entry and go through the connector only. The remaining tests cover texts for which an
 * edit gives nothing or gives the text back.
 */
#include "orvo/connector/codex_toml_positions.hpp"

#include <gtest/gtest.h>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/testing/codex_documents.hpp"
#include "orvo/connector/testing/temp_home.hpp"

namespace orvo {
namespace {

using testing::parsedTOML;
using testing::TempHome;
using testing::withoutOrvo;

// Orvo's two members as this copy's connector writes them.
const std::string command = "command = \"" + testing::helperPath + "\"";
// This and `command` have to stay above the tables of cases: strings at namespace scope are built
// from top to bottom within a file, and the tables concatenate them while they are being built
// themselves.
const std::string args = "args = [\"mcp\"]";

// Only the first line feed and the character before it decide. In "a\r\r\n" that character is the
// second carriage return, so the answer is "\r\n"; in "\n\r\n" the first feed has nothing before
// it, so the answer is "\n" although a CRLF follows.
TEST(LineEndOf, IsTheEndOfTheFirstLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"a = 1\r\nb = 2\n", "\r\n"},
      {"a = 1\nb = 2\r\n", "\n"},
      {"a = 1", "\n"},
      {"", "\n"},
      {"\r\n", "\r\n"},
      {"a\r\r\n", "\r\n"},
      {"\n\r\n", "\n"},
  };
  // `text` refers into `cases`, so the string outlives the view that is returned, even if that
  // view points into it.
  for (const auto& [text, lineEnd] : cases) EXPECT_EQ(lineEndOf(text), lineEnd) << text;
}

// A config.toml, what connecting makes of it and what disconnecting then
// leaves.
struct RoundTrip {
  // Printed with each failure, because one test walks a whole table and the texts alone would not
  // tell which trip failed.
  std::string name;
  // Has to be valid TOML, or expectRoundTrip stops before it connects. It may be empty.
  std::string original;
  // Serves as expected output and as input: putting Orvo into this text again must give it back
  // unchanged.
  std::string connected;
  // Not always the original less an entry. For "mcp_servers = {}" it is "mcp_servers = { }", since
  // the member goes in with a space on each side and one of them stays after the cut.
  std::string disconnected;
};

// Orvo's entry in a spelling; disconnecting leaves the original with the
// bytes of Orvo's entry cut out (by hand, here).
const std::vector<RoundTrip> spellings = {
    {"CRLF line ends",
     "model = \"o3\"\r\n[mcp_servers.orvo]\r\ncommand = \"/old\"\r\n\r\n[profiles.x]\r\nk = 1\r\n",
     "model = \"o3\"\r\n[mcp_servers.orvo]\r\n" + command + "\r\n" + args +
         "\r\n\r\n[profiles.x]\r\nk = 1\r\n",
     "model = \"o3\"\r\n[profiles.x]\r\nk = 1\r\n"},
    {"CRLF line ends and dotted keys", "mcp_servers.orvo.command = \"/old\"\r\nmodel = \"o3\"\r\n",
     "mcp_servers.orvo." + command + "\r\nmcp_servers.orvo." + args + "\r\nmodel = \"o3\"\r\n",
     "model = \"o3\"\r\n"},
    {"a comment after the header",
     "model = \"o3\"\n[mcp_servers.orvo] # Orvo\ncommand = \"/old\"\n",
     "model = \"o3\"\n[mcp_servers.orvo] # Orvo\n" + command + "\n" + args + "\n",
     "model = \"o3\"\n"},
    {"spaces in the header",
     "[ mcp_servers.orvo ]\ncommand = \"/old\"\nargs = [\"mcp\", \"--verbose\"]\n\n[x]\nk = 1\n",
     "[ mcp_servers.orvo ]\n" + command + "\n" + args + "\n\n[x]\nk = 1\n", "[x]\nk = 1\n"},
    {"a literal-quoted key", "[mcp_servers.'orvo']\ncommand = '/old'\n",
     "[mcp_servers.'orvo']\n" + command + "\n" + args + "\n", ""},
    {"an inline table under [mcp_servers]",
     "model = \"o3\"\n[mcp_servers]\norvo = { command = \"/old\" }\nother = { command = \"npx\" "
     "}\n",
     "model = \"o3\"\n[mcp_servers]\norvo = { " + command + ", " + args +
         " }\nother = { command = \"npx\" }\n",
     "model = \"o3\"\n[mcp_servers]\nother = { command = \"npx\" }\n"},
    {"inline tables all the way",
     "mcp_servers = { orvo = { command = \"/old\", args = [] }, other = { command = \"npx\" } }\n",
     "mcp_servers = { orvo = { " + command + ", " + args + " }, other = { command = \"npx\" } }\n",
     "mcp_servers = { other = { command = \"npx\" } }\n"},
    {"Orvo last in an inline table", "mcp_servers = { other = { command = \"npx\" }, orvo = {} }\n",
     "mcp_servers = { other = { command = \"npx\" }, orvo = { " + command + ", " + args + " } }\n",
     "mcp_servers = { other = { command = \"npx\" } }\n"},
    {"dotted keys in an inline table, between others",
     "mcp_servers = { orvo.command = \"/old\", b = { command = \"b\" },\torvo.args = [] }\n",
     "mcp_servers = { orvo." + command + ", b = { command = \"b\" },\torvo." + args + " }\n",
     "mcp_servers = { b = { command = \"b\" } }\n"},
    {"dotted keys", "mcp_servers.orvo.command = \"/old\"\nmodel = \"o3\"\n",
     "mcp_servers.orvo." + command + "\nmcp_servers.orvo." + args + "\nmodel = \"o3\"\n",
     "model = \"o3\"\n"},
    {"dotted keys under [mcp_servers]",
     "[mcp_servers]\n  orvo.command = \"/old\"\n  orvo.args = [\"mcp\"]\nother.command = \"npx\"\n",
     "[mcp_servers]\n  orvo." + command + "\n  orvo.args = [\"mcp\"]\nother.command = \"npx\"\n",
     "[mcp_servers]\nother.command = \"npx\"\n"},
    {"comments everywhere",
     "# Codex\nmodel = \"o3\" # the model\n\n# Orvo\n[mcp_servers.orvo] # by hand\n# the "
     "client\ncommand = \"/old\" # old\nargs = [\"mcp\"] # its command\n# after Orvo\n\n[x] # "
     "x\nk = 1 # one\n",
     "# Codex\nmodel = \"o3\" # the model\n\n# Orvo\n[mcp_servers.orvo] # by hand\n# the "
     "client\n" +
         command + " # old\nargs = [\"mcp\"] # its command\n# after Orvo\n\n[x] # x\nk = 1 # one\n",
     "# Codex\nmodel = \"o3\" # the model\n\n# Orvo\n[x] # x\nk = 1 # one\n"},
    {"[mcp_servers.orvo.env] sub-tables",
     "[mcp_servers.orvo] # Orvo\ncommand = \"/old\"\n[mcp_servers.orvo.env]\nLOG = \"1\"\n"
     "[mcp_servers.other]\ncommand = \"npx\"\n",
     "[mcp_servers.orvo] # Orvo\n" + command + "\n" + args +
         "\n[mcp_servers.orvo.env]\nLOG = \"1\"\n[mcp_servers.other]\ncommand = \"npx\"\n",
     "[mcp_servers.other]\ncommand = \"npx\"\n"},
    {"Orvo's table among others",
     "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.'orvo']\n  command = \"/old\"\n  "
     "startup_timeout_sec = 20\n\n[mcp_servers.b]\ncommand = \"b\"\n",
     "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.'orvo']\n  " + command +
         "\n  startup_timeout_sec = 20\n  " + args + "\n\n[mcp_servers.b]\ncommand = \"b\"\n",
     "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.b]\ncommand = \"b\"\n"},
    {"a byte order mark", "\xEF\xBB\xBF[mcp_servers.orvo]\ncommand = \"/old\"\n\n[x]\nk = 1\n",
     "\xEF\xBB\xBF[mcp_servers.orvo]\n" + command + "\n" + args + "\n\n[x]\nk = 1\n",
     "\xEF\xBB\xBF[x]\nk = 1\n"},
    {"no final line feed", "model = \"o3\"\n[ mcp_servers.orvo ]\ncommand = \"/old\"",
     "model = \"o3\"\n[ mcp_servers.orvo ]\n" + command + "\n" + args, "model = \"o3\"\n"},
    {"a header as the last line", "model = \"o3\"\n\n[mcp_servers.orvo] # Orvo",
     "model = \"o3\"\n\n[mcp_servers.orvo] # Orvo\n" + command + "\n" + args, "model = \"o3\"\n"},
    {"Unicode in other tables",
     "[profiles.\"caf\u00e9\"]\nmodel = \"\u00f63 \u2014 "
     "\U0001F600\"\n\"\u043a\u043b\u044e\u0447\" "
     "= \"\u2713\"\n[mcp_servers.\"orvo\"] # \u00fc\ncommand = \"/\u00e4lt\"\n",
     "[profiles.\"caf\u00e9\"]\nmodel = \"\u00f63 \u2014 "
     "\U0001F600\"\n\"\u043a\u043b\u044e\u0447\" "
     "= \"\u2713\"\n[mcp_servers.\"orvo\"] # \u00fc\n" +
         command + "\n" + args + "\n",
     "[profiles.\"caf\u00e9\"]\nmodel = \"\u00f63 \u2014 "
     "\U0001F600\"\n\"\u043a\u043b\u044e\u0447\" "
     "= \"\u2713\"\n"},
    {"Unicode before the value on its line",
     "[mcp_servers]\n\"\u00fc\" = { command = \"\u00e4\" }\norvo = { note = \"\U0001F600 \u2713\", "
     "command = \"/old\" }\n",
     "[mcp_servers]\n\"\u00fc\" = { command = \"\u00e4\" }\norvo = { note = \"\U0001F600 "
     "\u2713\", " +
         command + ", " + args + " }\n",
     "[mcp_servers]\n\"\u00fc\" = { command = \"\u00e4\" }\n"},
    {"Orvo's server as another value", "[mcp_servers]\norvo = \"/old\"\n[x]\nk = 1\n",
     "[mcp_servers]\norvo = { " + command + ", " + args + " }\n[x]\nk = 1\n",
     "[mcp_servers]\n[x]\nk = 1\n"},
    {"a multi-line value in Orvo's table",
     "[mcp_servers . orvo]\ncommand = \"/old\"\nargs = [\n  \"mcp\",\n  \"-v\",\n]\n",
     "[mcp_servers . orvo]\n" + command + "\n" + args + "\n", ""},
};

// What is missing goes in where the spelling has room for it. In "Orvo's table among others" the
// new args line follows startup_timeout_sec, the last key, with its indent of two spaces and above
// the blank line. With dotted keys it becomes a second dotted line, and `orvo = "/old"`, which is
// no table, is replaced as a whole.
TEST(PuttingServerInPlace, ChangesOnlyOrvosValuesInEverySpelling) {
  for (const RoundTrip& spelling : spellings) {
    // An empty optional equals no string, so an edit that gives nothing fails here too.
    EXPECT_EQ(puttingServerInPlace(spelling.original, testing::helperPath), spelling.connected)
        << spelling.name;
    // Now both values are already right. An edit that added args without looking for it would
    // write the key twice, which TOML forbids.
    EXPECT_EQ(puttingServerInPlace(spelling.connected, testing::helperPath), spelling.connected)
        << spelling.name;
  }
}

// The cut begins at the header and not at the comment above it: in "comments everywhere" the line
// "# Orvo" stays, while "# after Orvo" and the blank line below it go. In "a header as the last
// line" the cut reaches the end of the text, so the blank line above goes as well and "model =
// \"o3\"\n" is left.
TEST(TakingServerOutInPlace, CutsOrvosEntryInEverySpelling) {
  for (const RoundTrip& spelling : spellings) {
    // Where Orvo was all there was, the result is an empty string, which is a success and differs
    // from std::nullopt.
    EXPECT_EQ(takingServerOutInPlace(spelling.original), spelling.disconnected) << spelling.name;
    // The same result is due from the connected text, so the cut must also take what putting in
    // has added, such as the second dotted line.
    EXPECT_EQ(takingServerOutInPlace(spelling.connected), spelling.disconnected) << spelling.name;
  }
}

// Connect, status, a second connect and disconnect, with no agent tool, so
// that the connector edits config.toml itself: each gives the text of
// `trip`, which toml++ reads with every key but Orvo's as in the original.
void expectRoundTrip(const RoundTrip& trip) {
  // A new home for each trip, so that no config.toml or backup of the trip before is there. It is
  // declared before the connector made from it and so is destroyed after it.
  const TempHome home;
  const AgentConnector connector = testing::makeConnector(home);
  home.write(".codex/config.toml", trip.original);
  const std::optional<toml::table> original = parsedTOML(trip.original);
  // ASSERT returns from this helper only, so the loop in the calling test goes on with the next
  // trip. It also guards the dereferences of `original` below.
  ASSERT_TRUE(original) << trip.name;

  EXPECT_NO_THROW(connector.connect(AgentKind::codex, false)) << trip.name;
  const std::string connected = home.read(".codex/config.toml");
  EXPECT_EQ(connected, trip.connected) << trip.name;
  const std::optional<toml::table> config = parsedTOML(connected);
  ASSERT_TRUE(config) << trip.name;
  // Checks the expected text as well: if `connected` in a trip had lost a key of another server by
  // a slip, the comparison of strings could pass, but this one would fail.
  EXPECT_EQ(withoutOrvo(*config), withoutOrvo(*original)) << trip.name;
  EXPECT_EQ(connector.status(AgentKind::codex).mcp, EntryState::ours()) << trip.name;

  EXPECT_NO_THROW(connector.connect(AgentKind::codex, false)) << trip.name;
  // Compared with what the first connect wrote, not with the trip, so a change made by the second
  // connect shows up even when the first result was already wrong.
  EXPECT_EQ(home.read(".codex/config.toml"), connected) << trip.name << ", again";

  EXPECT_NO_THROW(connector.disconnect(AgentKind::codex)) << trip.name;
  const std::string disconnected = home.read(".codex/config.toml");
  EXPECT_EQ(disconnected, trip.disconnected) << trip.name;
  const std::optional<toml::table> left = parsedTOML(disconnected);
  ASSERT_TRUE(left) << trip.name;
  // A lookup through a missing key gives an empty view in toml++ and no error, so this holds
  // whether mcp_servers is gone altogether or only lacks Orvo.
  EXPECT_FALSE((*left)["mcp_servers"]["orvo"]) << trip.name;
  EXPECT_EQ(withoutOrvo(*left), withoutOrvo(*original)) << trip.name;
  EXPECT_EQ(connector.status(AgentKind::codex).mcp, EntryState::absent()) << trip.name;
}

// The spellings that the pure functions were tested with now pass through the connector, so an
// edit that is right as a string but refused, or written differently, fails here.
TEST(CodexTOMLSpellings, ConnectStatusAndDisconnectKeepEveryOtherByte) {
  for (const RoundTrip& spelling : spellings) expectRoundTrip(spelling);
}

// A file without Orvo: disconnecting leaves it as it was, but for the line
// end that its last line gets. The line edits handle the files with line
// feeds, Orvo's places the others.
const std::string orvoTable = "[mcp_servers.orvo]\n" + command + "\n" + args + "\n";
// Each line ends in "\r\n", the last one too, so a single bare line feed among the added lines
// shows up as a difference.
const std::string orvoTableCRLF = "[mcp_servers.orvo]\r\n" + command + "\r\n" + args + "\r\n";

// An appended table is set off by one blank line in the file's own line ends, and a missing last
// line end is supplied first: "k = 1" becomes "k = 1\r\n\r\n" and then the table, and
// disconnecting leaves "k = 1\r\n". An empty file gets no blank line. An inline mcp_servers table
// cannot be extended by a header further down, so there Orvo goes inside the braces.
const std::vector<RoundTrip> additions = {
    {"CRLF line ends", "model = \"o3\"\r\n", "model = \"o3\"\r\n\r\n" + orvoTableCRLF,
     "model = \"o3\"\r\n"},
    {"CRLF line ends and no final line end", "model = \"o3\"\r\nk = 1",
     "model = \"o3\"\r\nk = 1\r\n\r\n" + orvoTableCRLF, "model = \"o3\"\r\nk = 1\r\n"},
    {"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n" + orvoTable, "model = \"o3\"\n"},
    {"a byte order mark", "\xEF\xBB\xBFmodel = \"o3\"\n",
     "\xEF\xBB\xBFmodel = \"o3\"\n\n" + orvoTable, "\xEF\xBB\xBFmodel = \"o3\"\n"},
    {"Unicode in other tables", "[profiles.\"caf\u00e9\"]\nmodel = \"\U0001F600\"\n",
     "[profiles.\"caf\u00e9\"]\nmodel = \"\U0001F600\"\n\n" + orvoTable,
     "[profiles.\"caf\u00e9\"]\nmodel = \"\U0001F600\"\n"},
    {"an inline servers table", "mcp_servers = { other = { command = \"npx\" } }\n",
     "mcp_servers = { other = { command = \"npx\" }, orvo = { " + command + ", " + args + " } }\n",
     "mcp_servers = { other = { command = \"npx\" } }\n"},
    {"an empty inline servers table", "mcp_servers = {}\n",
     "mcp_servers = { orvo = { " + command + ", " + args + " } }\n", "mcp_servers = { }\n"},
    {"nothing", "", orvoTable, ""},
};

// The second connect in expectRoundTrip matters most here: it has to find the entry that the first
// one added and must not append another.
TEST(CodexTOMLSpellings, ConnectingAFileWithoutOrvoAddsItsTableInTheFilesLineEnds) {
  for (const RoundTrip& addition : additions) expectRoundTrip(addition);
}

// The first two texts do not parse: a header left open and a key given twice. The other four are
// valid TOML but offer no place for the edit: mcp_servers is a number or an array of tables, Orvo
// is an array of tables, or command is itself a table.
TEST(PuttingServerInPlace, GivesNothingForTextThatIsNotTOMLOrAnEntryItCannotChange) {
  // The braces hold plain C strings; each becomes a std::string of its own for one pass of the
  // loop.
  for (const std::string text :
       {"[broken\n", "a = 1\na = 2\n", "mcp_servers = 1\n", "[[mcp_servers]]\nx = 1\n",
        "[[mcp_servers.orvo]]\ncommand = \"/old\"\n", "[mcp_servers.orvo.command]\nx = 1\n"}) {
    EXPECT_EQ(puttingServerInPlace(text, testing::helperPath), std::nullopt) << text;
  }
}

// The two outcomes must stay apart: nothing means that the text could not be read, while the
// unchanged text, even an empty one, means that there was no entry to cut.
TEST(TakingServerOutInPlace, GivesNothingForTextThatIsNotTOMLAndTheTextWithoutAnEntry) {
  EXPECT_EQ(takingServerOutInPlace("[broken\n"), std::nullopt);
  // Orvo's headers are plain to see here, but a control character at the start is not TOML, so no
  // cut is made at all.
  EXPECT_EQ(takingServerOutInPlace("\x01[mcp_servers.orvo]\n[[mcp_servers.orvo]]"), std::nullopt);
  for (const std::string text : {"", "a = 1", "[mcp_servers.other]\ncommand = \"x\"\n"}) {
    EXPECT_EQ(takingServerOutInPlace(text), text);
  }
}

// Putting Orvo in refuses this spelling, but taking it out does not. Each of the two headers is
// cut up to the next one, so "x = 1", the blank line and "y = 2" go, and [b] follows "a = 1"
// directly.
TEST(TakingServerOutInPlace, AnArrayOfTablesGoesWithEveryTableOfIt) {
  EXPECT_EQ(takingServerOutInPlace("a = 1\n[[mcp_servers.orvo]]\nx = 1\n\n[[mcp_servers.orvo]]\n"
                                   "y = 2\n[b]\nc = 3\n"),
            "a = 1\n[b]\nc = 3\n");
}

}  // namespace
}  // namespace orvo
