/*
 * Answers for an AgentKind by reading its row through describe(), so the texts are kept in the
 * table alone; only the list of kinds is held here.
 */
#include "orvo/agents/agent_kind.hpp"

#include <array>

#include "orvo/agents/agent_description.hpp"

namespace orvo {
namespace {

constexpr std::array<AgentKind, 5> kAllCases = {
    AgentKind::claudeCode,    AgentKind::cursor, AgentKind::codex,
    AgentKind::claudeDesktop, AgentKind::vscode,
};

}  // namespace

std::optional<AgentKind> AgentKind::fromRawValue(std::string_view rawValue) {
  // Compares whole texts in declared order; an empty text matches nothing, since no row's
  // identifier is empty.
  for (const AgentKind kind : kAllCases) {
    if (kind.rawValue() == rawValue) return kind;
  }
  return std::nullopt;
}

std::span<const AgentKind> AgentKind::allCases() { return kAllCases; }

std::string_view AgentKind::rawValue() const { return describe(*this).identifier; }

std::string_view AgentKind::displayName() const { return describe(*this).displayName; }

std::string_view AgentKind::connectedNote() const { return describe(*this).connectedNote; }

AgentKind::Masking AgentKind::masking() const { return describe(*this).masking; }

}  // namespace orvo
