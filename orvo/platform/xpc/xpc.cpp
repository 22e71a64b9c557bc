/*
 * Implements the public face of a message-passing layer between processes. Connection and Listener
 * are handles over a shared core: a factory builds the core, wraps it in a handle and tells the
 * core which handle owns it, and later calls pass straight through to it. A proxy sends its calls
 * into the core of the connection it came from. What is worked out here rather than in a core is
 * endpoint equality, the check of a value against its declared kind, the validation of an
 * interface, and the choice between a waiting and a non-waiting call. Interfaces, objects and
 * requirements must be set before resume().
 */
#include "orvo/platform/xpc/xpc.hpp"

#include <sys/stat.h>

#include <set>
#include <stdexcept>

#include "orvo/platform/xpc/connection.hpp"
#include "orvo/platform/xpc/internal/access.hpp"
#include "orvo/platform/xpc/listener.hpp"

namespace orvo::platform::xpc {

namespace internal {

// Takes over the descriptor; copies of the Endpoint then share this one Socket, and with it the
// identity it caches.
Endpoint Access::makeEndpoint(os::UniqueFd socket) {
  return Endpoint(std::make_shared<const Endpoint::Socket>(std::move(socket)));
}

std::shared_ptr<Connection> Access::makeConnection(std::shared_ptr<ConnectionCore> core) {
  // Plain new, because std::make_shared cannot reach the private constructor. The core is copied
  // in, not moved, since setOwner() still needs it on the next line.
  std::shared_ptr<Connection> connection(new Connection(core));
  core->setOwner(connection);
  return connection;
}

std::shared_ptr<Listener> Access::makeListener(std::shared_ptr<ListenerCore> core) {
  std::shared_ptr<Listener> listener(new Listener(core));
  core->setOwner(listener);
  return listener;
}

}  // namespace internal

// Asks the kernel once and caches the device and inode pair. A failed fstat is not cached, so the
// next call tries again. Two threads may both fill the cache, which is harmless because they store
// the same pair.
std::optional<std::pair<dev_t, ino_t>> Endpoint::Socket::identity() const {
  if (!known_.load(std::memory_order_acquire)) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    device_.store(status.st_dev, std::memory_order_relaxed);
    inode_.store(status.st_ino, std::memory_order_relaxed);
    // Stored last, with release: a thread that sees true through the acquire load above also sees
    // both numbers, which is why those can be relaxed.
    known_.store(true, std::memory_order_release);
  }
  return std::pair(device_.load(std::memory_order_relaxed), inode_.load(std::memory_order_relaxed));
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  // Copies of one endpoint are equal without a system call, even if fstat would fail.
  if (a.socket_ == b.socket_) return true;
  const auto identity = a.socket_->identity();
  // Without has_value(), two sockets whose fstat both failed would compare equal as nullopt.
  return identity.has_value() && identity == b.socket_->identity();
}

// The internal:: qualifier matters: without it this function would call itself without end.
bool isServiceListening(std::string_view name) { return internal::isServiceListening(name); }

std::string_view describe(InvalidationReason reason) {
  switch (reason) {
    case InvalidationReason::invalidated:
      return "the connection was invalidated";
    case InvalidationReason::peerGone:
      return "the other side went away, turned this process away, or was not there";
    case InvalidationReason::protocolViolation:
      return "the connection broke the protocol or a limit";
    case InvalidationReason::untrustedPeer:
      return "the serving process does not satisfy the connection's code-signing requirement";
    case InvalidationReason::replyTooLarge:
      return "a reply was larger than a message may be";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new reason lacks a text.
  return "unknown";
}

bool fits(Kind kind, const Value& value) {
  switch (kind) {
    case Kind::bytes:
      return std::holds_alternative<Bytes>(value);
    case Kind::boolean:
      return std::holds_alternative<bool>(value);
    // Both endpoint kinds share one variant alternative, so the type alone does not decide. A
    // std::nullopt fails here but passes as nullableEndpoint.
    case Kind::endpoint: {
      const auto* endpoint = std::get_if<std::optional<Endpoint>>(&value);
      return endpoint != nullptr && endpoint->has_value();
    }
    case Kind::nullableEndpoint:
      return std::holds_alternative<std::optional<Endpoint>>(value);
  }
  return false;
}

Interface::Interface(std::vector<Method> methods) : methods_(std::move(methods)) {
  // The views point into the strings of methods_, which stays unchanged while the set exists.
  std::set<std::string_view> selectors;
  for (const Method& method : methods_) {
    if (method.selector.empty() || method.selector.size() > kMaxSelectorBytes) {
      throw std::invalid_argument("selector empty or longer than kMaxSelectorBytes");
    }
    // The two lists are counted separately, and exactly kMaxArguments in each is still allowed.
    if (method.arguments.size() > kMaxArguments || method.replyArguments.size() > kMaxArguments) {
      throw std::invalid_argument("more than kMaxArguments arguments");
    }
    // insert() gives false for a selector already present: with "a:", "b:", "a:" the third one
    // throws.
    if (!selectors.insert(method.selector).second) {
      throw std::invalid_argument("two methods share the selector " + method.selector);
    }
  }
}

// Selectors are unique, so the first match is the only one. The pointer leads into this Interface
// and must not be used after it is destroyed or assigned to.
const Method* Interface::method(std::string_view selector) const {
  for (const Method& method : methods_) {
    if (method.selector == selector) return &method;
  }
  return nullptr;
}

bool Reply::operator()(Values arguments) const { return state_->send(std::move(arguments)); }

void RemoteObjectProxy::invoke(std::string_view selector, Values arguments,
                               std::function<void(Values)> onReply) const {
  // Tests whether a time is present, not its length: a wait of 0 ms still takes the synchronous
  // path.
  if (wait_) {
    connection_->core_->invokeAndWait(selector, std::move(arguments), onReply, onError_, *wait_);
  } else {
    // onReply can be moved since this call is its only user, but onError_ stays in the proxy for
    // further invocations.
    connection_->core_->invoke(selector, std::move(arguments), std::move(onReply), onError_);
  }
}

std::shared_ptr<Connection> Connection::make(const Endpoint& endpoint) {
  return internal::Access::makeConnection(
      internal::ConnectionCore::made(internal::connectThroughEndpoint(endpoint)));
}

std::shared_ptr<Connection> Connection::machService(std::string_view name) {
  return internal::Access::makeConnection(
      internal::ConnectionCore::made(internal::connectToService(name)));
}

Connection::Connection(std::shared_ptr<internal::ConnectionCore> core) : core_(std::move(core)) {}

// Only releases this handle's share of the core; unlike ~Listener(), it does not call
// invalidate().
Connection::~Connection() = default;

void Connection::setExportedInterface(Interface interface) {
  core_->setExportedInterface(std::move(interface));
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  core_->setExportedObject(std::move(object));
}

void Connection::setRemoteObjectInterface(Interface interface) {
  core_->setRemoteObjectInterface(std::move(interface));
}

void Connection::setCodeSigningRequirement(std::string_view requirement) {
  core_->setRequirement(requirement);
}

std::optional<InvalidationReason> Connection::invalidationReason() const {
  return core_->invalidationReason();
}

RemoteObjectProxy Connection::remoteObjectProxy(std::function<void()> onError) {
  // shared_from_this() needs a std::shared_ptr that already owns the object, which
  // makeConnection() provides. The proxy then shares that ownership, and std::nullopt makes its
  // calls non-waiting.
  return RemoteObjectProxy(shared_from_this(), std::move(onError), std::nullopt);
}

RemoteObjectProxy Connection::synchronousRemoteObjectProxy(std::chrono::milliseconds wait,
                                                           std::function<void()> onError) {
  return RemoteObjectProxy(shared_from_this(), std::move(onError), wait);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  core_->setInvalidationHandler(std::move(handler));
}

void Connection::resume() { core_->resume(); }

void Connection::invalidate() { core_->invalidate(); }

std::optional<pid_t> Connection::processIdentifier() const { return core_->processIdentifier(); }

os::UniqueFd Connection::processDescriptor() const { return core_->processDescriptor(); }

std::shared_ptr<Listener> Listener::machService(std::string_view name) {
  return internal::Access::makeListener(internal::ListenerCore::named(name));
}

std::shared_ptr<Listener> Listener::anonymous() {
  return internal::Access::makeListener(internal::ListenerCore::anonymous());
}

Listener::Listener(std::shared_ptr<internal::ListenerCore> core) : core_(std::move(core)) {}

// The core is shared, so releasing core_ alone would not stop the listening while something else
// still holds it.
Listener::~Listener() { core_->invalidate(); }

void Listener::setConnectionCodeSigningRequirement(std::string_view requirement) {
  core_->setRequirement(requirement);
}

// The caller must keep its own std::shared_ptr to the delegate; one created just for this call
// expires at once, and the listener then refuses everything.
void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
  core_->setDelegate(std::move(delegate));
}

Endpoint Listener::endpoint() const { return core_->endpoint(); }

void Listener::resume() { core_->resume(); }

void Listener::invalidate() { core_->invalidate(); }

}  // namespace orvo::platform::xpc
