// Backend: what the MCP server's tools ask of Orvo.
//
// The server turns each tool call into one call of this interface, with the
// request records of the agent protocol (orvo/protocol/records.hpp), and
// turns the answer into the tool's result. The client implements it over
// the app (which asks the user and holds the keys); the tests implement it
// with fake keys, so that the server is checked without the app.
//
// Calls come from several threads at once, one per tool call in flight, so
// an implementation is thread-safe. A call may wait as long as the user
// needs to answer in the app: the server never times a call out. It should
// return soon once `CallContext::stop` is requested (the agent cancelled the
// call, or its input ended); what it returns then is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/masking/pattern_index.hpp"
#include "orvo/protocol/records.hpp"

namespace orvo::mcp {

struct CallContext {
  // Requested when the call's answer is no longer wanted.
  std::stop_token stop;
  // Tells the agent what the call waits for ("Waiting for your answer in
  // Orvo"), when it asked to hear; safe to call from any thread until the
  // backend's call returns, and not after.
  std::function<void(std::string_view)> progress;
};

// A command that ran: its exit status, whether it was stopped at its time
// limit, what it wrote (standard output and error, as they came), the
// values to hide in that output under their labels (the grant's secrets),
// and notes for the agent.
struct RunOutcome {
  std::int32_t exitCode = 0;
  bool timedOut = false;
  Bytes output;
  std::map<std::string, Bytes> secrets;
  std::vector<std::string> notes;
};

// A run's answer: the outcome, or the app's refusal, denial or failure.
using RunAnswer = std::variant<RunOutcome, AgentResponse>;

class Backend {
 public:
  virtual ~Backend() = default;

  // The key values that every result is masked with, under their labels,
  // as far as the backend knows them; may be empty.
  virtual std::vector<masking::Secret> secretsToMask() = 0;

  // `keys`, or a text case (refused, denied, failure).
  virtual AgentResponse list(const ListRequest& request, const CallContext& context) = 0;
  // Asks the app, runs the command with the granted values in its
  // environment for at most `timeLimit`, and gives what it did.
  virtual RunAnswer run(const RunRequest& request, std::chrono::seconds timeLimit,
                        const CallContext& context) = 0;
  // `done` with a text for the agent, or a text case.
  virtual AgentResponse add(const AddRequest& request, const CallContext& context) = 0;
  virtual AgentResponse reportExposure(const ExposureReport& report,
                                       const CallContext& context) = 0;
  // `done` with the findings, one a line, each starting with
  // LeakScanCommand::foundPrefix; or a text case.
  virtual AgentResponse leakScan(const LeakScanCommand& command, const CallContext& context) = 0;
};

}  // namespace orvo::mcp
