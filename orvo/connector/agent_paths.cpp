/*
 * Works out where each agent keeps its server settings and hooks, from the home folder, a map of
 * environment variables and the agent's row of the description table. The file methods ask folder
 * for the agent's folder, which picks the rule for the current layout and lets a variable override
 * the default place. Only paths are computed here; whether anything exists at them is left to the
 * caller.
 */
#include "orvo/connector/agent_paths.hpp"

#include "orvo/platform/os/user.hpp"

namespace orvo {
namespace {

using Place = AgentDescription::File::Place;

}  // namespace

AgentPaths::AgentPaths(std::filesystem::path homeFolder,
                       std::map<std::string, std::string> variables,
                       std::optional<std::vector<std::filesystem::path>> folders)
    : home(std::move(homeFolder)), environment(std::move(variables)) {
  // No list means the usual macOS folders, while an empty list is kept and means there are no apps
  // to find. The default is built from the member `home`, because the parameter has already been
  // moved from.
  if (folders) {
    applicationFolders = std::move(*folders);
  } else {
    applicationFolders = {"/Applications", home / "Applications"};
  }
}

AgentPaths AgentPaths::linux(std::filesystem::path homeFolder,
                             std::map<std::string, std::string> variables) {
  // The empty vector is passed on purpose: leaving the argument out would bring in the default
  // application folders.
  AgentPaths paths(std::move(homeFolder), std::move(variables), std::vector<std::filesystem::path>{});
  paths.layout = Layout::linux;
  return paths;
}

// The server file comes first. The two paths are not compared, so an agent that keeps both in one
// file gets it twice.
std::vector<std::filesystem::path> AgentPaths::files(AgentKind kind) const {
  std::vector<std::filesystem::path> found = {serverFile(kind)};
  if (std::optional<std::filesystem::path> hooks = hooksFile(kind)) found.push_back(*hooks);
  return found;
}

std::filesystem::path AgentPaths::serverFile(AgentKind kind) const {
  const AgentDescription& agent = describe(kind);
  const AgentDescription::File& file = agent.server.file;
  // Presence alone decides here, even with an empty value. Without the variable the file lies
  // directly in the home; with an empty one it lies in the agent's folder, which folderOf then
  // places at its fallback under the home.
  if (file.place == Place::folderWhenVariableNamed &&
      !environment.contains(std::string(agent.folder.variable))) {
    return home / file.name;
  }
  return folder(kind) / file.name;
}

// Gives nothing only for an agent whose description has no hooks; otherwise the path is given even
// if no file is there yet.
std::optional<std::filesystem::path> AgentPaths::hooksFile(AgentKind kind) const {
  const AgentDescription::Hooks& hooks = describe(kind).hooks;
  if (hooks.layout == AgentDescription::HookLayout::none) return std::nullopt;
  return folder(kind) / hooks.file.name;
}

std::filesystem::path AgentPaths::folder(AgentKind kind) const {
  const AgentDescription& agent = describe(kind);
  const AgentDescription::Folder& rule =
      layout == Layout::linux ? agent.linuxFolder : agent.folder;
  // A folder without a variable is always under `home`, whatever the
  // environment map holds under the empty name.
  if (rule.variable.empty()) return home / rule.fallback;
  return folderOf(rule);
}

std::filesystem::path AgentPaths::configFolder(std::string_view variable,
                                               std::string_view fallback) const {
  return folderOf({.variable = variable, .fallback = fallback});
}

// An unset variable and an empty one both give the fallback under the home. `below` is added only
// to a folder the variable names, so the fallback must already be the full path from the home.
std::filesystem::path AgentPaths::folderOf(const AgentDescription::Folder& rule) const {
  const auto found = environment.find(std::string(rule.variable));
  if (found == environment.end() || found->second.empty()) return home / rule.fallback;
  const std::filesystem::path named = platform::os::expandTilde(found->second);
  // Appending an empty path would add a trailing separator, turning "/a" into "/a/", which
  // compares as a different path.
  return rule.below.empty() ? named : named / rule.below;
}

std::filesystem::path AgentPaths::claudeFolder() const { return folder(AgentKind::claudeCode); }

std::filesystem::path AgentPaths::codexFolder() const { return folder(AgentKind::codex); }

std::filesystem::path AgentPaths::copilotFolder() const { return folder(AgentKind::vscode); }

std::filesystem::path AgentPaths::cursorFolder() const { return folder(AgentKind::cursor); }

// Follows serverFile, so it moves into Claude Code's folder once that agent's variable is present.
std::filesystem::path AgentPaths::claudeJSONFile() const {
  return serverFile(AgentKind::claudeCode);
}

}  // namespace orvo
