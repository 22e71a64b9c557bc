#include "orvo/client/linux_connector.hpp"

#include <chrono>

#include "orvo/agents/agent_description.hpp"
#include "orvo/platform/os/process.hpp"

namespace orvo::client {
namespace {

// Whether the app that the connector must see quit (by its bundle
// identifier, the agents' table's quitFirstBundle) runs: on Linux, whether a
// process of the user runs under one of the names its row gives.
bool quitFirstAppRuns(std::string_view bundle) {
  for (const AgentKind kind : AgentKind::allCases()) {
    const AgentDescription& agent = describe(kind);
    if (agent.quitFirstBundle == bundle) return platform::os::isProgramRunning(agent.linuxProcesses);
  }
  return false;
}

}  // namespace

AgentConnector linuxConnector(const std::filesystem::path& home,
                              const std::map<std::string, std::string>& environment,
                              const std::string& clientPath) {
  return AgentConnector{
      .paths = AgentPaths::linux(home, environment),
      .helperPath = clientPath,
      .findCLI = &AgentConnector::locateCLI,
      .runCLI = &AgentConnector::run,
      .isRunning = &quitFirstAppRuns,
      .now = [] { return std::chrono::system_clock::now(); },
  };
}

}  // namespace orvo::client
