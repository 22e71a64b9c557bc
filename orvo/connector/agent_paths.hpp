// AgentPaths: where the connector looks for each agent's settings and apps.
//
// Nothing in the connector reads the real home folder or environment on its
// own. An AgentPaths carries the home folder, the environment variables and
// the application folders to look in, so that a caller (or a test) can point
// the connector at any home. From them it derives every agent's folders and
// settings files, by the rules of the agents' table (agent_description.hpp);
// nothing here touches the disk.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/agents/agent_description.hpp"
#include "orvo/agents/agent_kind.hpp"

namespace orvo {

struct AgentPaths {
  // Whose layout of folders to follow: macOS's, or the one the agents' own
  // programs use on Linux (the agents' table's `linuxFolder`), where Claude
  // Desktop keeps its settings under XDG_CONFIG_HOME and there are no app
  // bundles to look for.
  enum class Layout { macOS, linux };

  // A Linux user's paths: the home folder, the environment (read also for
  // "XDG_CONFIG_HOME") and no application folders.
  static AgentPaths linux(std::filesystem::path home,
                          std::map<std::string, std::string> environment);

  // The user's home folder; every settings file is under it unless one of
  // the variables below says otherwise.
  std::filesystem::path home;
  // Read only for "CLAUDE_CONFIG_DIR", "CODEX_HOME" and "COPILOT_HOME".
  std::map<std::string, std::string> environment;
  // Folders in which app bundles are looked for, in order.
  std::vector<std::filesystem::path> applicationFolders;
  Layout layout = Layout::macOS;

  // Without `applicationFolders` (or with nothing), they are "/Applications"
  // and then `home`/"Applications". A given list, also an empty one, is kept.
  AgentPaths(std::filesystem::path home, std::map<std::string, std::string> environment,
             std::optional<std::vector<std::filesystem::path>> applicationFolders = std::nullopt);

  // The agent's settings files: serverFile, then hooksFile when it has one.
  std::vector<std::filesystem::path> files(AgentKind kind) const;

  // The file that holds the agent's MCP server entry.
  std::filesystem::path serverFile(AgentKind kind) const;
  // The file that holds the agent's hooks; nothing for an agent without
  // hooks (Claude Desktop).
  std::optional<std::filesystem::path> hooksFile(AgentKind kind) const;
  // The folder in which the agent keeps its settings (for Claude Desktop,
  // `home`/"Library/Application Support/Claude", and on Linux
  // $XDG_CONFIG_HOME/Claude, else `home`/.config/Claude).
  std::filesystem::path folder(AgentKind kind) const;

  // The value of `variable` when the environment holds it and it is not
  // empty, with a leading "~" expanded to the real user's home folder (not
  // `home`); otherwise `home` joined with `fallback`.
  std::filesystem::path configFolder(std::string_view variable, std::string_view fallback) const;

  // The folder a rule of the agents' table names, by the rule's own words.
  std::filesystem::path folderOf(const AgentDescription::Folder& rule) const;

  std::filesystem::path claudeFolder() const;   // CLAUDE_CONFIG_DIR, else ~/.claude
  std::filesystem::path codexFolder() const;    // CODEX_HOME, else ~/.codex
  std::filesystem::path copilotFolder() const;  // COPILOT_HOME, else ~/.copilot
  std::filesystem::path cursorFolder() const;   // always `home`/.cursor

  // Claude Code's ".claude.json": in Claude Code's folder when the
  // environment has the key "CLAUDE_CONFIG_DIR" at all, even with an empty
  // value (the folder is then `home`/.claude); directly in `home` when the key
  // is missing.
  std::filesystem::path claudeJSONFile() const;
};

}  // namespace orvo
