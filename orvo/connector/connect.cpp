/*
 * Reports, adds and removes Orvo's server entry and hooks for one agent at a time. connect and
 * disconnect refuse first while an app that rewrites its settings is open, then deal with the
 * server entry, then with the hooks, so an error in the server step leaves the hooks untouched.
 * The server step lets the agent's own tool try where one is described and found, and judges the
 * outcome by reading the entry back through serverState, not by what the tool returned. If the
 * entry is not as wanted, the settings file is edited directly.
 */
#include "orvo/connector/connect.hpp"

#include "orvo/base/text.hpp"
#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/codex_toml.hpp"
#include "orvo/connector/hooks.hpp"
#include "orvo/connector/internal/settings_members.hpp"
#include "orvo/connector/internal/settings_reading.hpp"
#include "orvo/connector/internal/supplied_operations.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/secrettext/shell_quoting.hpp"

namespace orvo {
namespace {

// The text of config.toml, or the empty text when it cannot be read as UTF-8.
std::string codexConfigText(const std::filesystem::path& file) {
  try {
    if (!platform::os::pathExists(file)) return {};
    std::string text = platform::os::readFile(file);
    // Text that is not UTF-8 counts as empty, so serverState reports no entry and uninstallServer
    // returns before it edits the file.
    return text::isValidUtf8(text) ? text : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The "command" of Orvo's entry in a JSON settings file, or nothing.
std::optional<std::string> jsonServerCommand(const AgentConnector& connector, AgentKind kind) {
  const auto [key, file] = connector.serverLocation(kind);
  const Settings settings = internal::readSettingsToReport(file);
  const Settings* servers = internal::objectMember(settings, key);
  if (servers == nullptr) return std::nullopt;
  const Settings* orvo = internal::objectMember(*servers, AgentConnector::serverName);
  if (orvo == nullptr) return std::nullopt;
  return internal::textMember(*orvo, "command");
}

bool isTOML(AgentKind kind) {
  return describe(kind).server.format == AgentDescription::Format::toml;
}

bool hasHooks(AgentKind kind) {
  return describe(kind).hooks.layout != AgentDescription::HookLayout::none;
}

// Refuses to go on while the agent's app that rewrites its settings is open.
void refuseWhileItsAppRuns(const AgentConnector& connector, AgentKind kind) {
  const std::string_view bundle = describe(kind).quitFirstBundle;
  // An empty bundle means the agent has no such app, and the running check is skipped.
  if (!bundle.empty() && internal::appIsRunning(connector, bundle)) {
    throw ConnectError::quitFirst(std::string(kind.displayName()));
  }
}

// What to tell the user when the agent lost Orvo's entry right after it was
// written: try again, or the line of its own tool that adds Orvo by hand
// (the one the connector gives the tool).
std::string didNotStickMessage(AgentKind kind, std::string_view helperPath) {
  std::string message =
      std::string(kind.displayName()) + " changed its settings at the same moment. Try again";
  const std::optional<AgentTool> tool = agentTool(kind, helperPath);
  if (!tool) return message + ".";
  std::vector<std::string> words = {tool->name};
  words.insert(words.end(), tool->addArguments.begin(), tool->addArguments.end());
  return message + ", or run: " + ShellQuoting::join(words);
}

}  // namespace

std::optional<AgentTool> agentTool(AgentKind kind, std::string_view helperPath) {
  const AgentDescription::OwnTool& tool = describe(kind).tool;
  if (tool.name.empty()) return std::nullopt;
  const std::string name(AgentConnector::serverName);
  AgentTool words{std::string(tool.name), {"mcp", "remove"}, {"mcp", "add"}};
  for (const std::string_view word : tool.scope) {
    words.removeArguments.emplace_back(word);
    words.addArguments.emplace_back(word);
  }
  words.removeArguments.push_back(name);
  // The words after "--" are the command to start: the helper's path and its one argument "mcp".
  // With the scope words "--scope user" the whole line is "mcp add --scope user orvo -- PATH mcp".
  words.addArguments.insert(words.addArguments.end(), {name, "--", std::string(helperPath), "mcp"});
  return words;
}

std::string didNotStickMessage(std::string_view helperPath) {
  return didNotStickMessage(AgentKind::claudeCode, helperPath);
}

EntryState AgentConnector::serverState(AgentKind kind) const {
  try {
    const std::optional<std::string> command =
        isTOML(kind) ? codexServerCommand(codexConfigText(serverLocation(kind).second))
                     : jsonServerCommand(*this, kind);
    if (!command) return EntryState::absent();
    // Canonical equality lets two spellings of one path that differ in how an accented letter is
    // composed both count as this copy.
    if (text::canonicallyEqual(*command, helperPath)) return EntryState::ours();
    return EntryState::otherCopy(*command);
  } catch (const std::exception&) {
    // Settings that cannot be read hold no entry that an agent would start.
    return EntryState::absent();
  }
}

AgentStatus AgentConnector::status(AgentKind kind) const {
  AgentStatus result{.kind = kind};
  result.foundAs = detect(kind);
  result.mcp = serverState(kind);
  if (hasHooks(kind)) result.hooks = hooksState(kind);
  return result;
}

void AgentConnector::connect(AgentKind kind, bool masking) const {
  refuseWhileItsAppRuns(*this, kind);
  installServer(kind);
  if (!hasHooks(kind)) return;
  if (masking) {
    installHooks(kind);
  } else {
    uninstallHooks(kind);
  }
}

void AgentConnector::disconnect(AgentKind kind) const {
  refuseWhileItsAppRuns(*this, kind);
  uninstallServer(kind);
  if (hasHooks(kind)) uninstallHooks(kind);
}

void AgentConnector::installServer(AgentKind kind) const {
  if (const std::optional<AgentTool> tool = agentTool(kind, helperPath)) {
    if (const auto found = internal::findTool(*this, tool->name)) {
      // The removal clears an older entry before the add. It may well fail because there is none,
      // so neither result is looked at; the state read afterwards decides whether the file must be
      // edited.
      internal::runTool(*this, *found, tool->removeArguments);
      internal::runTool(*this, *found, tool->addArguments);
      if (serverState(kind) == EntryState::ours()) return;
    }
  }
  const auto [key, file] = serverLocation(kind);
  if (isTOML(kind)) {
    editTOML(file,
             [this](std::string_view text) { return upsertingServerTable(text, helperPath); });
    return;
  }
  Settings settings = readSettings(file);
  setServerEntry(settings, key, kind);
  writeSettings(settingsJSON(settings), file);
  // The agent may write its own version of the file just after this write. Reading the entry back
  // turns that silent loss into an error, and connect then stops before the hooks.
  if (describe(kind).server.readBackAfterWrite && serverState(kind) != EntryState::ours()) {
    throw ConnectError::didNotStick(didNotStickMessage(kind, helperPath));
  }
}

void AgentConnector::uninstallServer(AgentKind kind) const {
  // With no entry to remove, neither the tool runs nor the file is rewritten, so no backup
  // appears. Another copy's entry is not absent and goes on to be removed like Orvo's own.
  if (serverState(kind) == EntryState::absent()) return;
  if (const std::optional<AgentTool> tool = agentTool(kind, helperPath)) {
    if (const auto found = internal::findTool(*this, tool->name)) {
      internal::runTool(*this, *found, tool->removeArguments);
      if (serverState(kind) == EntryState::absent()) return;
    }
  }
  const auto [key, file] = serverLocation(kind);
  if (isTOML(kind)) {
    editTOML(file, [](std::string_view text) { return removingServerTables(text); });
    return;
  }
  Settings settings = readSettings(file);
  deleteServerEntry(settings, key);
  writeSettings(settingsJSON(settings), file);
}

}  // namespace orvo
