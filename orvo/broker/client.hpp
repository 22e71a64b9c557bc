// Blocking calls of the broker's services and of the app's agent service.
//
// The real clients (the command-line client, its MCP server and hook runner)
// and the diagnostic tools ask one question at a time and wait for its
// answer. These helpers make a connection, send one invocation and wait, for
// at most the given time, for its reply or for the connection to end first:
// a service that is not running, a peer that the listener turned away and a
// peer that went away all end the connection. The broker's clients tell the
// first apart (CallFailure::notListening): a broker that ended leaves its
// socket files behind, and nobody accepts on them.
//
// Each connection first checks who serves it, before it sends anything: the
// broker's services must be served by the broker of the identity's own team
// (requirement(brokerID)), the agent service by the process that the caller
// requires, the app of its team for Orvo's clients. Anyone of the same user
// can bind a socket in the runtime folder; such a process gets nothing, and
// the call fails with CallFailure::untrustedService.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvo/base/bytes.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo {

// Why a call gave no reply.
enum class CallFailure {
  connectionEnded,   // the service turned this process away, or went away
  timedOut,          // no reply within the time given
  untrustedService,  // the process serving it is not the one required: not Orvo's
  notListening,      // nothing serves the broker's service: no socket, or one left behind
};

template <class T>
using CallResult = std::variant<T, CallFailure>;

// One connection to the broker's lookup service.
class BrokerLookupClient {
 public:
  explicit BrokerLookupClient(const OrvoIdentity& identity);
  ~BrokerLookupClient();
  BrokerLookupClient(const BrokerLookupClient&) = delete;
  BrokerLookupClient& operator=(const BrokerLookupClient&) = delete;

  // The endpoint that the broker holds, or nothing when it holds none. After
  // a failure the connection is ended and every later call fails.
  CallResult<std::optional<platform::xpc::Endpoint>> lookup(std::chrono::milliseconds timeout);

 private:
  std::string service_;
  std::shared_ptr<platform::xpc::Connection> connection_;
};

// One connection to the broker's publish service. The broker forgets what
// was published over it when it ends.
class BrokerPublishClient {
 public:
  // `onEnded` runs once, on a thread of the XPC layer, when the connection
  // ends for any reason other than this object's destruction.
  explicit BrokerPublishClient(const OrvoIdentity& identity, std::function<void()> onEnded = {});
  ~BrokerPublishClient();
  BrokerPublishClient(const BrokerPublishClient&) = delete;
  BrokerPublishClient& operator=(const BrokerPublishClient&) = delete;

  // Whether the broker stored `endpoint`.
  CallResult<bool> publish(const platform::xpc::Endpoint& endpoint,
                           std::chrono::milliseconds timeout);

  // Ends the connection.
  void invalidate();

 private:
  struct Ended;
  std::shared_ptr<Ended> ended_;
  std::string service_;
  std::shared_ptr<platform::xpc::Connection> connection_;
};

// Connects through `endpoint` to an `OrvoAgentXPC` service, sends one
// request's bytes and waits for the answer's bytes; the connection is ended
// afterwards. The serving process must satisfy `serverRequirement`, which
// Orvo's clients set to requirement(appBundleID) of their identity; nothing
// talks to any process of the user (for a caller that serves itself).
CallResult<Bytes> performAgentRequest(const platform::xpc::Endpoint& endpoint,
                                      const std::optional<std::string>& serverRequirement,
                                      Bytes request, std::chrono::milliseconds timeout);

}  // namespace orvo
