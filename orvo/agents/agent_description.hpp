// AgentDescription: everything Orvo knows about one agent, as one row of data.
//
// Each agent of AgentKind is described once, here: its identifier and names,
// how far it can mask, where it keeps its settings, the shape of Orvo's MCP
// server entry and hooks in them, how it is found on the machine, its own
// command-line tool and the app that must be quit first. The connector and
// the help read these rows instead of telling the agents apart themselves, so
// that a fact about an agent is written in one place and a new agent is one
// new row.
//
// The rows hold only texts, lists of texts, flags and small enumerations.
// They build no JSON and touch no file: the connector turns them into
// settings (orvo/connector), and this room depends on nothing.
//
//   const AgentDescription& codex = describe(AgentKind::codex);
//   codex.server.format == AgentDescription::Format::toml;
//   codex.hooks.events[0].name == "PostToolUse";
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "orvo/agents/agent_kind.hpp"

namespace orvo {

struct AgentDescription {
  // A folder in which the agent keeps its settings: the value of `variable`
  // joined with `below` when the environment holds it with a non-empty
  // value, otherwise `fallback` under the home folder.
  struct Folder {
    std::string_view variable = {};  // empty: the folder has no variable
    // Empty when the variable names the folder itself (CODEX_HOME); a path
    // when it names a parent (XDG_CONFIG_HOME).
    std::string_view below = {};
    std::string_view fallback = {};  // a path relative to the home folder
  };

  // Where one settings file lies, by its path relative to a folder.
  struct File {
    enum class Place {
      folder,  // in the agent's folder
      // In the agent's folder when the environment has the folder's variable
      // at all, also with an empty value; directly in the home folder when it
      // has not (Claude Code's ".claude.json").
      folderWhenVariableNamed,
    };
    std::string_view name = {};  // empty: the agent has no such file
    Place place = Place::folder;
  };

  enum class Format { json, toml };

  // Orvo's MCP server entry in a JSON settings file. Every entry holds
  // "command" (Orvo's client) and "args" (["mcp"]); these are its other
  // members.
  struct ServerEntry {
    std::string_view type = {};                    // "type"; empty: no such member
    bool emptyEnvironment = false;                 // "env": {}
    std::span<const std::string_view> tools = {};  // "tools"; empty: no such member
  };

  // The file that holds the agent's MCP servers, and Orvo's entry in it.
  struct Server {
    File file = {};
    Format format = Format::json;
    // The member (JSON) or the tables' key prefix (TOML) holding the servers.
    std::string_view key = {};
    ServerEntry entry = {};  // only for Format::json
    // The agent may rewrite this file while it runs, so the connector reads
    // its own write back and reports a write that did not stay.
    bool readBackAfterWrite = false;
  };

  // The two shapes of hooks file. Nested: each event holds groups
  // {"matcher"?: text, "hooks": [handler]}. Flat: each event holds entries,
  // one per command.
  enum class HookLayout { none, nested, flat };

  struct HookEvent {
    std::string_view name = {};
    std::optional<std::string_view> matcher = {};  // nested only: the matcher of Orvo's group
  };

  // Orvo's entry in a flat hooks file: {"type": type?, commandKey: COMMAND,
  // timeoutKey: seconds}.
  struct FlatEntry {
    std::string_view type = {};  // empty: no "type" member
    std::string_view commandKey = {};
    std::string_view timeoutKey = {};
  };

  struct Hooks {
    HookLayout layout = HookLayout::none;  // none: the agent has no hooks
    File file = {};
    // The events Orvo hooks, one hook each, in order.
    std::span<const HookEvent> events = {};
    FlatEntry flatEntry = {};  // only for HookLayout::flat
    // The file holds Orvo's hooks alone, so it is deleted (after its backup)
    // instead of edited when they are taken out.
    bool fileIsOrvos = false;
    // The hook command ends with " --agent " and the agent's identifier; the
    // agent whose command does not is the one "orvo hook" serves by default.
    bool commandNamesAgent = true;
  };

  // The agent's own command-line tool that adds and removes MCP servers:
  //   NAME mcp remove SCOPE… orvo
  //   NAME mcp add SCOPE… orvo -- CLIENT mcp
  struct OwnTool {
    std::string_view name = {};  // empty: the agent has no such tool
    std::span<const std::string_view> scope = {};
  };

  // How the agent is found installed, in the order tried.
  struct Detection {
    std::span<const std::string_view> appBundles = {};  // in the application folders
    std::span<const std::string_view> tools = {};       // command-line tools by name
    // A folder of ~/.vscode/extensions whose name begins with this brings
    // the agent with it; empty: none does.
    std::string_view extensionPrefix = {};
    // The server file's existence alone counts as the command-line tool.
    bool serverFileMeansTool = false;
  };

  AgentKind kind;
  std::string_view identifier = {};
  std::string_view displayName = {};
  AgentKind::Masking masking;
  std::string_view connectedNote = {};
  // Where the connector reads and writes the agent's files; every `below`
  // is empty, since AgentPaths takes a variable's value as the folder.
  Folder folder = {};
  // Where the agent's own programs keep the same files on Linux, by the
  // agents' documentation and, for Claude Desktop, which has no Linux build
  // of its own, by the Electron builds that run it there ($XDG_CONFIG_HOME
  // or ~/.config, then "Claude"). The connector follows it for
  // AgentPaths::Layout::linux.
  Folder linuxFolder = {};
  Server server = {};
  Hooks hooks = {};
  OwnTool tool = {};
  Detection detection = {};
  // The bundle identifier of the agent's app when it rewrites its settings
  // while it is open, so that the connector refuses to work until it is
  // quit; empty: no app has to be quit.
  std::string_view quitFirstBundle = {};
  // The names the processes of that app run under on Linux (their
  // /proc/PID/comm), where there are no bundle identifiers to ask for.
  std::span<const std::string_view> linuxProcesses = {};
};

// The row of `kind`. Never fails; the rows live for the whole process.
const AgentDescription& describe(AgentKind kind);

}  // namespace orvo
