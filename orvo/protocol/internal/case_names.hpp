// The case names of the protocol's two enumerations, in case order.
//
// They are both what AgentRequest::caseName() returns and the member names
// of the JSON form, so the records and their coding share this one table.
// Index i names the i-th alternative of AgentRequest::Payload, and the
// AgentResponse::Case whose underlying value is i.
#pragma once

#include <array>
#include <string_view>

namespace orvo::internal {

inline constexpr std::array<std::string_view, 10> agentRequestCaseNames = {
    "list",           "run",  "add",       "replace",  "delete", "runFinished",
    "reportExposure", "scan", "importEnv", "leakScan",
};

inline constexpr std::array<std::string_view, 7> agentResponseCaseNames = {
    "keys", "grant", "scanned", "done", "refused", "denied", "failure",
};

}  // namespace orvo::internal
