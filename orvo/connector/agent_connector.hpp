// AgentConnector: adds Orvo to AI agents' settings, reports it, takes it out.
//
// The connector reads where each agent (AgentKind) keeps its MCP servers and
// hooks from the agent's row of the agents' table (agent_description.hpp),
// and edits those files: it puts in Orvo's MCP server entry (the
// client at `helperPath`, run with "mcp") and hooks that run the client with
// "hook", so that stored keys are masked in what the agent sees. For Claude
// Code and Codex it first lets the agent's own tool do the work.
//
// Everything that touches the outside world comes in through the record's
// fields: the paths to look in, how to find and run a tool, whether an app
// runs, what time it is. Every file the connector changes is backed up beside
// itself first and replaced atomically.
//
// The operations are defined by topic: tool discovery in agent_connector.cpp,
// JSON files in json_settings.cpp, Codex's TOML in codex_toml.cpp, hooks in
// hooks.cpp, and status, connect and disconnect in connect.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvo/agents/agent_kind.hpp"
#include "orvo/connector/agent_paths.hpp"
#include "orvo/connector/agent_status.hpp"
#include "orvo/connector/connect_error.hpp"
#include "orvo/connector/json_settings.hpp"

namespace orvo {

// How a run of an agent's tool ended (AgentConnector::runWithLimit).
struct ToolRun {
  enum class Case {
    exited,      // it exited; `code` is its exit status
    signalled,   // a signal ended it; `code` is the signal's number
    notStarted,  // it could not be started
    timedOut,    // it still ran at the time limit and was terminated
  };

  static ToolRun exited(std::int32_t status) { return {Case::exited, status}; }
  static ToolRun signalled(std::int32_t signal) { return {Case::signalled, signal}; }
  static ToolRun notStarted() { return {Case::notStarted, 0}; }
  static ToolRun timedOut() { return {Case::timedOut, 0}; }

  Case kind;
  std::int32_t code;  // only for exited and signalled; 0 otherwise

  // The one number runCLI gives for the run: the exit status, or the number
  // of the signal that ended the tool; -1 for a tool that could not be
  // started and for one that timed out.
  std::int32_t status() const;

  friend bool operator==(const ToolRun&, const ToolRun&) = default;
};

struct AgentConnector {
  AgentPaths paths;
  // The absolute path of Orvo's command-line client, the program the agents
  // are to start.
  std::string helperPath;
  // Finds an agent's tool by name; locateCLI is the usual choice.
  std::function<std::optional<std::filesystem::path>(std::string_view)> findCLI;
  // Runs a tool with arguments and gives its exit status; run is the usual choice.
  std::function<std::int32_t(const std::filesystem::path&, const std::vector<std::string>&)> runCLI;
  // Whether the app with this bundle identifier runs now.
  std::function<bool(std::string_view)> isRunning;
  // The current time, which stamps backups.
  std::function<std::chrono::system_clock::time_point()> now;

  // The name of Orvo's MCP server in every agent's settings and for the tools.
  static constexpr std::string_view serverName = "orvo";

  // --- Tools and detection (agent_connector.cpp) ---

  // The first executable file called `name` in the folders of the process's
  // PATH (empty pieces dropped), then "/opt/homebrew/bin", "/usr/local/bin",
  // and the real user's ~/.local/bin, ~/.npm-global/bin, ~/.claude/local,
  // ~/.bun/bin and ~/.volta/bin; nothing when there is none. Never fails.
  static std::optional<std::filesystem::path> locateCLI(std::string_view name);

  // An agent's tool that has not finished in this time is taken to hang (it
  // may wait for a login or a prompt that never comes on /dev/null); the
  // connector then edits the settings itself. Each tool run can therefore
  // hold a connect up for this long.
  static constexpr std::chrono::seconds toolTimeLimit{20};

  // Runs `executable` with `arguments`, standard streams on /dev/null, in the
  // process's environment with PATH led by the executable's folder, for at
  // most `limit`: a tool still running then is terminated, and the call
  // returns at once. Gives how the run ended. Never throws.
  static ToolRun runWithLimit(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              std::chrono::steady_clock::duration limit = toolTimeLimit);

  // The status (ToolRun::status) of runWithLimit with toolTimeLimit.
  static std::int32_t run(const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments);

  // In what form the agent is installed: "app", "command-line tool" or
  // "VS Code extension", or nothing. Never fails.
  std::optional<std::string> detect(AgentKind kind) const;

  // --- JSON settings (json_settings.cpp) ---

  // The JSON object in the file, read to be changed and written back; an
  // empty one when nothing is there or the file is blank. Throws
  // ConnectError::unreadable for anything but a JSON object,
  // ConnectError::editByHand when settingsJSON would write a number in it
  // with another value (123456789012345678901234567890, -0,
  // 0.10000000000000000555; 1e300 written as 1e+300 keeps its value), and
  // the platform's error when the file cannot be read.
  Settings readSettings(const std::filesystem::path& file) const;

  // Creates the file's folder, backs the old file up and replaces it by
  // `bytes` atomically. A symbolic link stays; its target is backed up and
  // written. Throws the platform's errors; the file is then as it was.
  void writeSettings(std::string_view bytes, const std::filesystem::path& file) const;

  // Copies the file (the target of a symbolic link) to a free backup name
  // beside it: its name, ".orvo-backup-", backupStamp(now()), and "-2", "-3"…
  // when that is taken. Does nothing when nothing is there. Throws the
  // platform's errors.
  void backUp(const std::filesystem::path& file) const;

  // The member that holds the MCP servers and the file that holds it.
  std::pair<std::string, std::filesystem::path> serverLocation(AgentKind kind) const;

  // Orvo's server entry for the agent (an empty object for Codex, whose
  // entry is TOML).
  Settings serverEntry(AgentKind kind) const;

  // Puts Orvo's entry under `key`, replacing whatever "orvo" held and
  // replacing a `key` that is not an object.
  void setServerEntry(Settings& settings, std::string_view key, AgentKind kind) const;

  // Takes "orvo" out of the object under `key`; changes nothing when `key`
  // does not hold an object.
  static void deleteServerEntry(Settings& settings, std::string_view key);

  // The JSON text with which any other MCP client can start Orvo at
  // `helperPath`; empty when it cannot be written. Never throws.
  static std::string genericConfig(std::string_view helperPath);

  // --- Codex's TOML (codex_toml.cpp) ---

  // Reads the file as UTF-8 text (empty when it is not there), applies
  // `change`, one of the two line edits of codex_toml.hpp, and writes the
  // result with writeSettings. Before writing, both texts are read as TOML:
  // the old text must be TOML, and so must the result, with exactly one Orvo
  // server starting `helperPath` after upsertingServerTable, none after
  // removingServerTables, and every other key and value as before. Where
  // the line edit's result fails this, or the file's lines end in CRLF, the
  // same edit is made at Orvo's places instead (codex_toml_positions.hpp),
  // and checked alike. An edit that still fails throws
  // ConnectError::editByHand. Throws a read error, std::system_error
  // (EILSEQ) for text that is not UTF-8, and write errors; the file is then
  // as it was.
  void editTOML(const std::filesystem::path& file,
                const std::function<std::string(std::string_view)>& change) const;

  // --- Hooks (hooks.cpp) ---

  // The command the agent's hooks run: the shell-quoted client path, " hook",
  // and for every agent but Claude Code " --agent " and its identifier.
  std::string hookCommand(AgentKind kind) const;
  // Orvo's hooks in the agent's hooks file. Never fails.
  EntryState hooksState(AgentKind kind) const;
  // Writes this copy's hooks, replacing any Orvo copy's. Throws ConnectError
  // and platform errors; the hooks file is then as it was.
  void installHooks(AgentKind kind) const;
  // Takes every Orvo copy's hooks out, also an incomplete set; does nothing
  // (reads and writes nothing more) when there are none.
  void uninstallHooks(AgentKind kind) const;

  // --- Status, connect and disconnect (connect.cpp) ---

  // Orvo's MCP server entry in the agent's settings. Never fails.
  EntryState serverState(AgentKind kind) const;
  // Puts this copy's server entry in, through the agent's tool when it has one.
  void installServer(AgentKind kind) const;
  // Takes Orvo's server entry (of any copy) out; does nothing when it is absent.
  void uninstallServer(AgentKind kind) const;

  // How the agent is installed and what of Orvo it has. Never fails.
  AgentStatus status(AgentKind kind) const;
  // Adds Orvo's server and, with `masking`, its hooks (without, takes Orvo's
  // hooks out). Throws ConnectError and platform errors.
  void connect(AgentKind kind, bool masking) const;
  // Takes Orvo's server and hooks out. Throws ConnectError and platform errors.
  void disconnect(AgentKind kind) const;
};

}  // namespace orvo
