// The note of the "connect" command, which names the agents it accepts. It is
// made from the agent catalogue rather than written out, so that adding an
// agent cannot leave the help behind. Private to orvo/help and its tests.
#pragma once

#include <span>
#include <string>

#include "orvo/agents/agent_kind.hpp"

namespace orvo::CommandHelp::internal {

// "AGENT is one of: " and the agents' identifiers in the given order, joined
// by ", ", then ".".
std::string agentsNote(std::span<const AgentKind> agents);

}  // namespace orvo::CommandHelp::internal
