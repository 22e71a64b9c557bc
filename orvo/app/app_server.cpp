/*
 * Serves one AgentService over two listeners and keeps the anonymous one published to the broker.
 * Each accepted connection gets its own ServiceObject, bound to the process behind it; a call
 * arrives there as bytes, is decoded, answered by the service and encoded for the reply. A
 * separate thread publishes the endpoint, then sleeps until the broker's connection ends or the
 * server stops. That thread, the connection's end callback and the destructor share the two flags
 * under mutex_ and wake each other through changed_.
 */
#include "orvo/app/app_server.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <variant>

#include "orvo/agentservice/agent_xpc.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/platform/xpc/limits.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace orvo::app {
namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;

// The broker answers at once when it runs. Between tries to publish while it
// does not, the app waits this long: a restarted broker is found within a
// second or two, and a broker that is gone costs one try a second.
constexpr auto kBrokerTimeout = 5s;
constexpr auto kRetryInterval = 1s;

// Bytes that do not decode still get an encoded failure, so the client has an answer to show. The
// size is checked after encoding, when the real length is known; by then the service has acted on
// the request, and only the answer is replaced.
Bytes answerBytes(AgentService& service, BytesView request, const Requester& requester) {
  const auto decoded = AgentCoding::decode<AgentRequest>(request);
  const AgentResponse answer =
      decoded ? service.answer(*decoded, requester)
              : AgentResponse::failure("The request is not one this Orvo app understands.");
  Bytes bytes = AgentCoding::encode(answer);
  if (bytes.size() > xpc::kMaxMessageBytes) {
    bytes = AgentCoding::encode(AgentResponse::failure(
        "The answer would be larger than Orvo can send at once; ask about fewer or smaller "
        "texts."));
  }
  return bytes;
}

// The text answer of approvals:reply:.
std::string approvalsAnswer(AgentService& service, const std::string& command) {
  // A copy taken for this call: the numbers printed by "list" and accepted by "revoke N" are
  // positions in it, counted from 1.
  const auto approvals = service.approvals();
  if (command == "list") {
    if (approvals.empty()) return "No approvals are remembered.\n";
    std::string text;
    for (std::size_t i = 0; i < approvals.size(); ++i) {
      const RememberedApproval& approval = approvals[i];
      std::string keys;
      for (const std::string& key : approval.keys) keys += (keys.empty() ? "" : ", ") + key;
      text += std::to_string(i + 1) + ". " + approval.command + "\n   in " + approval.folder +
              "\n   with " + keys + "\n   for " + approval.caller + "\n";
    }
    return text;
  }
  // Must come before the "revoke " prefix below, which would take "all" for a number and answer
  // that there is no such approval.
  if (command == "revoke all") {
    const std::size_t revoked = service.revokeApprovals([](const auto&) { return true; });
    return "Revoked " + std::to_string(revoked) + (revoked == 1 ? " approval.\n" : " approvals.\n");
  }
  if (command.starts_with("revoke ")) {
    const std::string number = command.substr(7);
    std::size_t index = 0;
    try {
      // stoul throws on text without digits and on numbers too large for it; both become 0, which
      // no listed approval has. "-1" does not throw but wraps to a huge value, which the upper
      // bound catches.
      index = std::stoul(number);
    } catch (const std::exception&) {
      index = 0;
    }
    if (index == 0 || index > approvals.size()) return "There is no approval " + number + ".\n";
    const RememberedApproval chosen = approvals[index - 1];
    // Revokes by comparing contents and not by position, so the approval chosen from the copy is
    // the one removed, whatever order the service holds them in.
    service.revokeApprovals([&](const RememberedApproval& approval) { return approval == chosen; });
    return "Revoked approval " + number + ".\n";
  }
  return "Unknown approvals command.\n";
}

// What a peer's connection exports: the agent service, and on the control
// service also approvals:reply: and pending:reply:.
class ServiceObject final : public xpc::ExportedObject {
 public:
  // Keeps references to the service and the queue, so both must outlive every connection. The
  // requester is fixed here, so no request can name another process as its sender.
  ServiceObject(AgentService& service, const ConsentQueue& questions, Requester requester,
                bool control)
      : service_(service), questions_(questions), requester_(requester), control_(control) {}

  // The approvals and pending selectors are answered only when control_ is set; on an agent
  // connection they fall through without a reply.
  void invoke(std::string_view selector, xpc::Values arguments, xpc::Reply reply) override {
    const Bytes& argument = std::get<Bytes>(arguments.at(0));
    if (selector == OrvoAgentXPC::performSelector) {
      reply({xpc::Value(answerBytes(service_, argument, requester_))});
    } else if (control_ && selector == kApprovalsSelector) {
      reply({xpc::Value(toBytes(approvalsAnswer(service_, toString(argument))))});
    } else if (control_ && selector == kPendingSelector) {
      reply({xpc::Value(toBytes(pendingText(questions_.pending())))});
    }
  }

 private:
  AgentService& service_;
  const ConsentQueue& questions_;
  const Requester requester_;
  const bool control_;
};

}  // namespace

class AppServer::Delegate final : public xpc::ListenerDelegate {
 public:
  Delegate(AgentService& service, const ConsentQueue& questions, bool control)
      : service_(service), questions_(questions), control_(control) {}

  bool shouldAcceptNewConnection(xpc::Listener&,
                                 const std::shared_ptr<xpc::Connection>& connection) override {
    // Without a pid there is no process to name in a consent question, so the connection is turned
    // away.
    const auto pid = connection->processIdentifier();
    if (!pid) return false;
    connection->setExportedInterface(control_ ? controlInterface() : OrvoAgentXPC::interface());
    // The pidfd keeps naming this very process even if its pid is later reused; it is shared
    // because each question copies the Requester.
    auto pidfd = std::make_shared<const platform::os::UniqueFd>(connection->processDescriptor());
    connection->setExportedObject(std::make_shared<ServiceObject>(
        service_, questions_, Requester{*pid, ::getuid(), std::move(pidfd)}, control_));
    // Resumed last, so that the interface and the object are in place before a call is delivered.
    connection->resume();
    return true;
  }

 private:
  AgentService& service_;
  const ConsentQueue& questions_;
  const bool control_;
};

std::string controlServiceName(const OrvoIdentity& identity) {
  return identity.teamID + "." + identity.appBundleID + ".control";
}

const xpc::Interface& controlInterface() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const xpc::Interface interface({
      {std::string(OrvoAgentXPC::performSelector), {xpc::Kind::bytes}, {xpc::Kind::bytes}},
      {std::string(kApprovalsSelector), {xpc::Kind::bytes}, {xpc::Kind::bytes}},
      {std::string(kPendingSelector), {xpc::Kind::bytes}, {xpc::Kind::bytes}},
  });
  return interface;
}

AppServer::AppServer(const OrvoIdentity& identity, AgentService& service,
                     const ConsentQueue& questions)
    : identity_(identity),
      agentDelegate_(std::make_shared<Delegate>(service, questions, false)),
      controlDelegate_(std::make_shared<Delegate>(service, questions, true)) {
  // The named service comes first: if another app already holds the name, this throws before an
  // endpoint is published or a thread started.
  controlListener_ = xpc::Listener::machService(controlServiceName(identity_));
  controlListener_->setConnectionCodeSigningRequirement(
      identity_.requirement(identity_.appBundleID));
  controlListener_->setDelegate(controlDelegate_);
  controlListener_->resume();

  agentListener_ = xpc::Listener::anonymous();
  agentListener_->setConnectionCodeSigningRequirement(identity_.requirement(identity_.helperID()));
  agentListener_->setDelegate(agentDelegate_);
  agentListener_->resume();

  // Started last, because the thread uses agentListener_ at once, and because an exception thrown
  // after it would destroy a joinable std::thread, which ends the program.
  publisher_ = std::thread([this] { publishUntilStopped(); });
}

AppServer::~AppServer() {
  {
    // Set under the lock, so the publisher cannot check the flag, miss the change and then go to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined before the listeners are invalidated, since the thread reads agentListener_'s endpoint.
  // A publish under way has to return first.
  publisher_.join();
  agentListener_->invalidate();
  controlListener_->invalidate();
}

bool AppServer::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

void AppServer::publishUntilStopped() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Released while talking to the broker: the end callback takes the same non-recursive mutex,
    // and published() must not wait for a slow broker.
    lock.unlock();
    auto publication = std::make_unique<BrokerPublishClient>(identity_, [this] {
      std::lock_guard ended(mutex_);
      published_ = false;
      changed_.notify_all();
    });
    // An error or a plain false both count as not published and lead to another try.
    const auto stored = publication->publish(agentListener_->endpoint(), kBrokerTimeout);
    const bool ok = std::holds_alternative<bool>(stored) && std::get<bool>(stored);
    lock.lock();
    published_ = ok;
    if (ok) {
      // Until the broker lets go of it, or the app stops.
      changed_.wait(lock, [this] { return stopping_ || !published_; });
    } else {
      // Sleeps out the full interval unless the server stops; other notifications do not satisfy
      // the condition.
      changed_.wait_for(lock, kRetryInterval, [this] { return stopping_; });
    }
    // The client is destroyed without the lock, since its end callback locks mutex_ and would
    // deadlock if it ran during destruction. The next round builds a new client.
    lock.unlock();
    publication.reset();
    lock.lock();
  }
}

}  // namespace orvo::app
