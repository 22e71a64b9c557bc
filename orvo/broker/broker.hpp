// The rendezvous broker: where the app publishes its agent endpoint and the
// helper (Orvo's command-line client) looks it up.
//
// The broker offers two named services, both built from its `OrvoIdentity`:
// on `publishService` only the app of the broker's own team may connect, on
// `lookupService` only the helper of that team; the listeners enforce this by
// code signature before the broker hears of a connection. It holds at most
// one endpoint, the one published last, and forgets it when the connection
// that published it goes away. It never calls either side: having the
// endpoint, the helper talks to the app directly
// (orvo/agentservice/agent_xpc.hpp).
//
// `endpoint` and `publisher` are touched only on the serial queue
// "orvo.broker": publish and lookup enter it synchronously, the invalidation
// of a publishing connection asynchronously, and replies are sent after
// leaving it. Nothing is kept across runs; a new broker starts empty.
//
// Clients reach the services through `BrokerPublishProxy` and
// `BrokerLookupProxy` on connections whose remote-object interface is
// `BrokerPublishXPC::interface()` or `BrokerLookupXPC::interface()`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "orvo/broker/identity.hpp"
#include "orvo/platform/dispatch/dispatch.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo {

// The publish service's protocol.
class BrokerPublishXPC {
 public:
  static constexpr std::string_view publishSelector = "publish:reply:";

  // `publish:reply:`: one endpoint argument, a reply block taking one bool.
  static const platform::xpc::Interface& interface();

  virtual ~BrokerPublishXPC() = default;

  // Offers `endpoint` for lookup; `reply` gets true when it was stored.
  virtual void publish(platform::xpc::Endpoint endpoint, std::function<void(bool)> reply) = 0;
};

// The lookup service's protocol.
class BrokerLookupXPC {
 public:
  static constexpr std::string_view lookupSelector = "lookupWithReply:";

  // `lookupWithReply:`: no argument, a reply block taking one endpoint or
  // nothing.
  static const platform::xpc::Interface& interface();

  virtual ~BrokerLookupXPC() = default;

  // `reply` gets the endpoint held now, or nothing when none is.
  virtual void lookupWithReply(
      std::function<void(std::optional<platform::xpc::Endpoint>)> reply) = 0;
};

class Broker final : public platform::xpc::ListenerDelegate,
                     public BrokerLookupXPC,
                     public platform::xpc::ExportedObject,
                     public std::enable_shared_from_this<Broker> {
 public:
  // Makes the broker and starts both services: the listeners are made for
  // `identity.publishService()` and then `identity.lookupService()`, given
  // the requirements for the app and for the helper, and resumed, in that
  // order. Throws std::system_error when a service cannot be set up (see
  // platform::xpc::Listener::machService).
  static std::shared_ptr<Broker> make(const OrvoIdentity& identity);

  // Use `make`; the constructor only exists for std::make_shared.
  struct Key {
   private:
    Key() = default;
    friend class Broker;
  };
  Broker(Key, const OrvoIdentity& identity);
  ~Broker() override;

  const OrvoIdentity& identity() const { return identity_; }

  // Sets up a connection of either service and accepts it: a publish
  // connection gets its own `PublishHandler` and an invalidation handler
  // that forgets its endpoint; a lookup connection exports the broker
  // itself, whose interface offers lookup only.
  bool shouldAcceptNewConnection(
      platform::xpc::Listener& listener,
      const std::shared_ptr<platform::xpc::Connection>& connection) override;

  void lookupWithReply(std::function<void(std::optional<platform::xpc::Endpoint>)> reply) override;

  // The exported object of lookup connections.
  void invoke(std::string_view selector, platform::xpc::Values arguments,
              platform::xpc::Reply reply) override;

 private:
  friend class PublishHandler;

  void start();
  // Stores `endpoint` as published over `connection`; on the queue.
  void store(platform::xpc::Endpoint endpoint,
             const std::shared_ptr<platform::xpc::Connection>& connection);
  // Forgets the endpoint when `connection` is the one that published it.
  void forgetPublisher(const std::weak_ptr<platform::xpc::Connection>& connection);

  const OrvoIdentity identity_;
  platform::dispatch::SerialQueue queue_;
  std::shared_ptr<platform::xpc::Listener> publishListener_;
  std::shared_ptr<platform::xpc::Listener> lookupListener_;

  // On `queue_` only; both present or both absent. `publisher_` keeps no
  // reference to the connection: it only tells that connection from others,
  // also from a later one that happens to reuse its memory.
  std::optional<platform::xpc::Endpoint> endpoint_;
  std::weak_ptr<platform::xpc::Connection> publisher_;
};

// The exported object of one publish connection.
class PublishHandler final : public BrokerPublishXPC, public platform::xpc::ExportedObject {
 public:
  PublishHandler(std::weak_ptr<Broker> broker, std::weak_ptr<platform::xpc::Connection> connection)
      : broker_(std::move(broker)), connection_(std::move(connection)) {}

  // Stores `endpoint` in the broker, replacing whatever was published
  // before, and replies true; replies false, storing nothing, when the
  // broker or the connection no longer exists.
  void publish(platform::xpc::Endpoint endpoint, std::function<void(bool)> reply) override;

  void invoke(std::string_view selector, platform::xpc::Values arguments,
              platform::xpc::Reply reply) override;

 private:
  std::weak_ptr<Broker> broker_;
  std::weak_ptr<platform::xpc::Connection> connection_;
};

// A client's side of the publish service. When the connection ends before
// the answer, `reply` is not called and the proxy's error handler runs.
class BrokerPublishProxy final : public BrokerPublishXPC {
 public:
  explicit BrokerPublishProxy(platform::xpc::RemoteObjectProxy proxy) : proxy_(std::move(proxy)) {}
  void publish(platform::xpc::Endpoint endpoint, std::function<void(bool)> reply) override;

 private:
  platform::xpc::RemoteObjectProxy proxy_;
};

// A client's side of the lookup service, likewise.
class BrokerLookupProxy final : public BrokerLookupXPC {
 public:
  explicit BrokerLookupProxy(platform::xpc::RemoteObjectProxy proxy) : proxy_(std::move(proxy)) {}
  void lookupWithReply(std::function<void(std::optional<platform::xpc::Endpoint>)> reply) override;

 private:
  platform::xpc::RemoteObjectProxy proxy_;
};

}  // namespace orvo
