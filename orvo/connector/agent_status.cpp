/*
 * Defines equality for both status types; comparing two AgentStatus values compares their entries
 * through EntryState's operator.
 */
#include "orvo/connector/agent_status.hpp"

#include "orvo/base/text.hpp"

namespace orvo {

bool operator==(const EntryState& a, const EntryState& b) {
  if (a.kind != b.kind) return false;
  return a.kind != EntryState::Case::otherCopy || text::canonicallyEqual(a.text, b.text);
}

bool operator==(const AgentStatus& a, const AgentStatus& b) {
  // Presence is compared first, so b.foundAs is dereferenced only when both hold a text.
  const bool sameFoundAs = a.foundAs.has_value() == b.foundAs.has_value() &&
                           (!a.foundAs || text::canonicallyEqual(*a.foundAs, *b.foundAs));
  return a.kind == b.kind && sameFoundAs && a.mcp == b.mcp && a.hooks == b.hooks;
}

}  // namespace orvo
