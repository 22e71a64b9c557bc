// EntryState and AgentStatus: what the connector finds of Orvo in an agent.
//
// An agent's settings can hold Orvo's MCP server entry and Orvo's hooks. Each
// is either this copy's (it starts this connector's client), another Orvo
// copy's (an app bundle elsewhere), or not there. AgentStatus puts the two
// together with the form in which the agent itself is installed.
#pragma once

#include <optional>
#include <string>

#include "orvo/agents/agent_kind.hpp"

namespace orvo {

struct EntryState {
  enum class Case { otherCopy, absent, ours };

  // The entry starts another copy of Orvo's client; `text` is that copy's
  // command or client path.
  static EntryState otherCopy(std::string text) { return {Case::otherCopy, std::move(text)}; }
  // The entry is not there (or, for hooks, not complete).
  static EntryState absent() { return {Case::absent, {}}; }
  // The entry starts this connector's client.
  static EntryState ours() { return {Case::ours, {}}; }

  Case kind;
  std::string text;  // only for otherCopy

  // Same case, and for otherCopy canonically equivalent texts.
  friend bool operator==(const EntryState& a, const EntryState& b);
};

struct AgentStatus {
  AgentKind kind;
  // "app", "command-line tool" or "VS Code extension"; nothing when the
  // agent was not found.
  std::optional<std::string> foundAs = std::nullopt;
  EntryState mcp = EntryState::absent();
  // Nothing for Claude Desktop, which has no hooks.
  std::optional<EntryState> hooks = std::nullopt;

  bool installed() const { return foundAs.has_value(); }
  bool connected() const { return mcp.kind == EntryState::Case::ours; }

  // Field by field; texts compare by canonical equivalence.
  friend bool operator==(const AgentStatus& a, const AgentStatus& b);
};

}  // namespace orvo
