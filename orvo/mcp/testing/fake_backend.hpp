// FakeBackend: a Backend with two fake keys and no app, for the tests of
// the MCP server, its fuzz target and the test server that real MCP clients
// talk to.
//
// Its keys are demo/stripe and demo/github (values below). A run does not
// start a process; the command names what it does:
//   "print-env"      writes NAME=value for each variable (the keys' values)
//   "fail"           exits with 3
//   "flood"          writes 200 KiB, with the stripe key at its very end
//   "binary"         writes bytes that are not UTF-8 around the stripe key
//   "slow-consent"   says it waits for the user, 10 times over a second,
//                    then runs as "print-env"
//   "hold"           waits until release() or until the call is stopped
//   "deny"           the user declines
//   anything else    writes "ran: " and the command
// A reference that is not one of the two keys is refused.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "orvo/mcp/backend.hpp"

namespace orvo::mcp::testing {

inline constexpr std::string_view kStripeReference = "demo/stripe";
inline constexpr std::string_view kStripeValue = "sk_test_FAKE4eC39HqLyjWDarjtT1zdp7dc";
inline constexpr std::string_view kGithubReference = "demo/github";
inline constexpr std::string_view kGithubValue = "ghp_FAKE16C7e42F292c6912E7710c838347Ae178";

// Whether `text` holds 12 bytes in a row of `value`: a part of a key long
// enough to matter, which no answer may carry.
bool holdsPartOf(std::string_view text, std::string_view value);

class FakeBackend final : public Backend {
 public:
  std::vector<masking::Secret> secretsToMask() override;
  AgentResponse list(const ListRequest& request, const CallContext& context) override;
  RunAnswer run(const RunRequest& request, std::chrono::seconds timeLimit,
                const CallContext& context) override;
  AgentResponse add(const AddRequest& request, const CallContext& context) override;
  AgentResponse reportExposure(const ExposureReport& report, const CallContext& context) override;
  AgentResponse leakScan(const LeakScanCommand& command, const CallContext& context) override;

  // Lets every "hold" run end.
  void release();
  // Whether a "hold" run is waiting now.
  bool holding();
  // The last requests the backend got.
  std::optional<RunRequest> lastRun();
  std::optional<AddRequest> lastAdd();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool released_ = false;
  int holding_ = 0;
  std::optional<RunRequest> lastRun_;
  std::optional<AddRequest> lastAdd_;
};

}  // namespace orvo::mcp::testing
