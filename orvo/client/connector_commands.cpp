/*
 * Turns the agents, connect, disconnect and hooks commands into calls on the AgentConnector and
 * text for the user. A command checks its words before it changes settings, so a usage error
 * leaves them as they were. Changes run through changeSettings, which turns an exception into a
 * message on standard error and a false result, and the command maps that to the failure status.
 * The state that the connector reports for an agent is put into words by the describe functions
 * and joined by statusLine. Nothing is kept between calls.
 */
#include "orvo/client/connector_commands.hpp"

#include <exception>
#include <optional>

#include "orvo/client/command_line.hpp"
#include "orvo/connector/hooks.hpp"
#include "orvo/help/rendering.hpp"

namespace orvo::client {
namespace {

// Gives the server part of a status line. The text of an otherCopy state goes in the brackets, as
// in "connected to another Orvo (/usr/bin/orvo)".
std::string describeServer(const EntryState& state) {
  switch (state.kind) {
    case EntryState::Case::ours:
      return "connected";
    case EntryState::Case::otherCopy:
      return "connected to another Orvo (" + state.text + ")";
    case EntryState::Case::absent:
      break;
  }
  return "not connected";
}

// An empty optional and an absent state differ: the first is an agent that has no hooks at all,
// the second one that could have them but has none of Orvo's now.
std::string describeHooks(const std::optional<EntryState>& state) {
  if (!state) return "no masking (it has no hooks)";
  switch (state->kind) {
    case EntryState::Case::ours:
      return "masking on";
    case EntryState::Case::otherCopy:
      return "masking by another Orvo (" + state->text + ")";
    case EntryState::Case::absent:
      break;
  }
  return "masking off";
}

// Prints the command's usage on standard error and gives 64.
int usageOf(std::string_view command, const Output& output) {
  output.err(CommandHelp::usage(command));
  return kExitUsage;
}

std::string name(AgentKind kind) { return std::string(kind.displayName()); }

// Runs a change of the agent's settings, reporting a refusal or a platform
// error with the words `failing`: gives whether it went through.
template <class Change>
bool changeSettings(AgentKind kind, const Output& output, Change change) {
  // A ConnectError already holds a whole sentence for the user, so it gets only the "orvo: "
  // prefix; the text of another exception is wrapped with the agent's name to say what failed.
  try {
    change();
    return true;
  } catch (const ConnectError& error) {
    output.err("orvo: " + error.errorDescription() + "\n");
  } catch (const std::exception& error) {
    output.err("orvo: cannot change " + name(kind) + "'s settings: " + error.what() + "\n");
  }
  return false;
}

// The agent that `words` name first, with the usage error already printed
// when they name none.
std::optional<AgentKind> agentNamed(std::string_view command, std::span<const std::string> words,
                                    const Output& output) {
  if (words.empty()) {
    usageOf(command, output);
    return std::nullopt;
  }
  const auto kind = AgentKind::fromRawValue(words[0]);
  // An unknown word prints the list of agents and then the usage, and the empty `kind` is
  // returned, so a caller need only test the result and give kExitUsage.
  if (!kind) {
    output.err(unknownAgentMessage(words[0]));
    usageOf(command, output);
  }
  return kind;
}

}  // namespace

std::string statusLine(const AgentStatus& status) {
  return std::string(status.kind.id()) + " \u2014 " + name(status.kind) + ": " +
         status.foundAs.value_or("not found") + "; " + describeServer(status.mcp) + "; " +
         describeHooks(status.hooks);
}

std::string unknownAgentMessage(std::string_view word) {
  std::string message = "orvo: \"" + std::string(word) + "\" is not an agent; AGENT is one of: ";
  bool first = true;
  for (const AgentKind kind : AgentKind::allCases()) {
    message += (first ? "" : ", ") + std::string(kind.id());
    first = false;
  }
  return message + ".\n";
}

int agentsCommand(const AgentConnector& connector, std::span<const std::string> words,
                  const Output& output) {
  if (!words.empty()) return usageOf("agents", output);
  std::string text;
  for (const AgentKind kind : AgentKind::allCases()) text += statusLine(connector.status(kind)) + "\n";
  text += "\nAny other MCP client can start Orvo with this server entry:\n" +
          AgentConnector::genericConfig(connector.helperPath) + "\n";
  output.out(text);
  return kExitOK;
}

int connectCommand(const AgentConnector& connector, std::span<const std::string> words,
                   const Output& output) {
  const auto kind = agentNamed("connect", words, output);
  if (!kind) return kExitUsage;
  bool masking = true;
  // The words after the agent are checked before the change starts. Repeating --no-masking has no
  // further effect.
  for (const std::string& word : words.subspan(1)) {
    if (word != "--no-masking") return usageOf("connect", output);
    masking = false;
  }
  if (!changeSettings(*kind, output, [&] { connector.connect(*kind, masking); })) {
    return kExitFailure;
  }
  std::string done = "Connected Orvo to " + name(*kind);
  if (kind->masking() != AgentKind::Masking::unavailable) {
    done += masking ? ", with masking" : ", without masking";
  }
  output.out(done + ".\n" + std::string(kind->connectedNote()) + "\n");
  return kExitOK;
}

int disconnectCommand(const AgentConnector& connector, std::span<const std::string> words,
                      const Output& output) {
  const auto kind = agentNamed("disconnect", words, output);
  if (!kind) return kExitUsage;
  if (words.size() != 1) return usageOf("disconnect", output);
  // The state is read first so that a disconnect with nothing to remove succeeds without calling
  // the connector. Another copy's entry counts as present here, since only absent is tested for.
  const AgentStatus before = connector.status(*kind);
  const bool hasHooks = before.hooks && before.hooks->kind != EntryState::Case::absent;
  if (before.mcp.kind == EntryState::Case::absent && !hasHooks) {
    output.out("Orvo is not in " + name(*kind) + "'s settings; nothing changed.\n");
    return kExitOK;
  }
  if (!changeSettings(*kind, output, [&] { connector.disconnect(*kind); })) return kExitFailure;
  output.out("Took Orvo out of " + name(*kind) +
             ". A backup of each file it changed is next to the file.\n");
  return kExitOK;
}

int hooksCommand(const AgentConnector& connector, std::span<const std::string> words,
                 const Output& output) {
  constexpr AgentKind claude = AgentKind::claudeCode;
  if (words.size() != 1) return usageOf("hooks", output);
  const std::string& action = words[0];
  if (action == "install") {
    if (!changeSettings(claude, output, [&] { connector.installHooks(claude); })) {
      return kExitFailure;
    }
    output.out("Claude Code's masking hooks run this Orvo (" + connector.helperPath + ").\n");
    return kExitOK;
  }
  if (action == "uninstall") {
    if (!changeSettings(claude, output, [&] { connector.uninstallHooks(claude); })) {
      return kExitFailure;
    }
    output.out("Claude Code has no Orvo hooks now.\n");
    return kExitOK;
  }
  if (action != "status") return usageOf("hooks", output);

  std::map<std::string, std::vector<std::string>> installed;
  // Reading the status changes nothing, so it does not go through changeSettings and has its own
  // words for settings that cannot be read.
  try {
    installed = ClaudeHooks::installed(connector.readSettings(*connector.paths.hooksFile(claude)));
  } catch (const std::exception& error) {
    output.err("orvo: cannot read Claude Code's hooks: " + std::string(error.what()) + "\n");
    return kExitFailure;
  }
  const std::string ours = connector.hookCommand(claude);
  bool missing = false;
  std::string text;
  // Walks the events Orvo expects, not the ones found, so an event with no entry shows as missing.
  // Only that sets the failure status: hooks that run another Orvo still give kExitOK.
  for (const std::string& event : ClaudeHooks::eventNames()) {
    const auto found = installed.find(event);
    if (found == installed.end()) {
      text += event + ": missing\n";
      missing = true;
    } else if (std::find(found->second.begin(), found->second.end(), ours) !=
               found->second.end()) {
      text += event + ": this Orvo\n";
    } else {
      text += event + ": another Orvo (" + found->second.front() + ")\n";
    }
  }
  output.out(text);
  return missing ? kExitFailure : kExitOK;
}

}  // namespace orvo::client
