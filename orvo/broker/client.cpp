/*
 * Makes blocking calls to the broker's two services and to an agent's endpoint, giving the answer
 * or the reason for failure as one `CallResult`. Connections get their requirement and interface
 * before `resume`; `call` then sends the request and sorts out what came back. The broker clients
 * keep one connection for all their calls, while `performAgentRequest` opens and ends one per
 * request. A timeout ends the connection, so a broker client that timed out once has to be
 * replaced.
 */
#include "orvo/broker/client.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "orvo/broker/broker.hpp"
#include "orvo/agentservice/agent_xpc.hpp"

namespace orvo {

namespace xpc = platform::xpc;

namespace {

// Sends one invocation through a synchronous proxy, whose reply or failure
// arrives on this thread before `send` returns. A call that times out ends
// the connection, so that a late reply is dropped with it.
template <class T, class Send>
CallResult<T> call(xpc::Connection& connection, std::chrono::milliseconds timeout, Send send) {
  // Stays empty only when neither callback ran in time. A lookup that finds nothing still fills
  // it: the empty `Answer` becomes the variant's first alternative, so it is not taken for a
  // timeout.
  std::optional<CallResult<T>> result;
  auto proxy = connection.synchronousRemoteObjectProxy(
      timeout, [&result] { result = CallFailure::connectionEnded; });
  send(std::move(proxy), [&result](T value) { result = std::move(value); });
  if (!result) {
    connection.invalidate();
    return CallFailure::timedOut;
  }
  // The reason is set before the proxy's error handler runs.
  if (std::holds_alternative<CallFailure>(*result) &&
      connection.invalidationReason() == xpc::InvalidationReason::untrustedPeer) {
    return CallFailure::untrustedService;
  }
  return std::move(*result);
}

// A connection to the named service `service` that ended: whether anyone
// was there to end it.
template <class T>
CallResult<T> orNotListening(CallResult<T> result, const std::string& service) {
  const auto* failure = std::get_if<CallFailure>(&result);
  // Only `connectionEnded` is refined; answers and other failures pass unchanged. The probe runs
  // after the failure, so a service that went away during the call can also come out as
  // `notListening`.
  if (failure && *failure == CallFailure::connectionEnded && !xpc::isServiceListening(service)) {
    return CallFailure::notListening;
  }
  return result;
}

}  // namespace

BrokerLookupClient::BrokerLookupClient(const OrvoIdentity& identity)
    : service_(identity.lookupService()), connection_(xpc::Connection::machService(service_)) {
  connection_->setCodeSigningRequirement(identity.requirement(identity.brokerID()));
  connection_->setRemoteObjectInterface(BrokerLookupXPC::interface());
  connection_->resume();
}

BrokerLookupClient::~BrokerLookupClient() { connection_->invalidate(); }

CallResult<std::optional<xpc::Endpoint>> BrokerLookupClient::lookup(
    std::chrono::milliseconds timeout) {
  using Answer = std::optional<xpc::Endpoint>;
  return orNotListening(
      call<Answer>(*connection_, timeout,
                   [](xpc::RemoteObjectProxy proxy, auto settle) {
                     BrokerLookupProxy(std::move(proxy)).lookupWithReply(std::move(settle));
                   }),
      service_);
}

// Shared with the invalidation handler, which captures this instead of the client and so does not
// depend on the client's lifetime. `onEnded` is set before the handler is installed and not
// changed afterwards.
struct BrokerPublishClient::Ended {
  std::atomic<bool> silenced{false};
  std::function<void()> onEnded;
};

BrokerPublishClient::BrokerPublishClient(const OrvoIdentity& identity,
                                         std::function<void()> onEnded)
    : ended_(std::make_shared<Ended>()),
      service_(identity.publishService()),
      connection_(xpc::Connection::machService(service_)) {
  ended_->onEnded = std::move(onEnded);
  connection_->setCodeSigningRequirement(identity.requirement(identity.brokerID()));
  connection_->setRemoteObjectInterface(BrokerPublishXPC::interface());
  connection_->setInvalidationHandler([ended = ended_] {
    if (!ended->silenced && ended->onEnded) ended->onEnded();
  });
  connection_->resume();
}

BrokerPublishClient::~BrokerPublishClient() {
  // Must come before `invalidate`, so that the handler it sets off finds the flag and stays quiet.
  // An explicit `invalidate()` leaves the flag alone and is reported.
  ended_->silenced = true;
  connection_->invalidate();
}

CallResult<bool> BrokerPublishClient::publish(const xpc::Endpoint& endpoint,
                                              std::chrono::milliseconds timeout) {
  return orNotListening(
      call<bool>(*connection_, timeout,
                 [&](xpc::RemoteObjectProxy proxy, auto settle) {
                   BrokerPublishProxy(std::move(proxy)).publish(endpoint, std::move(settle));
                 }),
      service_);
}

void BrokerPublishClient::invalidate() { connection_->invalidate(); }

CallResult<Bytes> performAgentRequest(const xpc::Endpoint& endpoint,
                                      const std::optional<std::string>& serverRequirement,
                                      Bytes request, std::chrono::milliseconds timeout) {
  auto connection = xpc::Connection::make(endpoint);
  if (serverRequirement) connection->setCodeSigningRequirement(*serverRequirement);
  connection->setRemoteObjectInterface(OrvoAgentXPC::interface());
  connection->resume();
  auto result = call<Bytes>(*connection, timeout, [&](xpc::RemoteObjectProxy proxy, auto settle) {
    OrvoAgentXPCProxy(std::move(proxy)).perform(std::move(request), std::move(settle));
  });
  // After an answer this ends the connection; after a timeout `call` has already done so.
  connection->invalidate();
  return result;
}

}  // namespace orvo
