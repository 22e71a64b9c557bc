// Shared helpers of the XPC tests: the bound of their waits, and one
// invocation made and waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::platform::xpc::testing {

// The bound of every wait; reached only when a test fails.
constexpr std::chrono::seconds kPatience{20};

// One invocation, waited for: the reply's arguments, or nothing when the
// connection ended first (or, in a failing test, when `patience` ran out).
inline std::optional<Values> call(const std::shared_ptr<Connection>& connection,
                                  std::string_view selector, Values arguments,
                                  std::chrono::milliseconds patience = kPatience) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<Values>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto finish = [outcome](std::optional<Values> result) {
    std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(result);
    outcome->done.notify_all();
  };
  connection->remoteObjectProxy([finish] { finish(std::nullopt); })
      .invoke(selector, std::move(arguments), [finish](Values reply) { finish(std::move(reply)); });
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, patience, [&] { return outcome->result.has_value(); })) {
    return std::nullopt;
  }
  return *outcome->result;
}

}  // namespace orvo::platform::xpc::testing
