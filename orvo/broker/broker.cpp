#include "orvo/broker/broker.hpp"

#include <utility>
#include <variant>

namespace orvo {

namespace xpc = platform::xpc;

namespace {

bool sameConnection(const std::weak_ptr<xpc::Connection>& a,
                    const std::weak_ptr<xpc::Connection>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::function<void(bool)> replyWithBool(xpc::Reply reply) {
  return [reply = std::move(reply)](bool stored) { reply(xpc::Values{stored}); };
}

// The endpoint argument of a publish invocation that passed the interface.
std::optional<xpc::Endpoint> publishedEndpoint(xpc::Values& arguments) {
  if (arguments.size() != 1) return std::nullopt;
  auto* endpoint = std::get_if<std::optional<xpc::Endpoint>>(&arguments.front());
  if (endpoint == nullptr) return std::nullopt;
  return std::move(*endpoint);
}

}  // namespace

const xpc::Interface& BrokerPublishXPC::interface() {
  static const xpc::Interface publish({
      xpc::Method{std::string(publishSelector), {xpc::Kind::endpoint}, {xpc::Kind::boolean}},
  });
  return publish;
}

const xpc::Interface& BrokerLookupXPC::interface() {
  static const xpc::Interface lookup({
      xpc::Method{std::string(lookupSelector), {}, {xpc::Kind::nullableEndpoint}},
  });
  return lookup;
}

std::shared_ptr<Broker> Broker::make(const OrvoIdentity& identity) {
  auto broker = std::make_shared<Broker>(Key{}, identity);
  broker->start();
  return broker;
}

Broker::Broker(Key, const OrvoIdentity& identity)
    : identity_(identity),
      queue_("orvo.broker"),
      publishListener_(xpc::Listener::machService(identity_.publishService())),
      lookupListener_(xpc::Listener::machService(identity_.lookupService())) {}

Broker::~Broker() = default;

void Broker::start() {
  publishListener_->setConnectionCodeSigningRequirement(
      identity_.requirement(identity_.appBundleID));
  lookupListener_->setConnectionCodeSigningRequirement(identity_.requirement(identity_.helperID()));
  publishListener_->setDelegate(weak_from_this());
  lookupListener_->setDelegate(weak_from_this());
  publishListener_->resume();
  lookupListener_->resume();
}

bool Broker::shouldAcceptNewConnection(xpc::Listener& listener,
                                       const std::shared_ptr<xpc::Connection>& connection) {
  if (&listener == publishListener_.get()) {
    connection->setExportedInterface(BrokerPublishXPC::interface());
    connection->setExportedObject(std::make_shared<PublishHandler>(weak_from_this(), connection));
    connection->setInvalidationHandler(
        [broker = weak_from_this(), publisher = std::weak_ptr<xpc::Connection>(connection)] {
          if (auto alive = broker.lock()) {
            alive->queue_.async([broker, publisher] {
              if (auto stillAlive = broker.lock()) stillAlive->forgetPublisher(publisher);
            });
          }
        });
  } else {
    connection->setExportedInterface(BrokerLookupXPC::interface());
    connection->setExportedObject(shared_from_this());
  }
  connection->resume();
  return true;
}

void Broker::lookupWithReply(std::function<void(std::optional<xpc::Endpoint>)> reply) {
  std::optional<xpc::Endpoint> current;
  queue_.sync([&] { current = endpoint_; });
  reply(std::move(current));
}

void Broker::invoke(std::string_view selector, xpc::Values, xpc::Reply reply) {
  // The layer delivers only the selectors of the lookup interface.
  if (selector != lookupSelector) return;
  lookupWithReply([reply = std::move(reply)](std::optional<xpc::Endpoint> endpoint) {
    reply(xpc::Values{std::move(endpoint)});
  });
}

void Broker::store(xpc::Endpoint endpoint, const std::shared_ptr<xpc::Connection>& connection) {
  queue_.sync([&] {
    endpoint_ = std::move(endpoint);
    publisher_ = connection;
  });
}

void Broker::forgetPublisher(const std::weak_ptr<xpc::Connection>& connection) {
  if (!endpoint_ || !sameConnection(publisher_, connection)) return;
  endpoint_.reset();
  publisher_.reset();
}

void PublishHandler::publish(xpc::Endpoint endpoint, std::function<void(bool)> reply) {
  auto broker = broker_.lock();
  if (!broker) return reply(false);
  auto connection = connection_.lock();
  if (!connection) return reply(false);
  broker->store(std::move(endpoint), connection);
  reply(true);
}

void PublishHandler::invoke(std::string_view selector, xpc::Values arguments, xpc::Reply reply) {
  if (selector != publishSelector) return;
  if (auto endpoint = publishedEndpoint(arguments)) {
    publish(std::move(*endpoint), replyWithBool(std::move(reply)));
  }
}

void BrokerPublishProxy::publish(xpc::Endpoint endpoint, std::function<void(bool)> reply) {
  proxy_.invoke(publishSelector, xpc::Values{std::optional<xpc::Endpoint>(std::move(endpoint))},
                [reply = std::move(reply)](xpc::Values answer) {
                  if (answer.size() != 1) return;
                  if (auto* stored = std::get_if<bool>(&answer.front())) reply(*stored);
                });
}

void BrokerLookupProxy::lookupWithReply(std::function<void(std::optional<xpc::Endpoint>)> reply) {
  proxy_.invoke(lookupSelector, xpc::Values{}, [reply = std::move(reply)](xpc::Values answer) {
    if (answer.size() != 1) return;
    if (auto* endpoint = std::get_if<std::optional<xpc::Endpoint>>(&answer.front())) {
      reply(std::move(*endpoint));
    }
  });
}

}  // namespace orvo
