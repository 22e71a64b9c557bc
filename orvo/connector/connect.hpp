// Connect and disconnect: what the connector asks of the agents' own tools.
//
// Claude Code and Codex come with command-line tools that can add and remove
// an MCP server themselves; the connector lets them try first and edits the
// settings file only when the tool leaves no entry of Orvo's behind. The
// operations themselves (status, connect, disconnect and their steps) are
// AgentConnector's, declared in agent_connector.hpp and defined in
// connect.cpp; this header gives the tool calls and messages they use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/agents/agent_kind.hpp"

namespace orvo {

// An agent's own tool and the arguments that remove and add Orvo's server.
// `helperPath` is passed as one argument, unquoted.
struct AgentTool {
  std::string name;
  std::vector<std::string> removeArguments;
  std::vector<std::string> addArguments;
};

// The agent's own tool as its row describes it: "claude" for Claude Code
// (user scope), "codex" for Codex; nothing for the other agents, which have
// no such tool.
std::optional<AgentTool> agentTool(AgentKind kind, std::string_view helperPath);

// What to tell the user when Claude Code lost Orvo's entry right after it was
// written: try again, or the "claude mcp add" line to run by hand.
std::string didNotStickMessage(std::string_view helperPath);

}  // namespace orvo
