#include "orvo/connector/agent_paths.hpp"

#include "orvo/platform/os/user.hpp"

namespace orvo {

AgentPaths::AgentPaths(std::filesystem::path homeFolder,
                       std::map<std::string, std::string> variables,
                       std::optional<std::vector<std::filesystem::path>> folders)
    : home(std::move(homeFolder)), environment(std::move(variables)) {
  if (folders) {
    applicationFolders = std::move(*folders);
  } else {
    applicationFolders = {"/Applications", home / "Applications"};
  }
}

std::vector<std::filesystem::path> AgentPaths::files(AgentKind kind) const {
  switch (kind.value()) {
    case AgentKind::claudeCode:
      return {claudeJSONFile(), claudeFolder() / "settings.json"};
    case AgentKind::cursor:
      return {cursorFolder() / "mcp.json", cursorFolder() / "hooks.json"};
    case AgentKind::codex:
      return {codexFolder() / "config.toml", codexFolder() / "hooks.json"};
    case AgentKind::claudeDesktop:
      return {home / "Library/Application Support/Claude/claude_desktop_config.json"};
    case AgentKind::vscode:
      return {copilotFolder() / "mcp-config.json", copilotFolder() / "hooks/orvo.json"};
  }
  return {};
}

std::filesystem::path AgentPaths::configFolder(std::string_view variable,
                                               std::string_view fallback) const {
  const auto found = environment.find(std::string(variable));
  if (found != environment.end() && !found->second.empty()) {
    return platform::os::expandTilde(found->second);
  }
  return home / fallback;
}

std::filesystem::path AgentPaths::claudeFolder() const {
  return configFolder("CLAUDE_CONFIG_DIR", ".claude");
}

std::filesystem::path AgentPaths::codexFolder() const {
  return configFolder("CODEX_HOME", ".codex");
}

std::filesystem::path AgentPaths::copilotFolder() const {
  return configFolder("COPILOT_HOME", ".copilot");
}

std::filesystem::path AgentPaths::cursorFolder() const { return home / ".cursor"; }

std::filesystem::path AgentPaths::claudeJSONFile() const {
  if (environment.contains("CLAUDE_CONFIG_DIR")) return claudeFolder() / ".claude.json";
  return home / ".claude.json";
}

}  // namespace orvo
