// One request to the running app, through the broker, as the client's
// commands that need nothing more than the answer make it.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "orvo/protocol/records.hpp"

namespace orvo::client {

// The broker answers at once; a caller with a deadline of its own may wait less.
inline constexpr std::chrono::milliseconds kBrokerTimeout = std::chrono::seconds(5);

// The app's answer, or a sentence on why there is none: the client is not
// signed, no broker answers within `brokerTimeout` or no app runs, the app is
// not Orvo's, it did not answer within `timeout`, or its answer is not one the
// client understands.
std::variant<AgentResponse, std::string> askTheApp(
    const AgentRequest& request, std::chrono::milliseconds timeout,
    std::chrono::milliseconds brokerTimeout = kBrokerTimeout);

}  // namespace orvo::client
