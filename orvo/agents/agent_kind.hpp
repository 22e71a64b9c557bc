// AgentKind: the closed list of AI agents that Orvo connects itself to.
//
// Each agent carries its identifier (the word the command line and the hook
// commands use for it), the name the user knows it by, how far its hooks can
// mask stored keys, and the sentence shown once it has been connected. These
// and every other fact about an agent are one row of the agents' table
// (agent_description.hpp), which the connector and the help read instead of
// telling the agents apart themselves. All of it is constant data: nothing
// here fails, keeps state or calls the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace orvo {

class AgentKind {
 public:
  // The agents in their declared order, which is the order of every list of
  // agents the product shows.
  enum Value : std::uint8_t { claudeCode, cursor, codex, claudeDesktop, vscode };

  // How far an agent's hooks can keep stored keys out of what it sees.
  enum class Masking {
    full,         // the hooks mask stored keys in everything the agent sees
    partial,      // keys are masked only in MCP tool output, elsewhere only flagged
    hideWhole,    // nothing can be masked, so an output holding a key is hidden whole
    unavailable,  // the agent has no hooks, so keys in its chats are not masked
  };

  // Implicit, so that `AgentKind kind = AgentKind::cursor;` reads naturally.
  constexpr AgentKind(Value value) : value_(value) {}

  // The agent whose identifier is exactly `rawValue` (case-sensitive, nothing
  // trimmed), or nothing.
  static std::optional<AgentKind> fromRawValue(std::string_view rawValue);

  // The five agents in declared order.
  static std::span<const AgentKind> allCases();

  // The identifier, such as "claude-code"; `id` is the same text.
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }

  // The name shown to the user, such as "Grok Build (Cursor)".
  std::string_view displayName() const;

  // The sentence to show after the agent has been connected.
  std::string_view connectedNote() const;

  Masking masking() const;

  constexpr Value value() const { return value_; }

  friend constexpr bool operator==(AgentKind, AgentKind) = default;

 private:
  Value value_;
};

}  // namespace orvo

// Hashes the identifier text, so the hash follows equality.
template <>
struct std::hash<orvo::AgentKind> {
  std::size_t operator()(orvo::AgentKind kind) const noexcept {
    return std::hash<std::string_view>{}(kind.rawValue());
  }
};
