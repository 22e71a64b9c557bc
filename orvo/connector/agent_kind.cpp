/*
 * Gives the fixed facts about each supported agent: its identifier, the name shown to people, the
 * note to show once it is connected, and how far its hooks can mask keys. Each fact is a switch
 * over the stored value, with a harmless result after it for a value that matches no case. Parsing
 * has no table of its own: it compares the text with the identifiers from rawValue, so the two
 * directions cannot drift apart.
 */
#include "orvo/connector/agent_kind.hpp"

#include <array>

namespace orvo {
namespace {

// Sets the order in which allCases gives the agents. An agent left out here is skipped by loops
// over allCases and cannot be parsed by fromRawValue, even if every switch below handles it.
constexpr std::array<AgentKind, 5> kAllCases = {
    AgentKind::claudeCode,    AgentKind::cursor, AgentKind::codex,
    AgentKind::claudeDesktop, AgentKind::vscode,
};

}  // namespace

// The match is exact, including case: "codex" gives an agent, while "Codex" and an empty text give
// nothing.
std::optional<AgentKind> AgentKind::fromRawValue(std::string_view rawValue) {
  for (const AgentKind kind : kAllCases) {
    if (kind.rawValue() == rawValue) return kind;
  }
  return std::nullopt;
}

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const AgentKind> AgentKind::allCases() { return kAllCases; }

// Identifiers must stay distinct, since fromRawValue takes the first match, and a changed one
// makes text in the old spelling unreadable.
std::string_view AgentKind::rawValue() const {
  switch (value_) {
    case claudeCode:
      return "claude-code";
    case cursor:
      return "cursor";
    case codex:
      return "codex";
    case claudeDesktop:
      return "claude-desktop";
    case vscode:
      return "vscode";
  }
  return {};
}

// For display only: fromRawValue does not accept these names.
std::string_view AgentKind::displayName() const {
  switch (value_) {
    case claudeCode:
      return "Claude Code";
    case cursor:
      return "Grok Build (Cursor)";
    case codex:
      return "Codex";
    case claudeDesktop:
      return "Claude Desktop";
    case vscode:
      return "VS Code (Copilot)";
  }
  return {};
}

// The notes describe the same limits that masking reports, such as Codex hiding an output as a
// whole, so change the two together.
std::string_view AgentKind::connectedNote() const {
  switch (value_) {
    case claudeCode:
      return "Start a new Claude Code session, or run /mcp, to load Orvo.";
    case cursor:
      return "Restart Grok Build. Its hooks can only mask keys in MCP tool output: in other output "
             "Orvo flags them without hiding them.";
    case codex:
      return "Restart Codex, then trust Orvo's hooks: in the ChatGPT app, Settings \u203A Hooks "
             "\u203A "
             "Trust all (or Review hooks above the message box); in Terminal, codex asks at start "
             "(or /hooks). Until then they don't run. Codex can't mask: an output with a stored "
             "key "
             "is hidden as a whole.";
    case claudeDesktop:
      return "Claude Desktop has no hooks, so keys in its chats aren't masked.";
    case vscode:
      return "Reload VS Code's window, then trust and start the Orvo server if asked. VS Code "
             "can't "
             "block a message: one containing a stored key is sent, and Orvo flags the key.";
  }
  return {};
}

AgentKind::Masking AgentKind::masking() const {
  switch (value_) {
    case claudeCode:
      return Masking::full;
    case cursor:
      return Masking::partial;
    case codex:
      return Masking::hideWhole;
    case claudeDesktop:
      return Masking::unavailable;
    // VS Code's hooks mask stored keys in what the agent sees; what it cannot
    // do is hold back a message that holds a key, and its note says so.
    case vscode:
      return Masking::full;
  }
  // A value outside the cases promises no masking, the most cautious answer.
  return Masking::unavailable;
}

}  // namespace orvo
