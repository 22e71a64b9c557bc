// The connector as the client runs it on Linux: the agents' folders where
// their own programs keep them on Linux, tools found on PATH and run with the
// connector's time limit, an app taken to run when a process of the user has
// its name, and the clock.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "orvo/connector/agent_connector.hpp"

namespace orvo::client {

// A connector for the user whose home folder is `home` and whose
// environment is `environment`, writing `clientPath` (the installed client)
// into the agents' settings.
AgentConnector linuxConnector(const std::filesystem::path& home,
                              const std::map<std::string, std::string>& environment,
                              const std::string& clientPath);

}  // namespace orvo::client
