// The agent connector as the connector's fuzz targets use it: every agent's
// files under one scratch home, no agent's own tool on the PATH, no agent
// running and a fixed clock, so that each edit goes through the connector's
// own file writing and each run is the same for the same input.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/connector/agent_connector.hpp"

namespace orvo::fuzz {

inline AgentConnector offlineConnector(const std::filesystem::path& home,
                                       const std::string& helperPath) {
  namespace fs = std::filesystem;
  return AgentConnector{
      AgentPaths(home, {}, std::vector<fs::path>{home / "Applications"}),
      helperPath,
      [](std::string_view) -> std::optional<fs::path> { return std::nullopt; },
      [](const fs::path&, const std::vector<std::string>&) { return -1; },
      [](std::string_view) { return false; },
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1738307200)); },
  };
}

}  // namespace orvo::fuzz
