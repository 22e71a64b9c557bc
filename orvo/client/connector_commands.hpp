// The client's commands on the agents' settings: agents, connect,
// disconnect and hooks, over the connector.
//
// Each takes the words after its command word, writes what it has to say to
// `out` and `err`, and gives the exit status: 0 done, 1 when the connector
// refused (its ConnectError message) or a hook is missing, 64 for words it
// cannot take (with the command's usage).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "orvo/connector/agent_connector.hpp"

namespace orvo::client {

// Where a command writes: standard output and standard error.
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

int agentsCommand(const AgentConnector& connector, std::span<const std::string> words,
                  const Output& output);
int connectCommand(const AgentConnector& connector, std::span<const std::string> words,
                   const Output& output);
int disconnectCommand(const AgentConnector& connector, std::span<const std::string> words,
                      const Output& output);
int hooksCommand(const AgentConnector& connector, std::span<const std::string> words,
                 const Output& output);

// One line on an agent's state, as "orvo agents" lists it:
//   "codex — Codex: command-line tool; connected; masking on"
std::string statusLine(const AgentStatus& status);

// The line that says what a word that is not an agent should be, with the
// agents' identifiers.
std::string unknownAgentMessage(std::string_view word);

}  // namespace orvo::client
