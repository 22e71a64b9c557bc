// `orvo hook [--agent AGENT]`: what an agent's masking hook runs. It reads
// the hook event on standard input, has the app scan its texts, and answers
// in the agent's own hook format (orvo/hookrunner). When the app cannot be
// reached the agent goes on, told in its warning field that keys are not
// masked. The agent's own time limit for a hook is 10 seconds, so the app is
// given well under that.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "orvo/client/connector_commands.hpp"

namespace orvo::client {

// `readInput(limit)` gives up to `limit` bytes of standard input.
int hookCommand(std::span<const std::string> words,
                const std::function<std::string(std::size_t)>& readInput, const Output& output);

}  // namespace orvo::client
