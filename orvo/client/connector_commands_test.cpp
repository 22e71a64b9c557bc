/*
 * Runs the connector commands as plain functions against a real AgentConnector on a temporary
 * home, so settings files are written and read back. connectorOn builds a connector for a given
 * client path, and call runs one command and gathers its status and both outputs in a Result. A
 * second connector with another client path on the same home plays the part of another copy of
 * Orvo. Snapshots of the home before and after a command show whether it left the files alone.
 */
#include "orvo/client/connector_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orvo/connector/testing/temp_home.hpp"

namespace orvo::client {
namespace {

namespace fs = std::filesystem;
using orvo::testing::TempHome;

// The client installed outside any app bundle, as on Linux.
const std::string kClient = "/usr/bin/orvo";
const std::string kOtherClient = "/opt/other/bin/orvo";

// What a command wrote and gave.
struct Result {
  // Starts at -1, a status none of the commands gives, so a result that was not filled in cannot
  // pass for success.
  int status = -1;
  std::string out, err;
};

// A Linux connector on the temporary home, finding tools in its "bin" only.
AgentConnector connectorOn(const TempHome& home, const std::string& client = kClient) {
  // The lambda below captures this path by value, because it lives on in the returned connector
  // after this function's locals are gone.
  const fs::path bin = home.path("bin");
  return AgentConnector{
      .paths = AgentPaths::linux(home.home(), {}),
      .helperPath = client,
      .findCLI = [bin](std::string_view name) -> std::optional<fs::path> {
        const fs::path candidate = bin / std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        return std::nullopt;
      },
      .runCLI = &AgentConnector::run,
      .isRunning = [](std::string_view) { return false; },
      .now = orvo::testing::fixedNow,
  };
}

// The two sinks append to `result` by reference, so several writes by one command add up to one
// text in order.
template <class Command>
Result call(Command command, const AgentConnector& connector, std::vector<std::string> words) {
  Result result;
  const Output output{[&](std::string_view text) { result.out += text; },
                      [&](std::string_view text) { result.err += text; }};
  result.status = command(connector, words, output);
  return result;
}

// The line `orvo agents` gives for `kind`.
std::string agentsLine(const AgentConnector& connector, AgentKind kind) {
  const Result listed = call(agentsCommand, connector, {});
  EXPECT_EQ(listed.status, 0);
  const std::string start = std::string(kind.id()) + " \u2014 ";
  // The line runs from the identifier to the next newline, so its length is the newline's position
  // less `at`. An agent that is not listed gives an empty string instead of making substr throw.
  const std::size_t at = listed.out.find(start);
  if (at == std::string::npos) return "";
  return listed.out.substr(at, listed.out.find('\n', at) - at);
}

// GoogleTest makes a new fixture object for each test and parameter, so one agent's settings are
// not there when the next agent is tested.
class ConnectorCommands : public ::testing::TestWithParam<AgentKind> {
 protected:
  TempHome home_;
};

TEST_P(ConnectorCommands, ConnectListDisconnectForEveryAgent) {
  const AgentKind kind = GetParam();
  const AgentConnector connector = connectorOn(home_);
  const bool hooks = kind.masking() != AgentKind::Masking::unavailable;
  // The home starts empty, so the expected line has no tool found and absent entries. An agent
  // without hooks needs nullopt, which statusLine words differently from absent.
  EXPECT_EQ(agentsLine(connector, kind),
            statusLine(AgentStatus{kind, std::nullopt, EntryState::absent(),
                                   hooks ? std::optional(EntryState::absent()) : std::nullopt}));

  const Result connected = call(connectCommand, connector, {std::string(kind.id())});
  EXPECT_EQ(connected.status, 0) << connected.err;
  EXPECT_TRUE(connected.out.starts_with("Connected Orvo to " + std::string(kind.displayName())))
      << connected.out;
  EXPECT_NE(connected.out.find(kind.connectedNote()), std::string::npos);
  const std::string line = agentsLine(connector, kind);
  EXPECT_NE(line.find("; connected; "), std::string::npos) << line;
  if (hooks) {
    EXPECT_TRUE(line.ends_with("masking on")) << line;
  }

  // Another copy of Orvo sees this copy's entry as another's.
  const std::string other = agentsLine(connectorOn(home_, kOtherClient), kind);
  EXPECT_NE(other.find("connected to another Orvo (" + kClient + ")"), std::string::npos) << other;

  const Result gone = call(disconnectCommand, connector, {std::string(kind.id())});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_TRUE(gone.out.starts_with("Took Orvo out of ")) << gone.out;
  EXPECT_EQ(connector.status(kind).mcp, EntryState::absent());
  // The second disconnect must take the early way out: status 0, its own message, and a home that
  // matches the snapshot.
  const auto before = home_.snapshot();
  const Result again = call(disconnectCommand, connector, {std::string(kind.id())});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("nothing changed"), std::string::npos);
  EXPECT_EQ(home_.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(EveryAgent, ConnectorCommands, ::testing::ValuesIn(AgentKind::allCases()),
                         [](const auto& agent) {
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so the dash is taken out: "claude-code" becomes "claudecode".
                           std::string name(agent.param.id());
                           std::erase(name, '-');
                           return name;
                         });

// The agents that have hooks to leave out.
std::vector<AgentKind> hookedAgents() {
  std::vector<AgentKind> hooked;
  for (const AgentKind kind : AgentKind::allCases()) {
    if (kind.masking() != AgentKind::Masking::unavailable) hooked.push_back(kind);
  }
  return hooked;
}

// A separate suite name lets the same fixture be instantiated with fewer agents; in the base
// suite, its test would also run for agents without hooks.
class ConnectorCommandsWithHooks : public ConnectorCommands {};

TEST_P(ConnectorCommandsWithHooks, NoMaskingConnectsWithoutHooks) {
  const AgentKind kind = GetParam();
  const AgentConnector connector = connectorOn(home_);
  const Result connected = call(connectCommand, connector, {std::string(kind.id()), "--no-masking"});
  EXPECT_EQ(connected.status, 0) << connected.err;
  EXPECT_NE(connected.out.find("without masking"), std::string::npos);
  // The message could say "without masking" while hooks were written, so the connector's own view
  // is checked too: no hooks, but this client's server entry.
  EXPECT_EQ(connector.hooksState(kind), EntryState::absent());
  EXPECT_EQ(connector.serverState(kind), EntryState::ours());
}

INSTANTIATE_TEST_SUITE_P(EveryHookedAgent, ConnectorCommandsWithHooks,
                         ::testing::ValuesIn(hookedAgents()), [](const auto& agent) {
                           std::string name(agent.param.id());
                           std::erase(name, '-');
                           return name;
                         });

// The table holds function pointers, so one loop covers all four commands. Standard output must
// stay empty and the home unchanged, which shows that wrong words are caught before settings are
// written.
TEST(ConnectorCommandWords, WrongWordsGiveTheUsageAnd64) {
  TempHome home;
  const AgentConnector connector = connectorOn(home);
  const struct {
    int (*command)(const AgentConnector&, std::span<const std::string>, const Output&);
    std::vector<std::string> words;
    const char* usage;
  } cases[] = {
      {connectCommand, {}, "usage: orvo connect AGENT"},
      {connectCommand, {"codex", "--masking"}, "usage: orvo connect AGENT"},
      {connectCommand, {"chatgpt"}, "usage: orvo connect AGENT"},
      {disconnectCommand, {}, "usage: orvo disconnect AGENT"},
      {disconnectCommand, {"codex", "now"}, "usage: orvo disconnect AGENT"},
      {agentsCommand, {"all"}, "usage: orvo agents"},
      {hooksCommand, {}, "usage: orvo hooks"},
      {hooksCommand, {"remove"}, "usage: orvo hooks"},
  };
  const auto before = home.snapshot();
  for (const auto& c : cases) {
    const Result result = call(c.command, connector, c.words);
    EXPECT_EQ(result.status, 64) << c.usage;
    EXPECT_NE(result.err.find(c.usage), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(home.snapshot(), before);
  EXPECT_TRUE(call(connectCommand, connector, {"chatgpt"})
                  .err.starts_with("orvo: \"chatgpt\" is not an agent; AGENT is one of: "
                                   "claude-code, cursor, codex, claude-desktop, vscode.\n"));
}

// Takes one home through no hooks, another copy's, this copy's and removed ones. Missing hooks
// give 1; with the other copy's in place, status gives 0 and names the command they run.
TEST(HooksCommand, StatusExitsOneUntilEveryHookIsThisOrvos) {
  TempHome home;
  const AgentConnector connector = connectorOn(home);
  const Result none = call(hooksCommand, connector, {"status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "PostToolUse: missing\nPostToolUseFailure: missing\nUserPromptSubmit: missing\n");

  ASSERT_EQ(call(hooksCommand, connectorOn(home, kOtherClient), {"install"}).status, 0);
  const Result others = call(hooksCommand, connector, {"status"});
  EXPECT_EQ(others.status, 0);
  EXPECT_NE(others.out.find("PostToolUse: another Orvo (/opt/other/bin/orvo hook)"),
            std::string::npos)
      << others.out;

  ASSERT_EQ(call(hooksCommand, connector, {"install"}).status, 0);
  const Result ours = call(hooksCommand, connector, {"status"});
  EXPECT_EQ(ours.status, 0);
  EXPECT_EQ(ours.out,
            "PostToolUse: this Orvo\nPostToolUseFailure: this Orvo\nUserPromptSubmit: this Orvo\n");

  ASSERT_EQ(call(hooksCommand, connector, {"uninstall"}).status, 0);
  EXPECT_EQ(call(hooksCommand, connector, {"status"}).status, 1);
}

TEST(ConnectCommand, ARefusalPrintsTheConnectorsMessageAndExitsOne) {
  TempHome home;
  // A JSON array, not an object, is content the connector is expected to refuse; the snapshot
  // shows that the file is neither replaced nor edited.
  home.write(".cursor/mcp.json", "[1, 2]");
  const auto before = home.snapshot();
  const Result refused = call(connectCommand, connectorOn(home), {"cursor"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("orvo: ")) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(home.snapshot(), before);
}

}  // namespace
}  // namespace orvo::client
