// `orvo mcp`: the MCP server (orvo/mcp) that agents start, on standard
// input and output, over a backend that asks the running app.
//
// Every tool call becomes one request to the app. A run's command runs
// here, through the shell, with the granted values in its environment, its
// output (standard output and error together) gathered for the result,
// which the server masks with the grant's secrets and every secret this
// server has been granted before. One command runs at a time, as the
// command relay allows; further runs wait for it.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "orvo/client/connector_commands.hpp"
#include "orvo/mcp/backend.hpp"

namespace orvo::client {

class AppBackend final : public mcp::Backend {
 public:
  explicit AppBackend(std::map<std::string, std::string> environment)
      : environment_(std::move(environment)) {}

  std::vector<masking::Secret> secretsToMask() override;
  AgentResponse list(const ListRequest& request, const mcp::CallContext& context) override;
  mcp::RunAnswer run(const RunRequest& request, std::chrono::seconds timeLimit,
                     const mcp::CallContext& context) override;
  AgentResponse add(const AddRequest& request, const mcp::CallContext& context) override;
  AgentResponse reportExposure(const ExposureReport& report,
                               const mcp::CallContext& context) override;
  AgentResponse leakScan(const LeakScanCommand& command, const mcp::CallContext& context) override;

 private:
  const std::map<std::string, std::string> environment_;
  std::mutex mutex_;                     // guards granted_
  std::vector<masking::Secret> granted_;  // every grant's secrets so far
  std::mutex running_;                   // held while a command runs
};

// Serves MCP on standard input and output until the input ends.
int mcpCommand(std::span<const std::string> words,
               const std::map<std::string, std::string>& environment, const std::string& version,
               const Output& output);

}  // namespace orvo::client
