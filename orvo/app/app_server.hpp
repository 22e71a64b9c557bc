// AppServer: the app's services, live for as long as the object is.
//
//   the agent service  on an anonymous listener that admits only Orvo's
//                      client (the helper), its endpoint published to the
//                      broker, and published again whenever the publishing
//                      connection ends (a broker that restarts starts empty)
//   the control service  the named service "<team>.<app>.control" in the
//                      user's runtime folder, admitting only the app's own
//                      signature: `orvo-app keys`, `add` and the other
//                      commands of the user reach the running app there
//
// Both carry one AgentRequest per call of perform:reply:, answered by the
// one AgentService; the control service also answers `approvals:reply:`,
// which lists and revokes remembered approvals, and `pending:reply:`, which
// lists the questions that wait for the user's answer. Every peer is asked about in
// its own right: the process the kernel vouched for on its connection is the
// one whose session the consent dialog is shown in.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvo/app/agent_service.hpp"
#include "orvo/app/consent_queue.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::app {

// The control service's name for `identity`.
std::string controlServiceName(const OrvoIdentity& identity);

// The control service's interface: the agent service's perform:reply:, and
// approvals:reply:, whose text argument is "list", "revoke all" or
// "revoke N" (the 1-based number of a listed approval), answered by a text;
// and pending:reply:, whose argument is empty, answered by pendingText.
const platform::xpc::Interface& controlInterface();
inline constexpr std::string_view kApprovalsSelector = "approvals:reply:";
inline constexpr std::string_view kPendingSelector = "pending:reply:";

class AppServer {
 public:
  // Sets up both services and starts publishing; `questions` is the queue
  // that `service` asks its consents through. Throws std::system_error
  // when a listener cannot be made, for instance because another app of the
  // user already serves the control service (EADDRINUSE).
  AppServer(const OrvoIdentity& identity, AgentService& service, const ConsentQueue& questions);
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Whether the broker holds the endpoint now.
  bool published() const;

 private:
  class Delegate;
  void publishUntilStopped();

  const OrvoIdentity identity_;
  std::shared_ptr<Delegate> agentDelegate_;
  std::shared_ptr<Delegate> controlDelegate_;
  std::shared_ptr<platform::xpc::Listener> agentListener_;
  std::shared_ptr<platform::xpc::Listener> controlListener_;

  mutable std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  bool published_ = false;
  bool stopping_ = false;
  std::thread publisher_;
};

}  // namespace orvo::app
