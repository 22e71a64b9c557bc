// Calls of the operations an AgentConnector is given, safe when one is empty.
//
// The record's four operations are plain std::function fields, so a caller
// can leave one unset. The connector treats an unset operation as the most
// cautious answer instead of throwing std::bad_function_call out of an
// operation that promises never to fail. A tool finder or runner that throws
// counts as a tool that is missing or failed, which is no error either.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/connector/agent_connector.hpp"

namespace orvo::internal {

// findCLI's answer; nothing when it is unset or throws, as for a tool that
// is not installed.
std::optional<std::filesystem::path> findTool(const AgentConnector& connector,
                                              std::string_view name);

// runCLI's answer; -1, as for a tool that cannot be started, when it is unset
// or throws.
std::int32_t runTool(const AgentConnector& connector, const std::filesystem::path& tool,
                     const std::vector<std::string>& arguments);

// isRunning's answer; when it is unset the app counts as running, since an
// app that might be running must not have its settings rewritten under it.
bool appIsRunning(const AgentConnector& connector, std::string_view bundleIdentifier);

// now's answer; the system clock when it is unset.
std::chrono::system_clock::time_point currentTime(const AgentConnector& connector);

}  // namespace orvo::internal
