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

constexpr std::string_view claudeDesktopName = "Claude Desktop";

// The text of config.toml, or the empty text when it cannot be read as UTF-8.
std::string codexConfigText(const std::filesystem::path& file) {
  try {
    if (!platform::os::pathExists(file)) return {};
    std::string text = platform::os::readFile(file);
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

void refuseWhileClaudeDesktopRuns(const AgentConnector& connector) {
  if (internal::appIsRunning(connector, claudeDesktopBundleID)) {
    throw ConnectError::quitFirst(std::string(claudeDesktopName));
  }
}

}  // namespace

std::optional<AgentTool> agentTool(AgentKind kind, std::string_view helperPath) {
  const std::string name(AgentConnector::serverName);
  const std::string helper(helperPath);
  switch (kind.value()) {
    case AgentKind::claudeCode:
      return AgentTool{"claude",
                       {"mcp", "remove", "--scope", "user", name},
                       {"mcp", "add", "--scope", "user", name, "--", helper, "mcp"}};
    case AgentKind::codex:
      return AgentTool{"codex", {"mcp", "remove", name}, {"mcp", "add", name, "--", helper, "mcp"}};
    case AgentKind::cursor:
    case AgentKind::claudeDesktop:
    case AgentKind::vscode:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string didNotStickMessage(std::string_view helperPath) {
  const std::string words[] = {std::string(helperPath)};
  return "Claude Code changed its settings at the same moment. Try again, or run: "
         "claude mcp add --scope user orvo -- " +
         ShellQuoting::join(words) + " mcp";
}

EntryState AgentConnector::serverState(AgentKind kind) const {
  try {
    const std::optional<std::string> command =
        kind == AgentKind::codex ? codexServerCommand(codexConfigText(serverLocation(kind).second))
                                 : jsonServerCommand(*this, kind);
    if (!command) return EntryState::absent();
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
  if (kind != AgentKind::claudeDesktop) result.hooks = hooksState(kind);
  return result;
}

void AgentConnector::connect(AgentKind kind, bool masking) const {
  if (kind == AgentKind::claudeDesktop) {
    refuseWhileClaudeDesktopRuns(*this);
    installServer(kind);
    return;
  }
  installServer(kind);
  if (masking) {
    installHooks(kind);
  } else {
    uninstallHooks(kind);
  }
}

void AgentConnector::disconnect(AgentKind kind) const {
  if (kind == AgentKind::claudeDesktop) {
    refuseWhileClaudeDesktopRuns(*this);
    uninstallServer(kind);
    return;
  }
  uninstallServer(kind);
  uninstallHooks(kind);
}

void AgentConnector::installServer(AgentKind kind) const {
  if (const std::optional<AgentTool> tool = agentTool(kind, helperPath)) {
    if (const auto found = internal::findTool(*this, tool->name)) {
      internal::runTool(*this, *found, tool->removeArguments);
      internal::runTool(*this, *found, tool->addArguments);
      if (serverState(kind) == EntryState::ours()) return;
    }
  }
  const auto [key, file] = serverLocation(kind);
  if (kind == AgentKind::codex) {
    editTOML(file,
             [this](std::string_view text) { return upsertingServerTable(text, helperPath); });
    return;
  }
  Settings settings = readSettings(file);
  setServerEntry(settings, key, kind);
  writeSettings(settingsJSON(settings), file);
  if (kind == AgentKind::claudeCode && serverState(kind) != EntryState::ours()) {
    throw ConnectError::didNotStick(didNotStickMessage(helperPath));
  }
}

void AgentConnector::uninstallServer(AgentKind kind) const {
  if (serverState(kind) == EntryState::absent()) return;
  if (const std::optional<AgentTool> tool = agentTool(kind, helperPath)) {
    if (const auto found = internal::findTool(*this, tool->name)) {
      internal::runTool(*this, *found, tool->removeArguments);
      if (serverState(kind) == EntryState::absent()) return;
    }
  }
  const auto [key, file] = serverLocation(kind);
  if (kind == AgentKind::codex) {
    editTOML(file, [](std::string_view text) { return removingServerTables(text); });
    return;
  }
  Settings settings = readSettings(file);
  deleteServerEntry(settings, key);
  writeSettings(settingsJSON(settings), file);
}

}  // namespace orvo
