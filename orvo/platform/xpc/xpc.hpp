// XPC: services, connections and messages between the processes of one user.
//
// A listener accepts connections. A named listener (a "Mach service") is
// reached by its service name: a SOCK_SEQPACKET socket in the user's runtime
// folder, or one that systemd passed to the process under that name. Any
// listener, named or anonymous, also has an endpoint: a capability that can be
// sent to other processes inside messages, and through which whoever holds it,
// and nobody else, can connect to that listener.
//
// A listener admits only peers of the same user whose executable satisfies
// its code-signing requirement; a peer that fails is closed before the
// listener's delegate hears of it. Since a pid can exec another program, a
// peer that sends anything before it is admitted is closed too, and every
// message of an admitted peer must come from the very process that was
// checked: its pid, while that process lives (a pid that another process was
// given later does not pass). The delegate then decides, connection by
// connection, whether to accept, and sets the connection up.
//
// A connection exports an object with an interface (the selectors it answers
// and the kinds of their arguments) and calls the object at the other end
// through a remote-object proxy. Every method carries a reply block, which the
// callee calls once. Messages of one connection are delivered in order, one at
// a time, on threads of the layer's choosing; replies may be sent from any
// thread. A message that names a selector outside the exported interface, has
// arguments of the wrong kinds, breaks the wire format or exceeds a limit
// (limits.hpp) drops that connection silently; the process keeps serving
// every other one.
//
// Connections are identified by object identity: two connections are the
// same connection exactly when their std::shared_ptr point to the same object.
//
//   auto listener = xpc::Listener::machService("TEAM.dev.orvo.app.agent.lookup");
//   listener->setConnectionCodeSigningRequirement(requirementText);
//   listener->setDelegate(broker);          // held weakly
//   listener->resume();
//
//   auto connection = xpc::Connection::make(endpoint);
//   connection->setRemoteObjectInterface(agentInterface);
//   connection->resume();
//   connection->remoteObjectProxy([] { /* connection ended first */ })
//       .invoke("perform:reply:", {request}, [](xpc::Values answer) { ... });
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/limits.hpp"

namespace orvo::platform::xpc {

namespace internal {
class ConnectionCore;
class ListenerCore;
class ReplyState;
struct Access;  // how the layer's own units reach the private parts below
}  // namespace internal

// A listener's endpoint: the capability to connect to it. Copies share one
// descriptor. An endpoint stays usable as long as its listener lives; once
// the listener is invalidated or its process ends, every connection made
// through it fails at once.
class Endpoint {
 public:
  // Endpoints are made by Listener::endpoint() and by receiving one in a
  // message; there is no empty endpoint (use std::optional<Endpoint>).
  Endpoint() = delete;

  // Whether both name the same listener, even when one of them came through
  // other processes: it compares the kernel's identity of the socket.
  friend bool operator==(const Endpoint& a, const Endpoint& b);

 private:
  friend struct internal::Access;
  struct Socket;
  explicit Endpoint(std::shared_ptr<const Socket> socket) : socket_(std::move(socket)) {}
  std::shared_ptr<const Socket> socket_;
};

// The kinds of argument a method and a reply block can carry.
enum class Kind : std::uint8_t {
  bytes,             // Bytes
  boolean,           // bool
  endpoint,          // an Endpoint, never null
  nullableEndpoint,  // an Endpoint or nothing
};

// One argument. An endpoint argument holds a value; a nullable endpoint
// argument may hold std::nullopt.
using Value = std::variant<Bytes, bool, std::optional<Endpoint>>;
using Values = std::vector<Value>;

// Whether `value` may be passed where `kind` is declared.
bool fits(Kind kind, const Value& value);

// One method of an interface: its selector (for example "publish:reply:"),
// the kinds of its arguments before the reply block, and the kinds of the
// reply block's arguments.
struct Method {
  std::string selector;
  std::vector<Kind> arguments;
  std::vector<Kind> replyArguments;
};

// The set of methods one side answers or calls. An empty interface answers
// nothing.
class Interface {
 public:
  Interface() = default;

  // Throws std::invalid_argument when two methods share a selector, a
  // selector is empty or longer than kMaxSelectorBytes, or a method has more
  // than kMaxArguments arguments or reply arguments.
  explicit Interface(std::vector<Method> methods);

  // The method with `selector`, or nullptr.
  const Method* method(std::string_view selector) const;

  const std::vector<Method>& methods() const { return methods_; }

 private:
  std::vector<Method> methods_;
};

// The reply block handed to an exported object with each invocation. Copies
// share one reply: only the first call sends anything. A reply that is never
// sent, once every copy is gone, leaves the caller's invocation pending
// until the connection ends.
class Reply {
 public:
  // Sends the reply, from any thread. Gives true when this call sent it;
  // false when the reply was already sent or the connection has ended, in
  // which case nothing happens. When the message would exceed
  // kMaxMessageBytes, nothing of it is sent: the peer is told, the
  // connection ends on both sides with InvalidationReason::replyTooLarge
  // (the caller's error handler runs), and this gives false. Throws
  // std::invalid_argument, sending nothing and leaving the reply unsent,
  // when `arguments` do not fit the method's reply kinds.
  bool operator()(Values arguments) const;

 private:
  friend struct internal::Access;
  explicit Reply(std::shared_ptr<internal::ReplyState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ReplyState> state_;
};

// The object a connection exports: it receives the invocations that passed
// the exported interface.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;

  // Called on the connection's delivery thread, one invocation at a time and
  // in the order they were sent, only for a selector of the exported
  // interface and only with arguments of its kinds. `reply` may be called
  // later and from any thread; until it is, the caller's invocation stays
  // pending (until its connection ends, if it never is). It must not throw.
  virtual void invoke(std::string_view selector, Values arguments, Reply reply) = 0;
};

class Connection;

// Why a connection ended.
enum class InvalidationReason {
  invalidated,        // invalidate() was called on this side
  peerGone,           // the peer went away, turned this process away, or was not there
  protocolViolation,  // the connection broke the protocol or a limit
  untrustedPeer,      // the serving process does not satisfy the code-signing requirement
  replyTooLarge,      // a reply, from either side, would exceed kMaxMessageBytes
};

// The reason for people, e.g. "the serving process does not satisfy the
// connection's code-signing requirement".
std::string_view describe(InvalidationReason reason);

// Whether a process accepts connections on the named service `name` now:
// false when there is no socket for it in the user's runtime folder (or the
// folder is refused), and when the socket file there is one that a process
// which ended left behind, so that connecting is refused. A client whose
// connection ended tells from it whether nobody was there or it was turned
// away. Connecting to find out costs the service one connection that closes
// at once. Never throws.
bool isServiceListening(std::string_view name);

// Calls the object that the other end exports. It keeps its connection
// object alive, not the connection itself: once the connection ends, every
// invocation fails.
class RemoteObjectProxy {
 public:
  // Sends an invocation of `selector` of the connection's remote-object
  // interface. Exactly one of two things follows, on the connection's
  // delivery thread: `onReply` runs with the reply's arguments (which fit the
  // method's reply kinds), or, when the connection ends first, the proxy's
  // error handler runs. Throws std::invalid_argument, sending nothing, when
  // the selector is not in the remote-object interface, `arguments` do not
  // fit its kinds, or the message would exceed kMaxMessageBytes.
  //
  // On a synchronous proxy (Connection::synchronousRemoteObjectProxy) the
  // call waits instead, and whichever of the two follows runs on the calling
  // thread before it returns; when the proxy's time passes first, neither
  // runs, and a reply that comes later is dropped.
  void invoke(std::string_view selector, Values arguments,
              std::function<void(Values)> onReply) const;

 private:
  friend class Connection;
  RemoteObjectProxy(std::shared_ptr<Connection> connection, std::function<void()> onError,
                    std::optional<std::chrono::milliseconds> wait)
      : connection_(std::move(connection)), onError_(std::move(onError)), wait_(wait) {}
  std::shared_ptr<Connection> connection_;
  std::function<void()> onError_;
  std::optional<std::chrono::milliseconds> wait_;  // present on a synchronous proxy
};

// One connection between two processes. It is made suspended: set it up,
// then resume it. From resume() until it is invalidated, the layer keeps the
// connection alive on its own; afterwards it lets go of the exported object
// and of every handler, so that references they hold cannot form a cycle.
// Nothing is sent either way until the listener has checked and admitted
// the connecting side and the serving process has confirmed (above);
// invocations and replies made before wait for that.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection to the listener of `endpoint`. When that listener has gone,
  // the connection is invalid from the start: resume() invalidates it at once.
  static std::shared_ptr<Connection> make(const Endpoint& endpoint);

  // A connection to the named service `name` in the user's runtime folder.
  // When there is no such service, when its folder is refused or when its
  // process belongs to another user, resume() invalidates it at once.
  // isServiceListening() tells the first apart from a service that ended
  // the connection.
  static std::shared_ptr<Connection> machService(std::string_view name);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The interface and object that answer the peer's invocations. Set them
  // before resume(); without them every invocation from the peer breaks the
  // protocol and ends the connection.
  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<ExportedObject> object);

  // The interface that the peer's exported object answers; the proxy's
  // invocations are checked against it.
  void setRemoteObjectInterface(Interface interface);

  // On a connection this process made: the code-signing requirement
  // (codesign/requirement.hpp) that the serving process must satisfy. The
  // listener's ready packet names that process (its pidfd and pid, passed by
  // the kernel); it is checked against the requirement, and must then
  // confirm, from that very process, that it serves the socket (it sends
  // back a fresh random nonce) before anything is sent; every later message
  // must come from it too. A process that fails, fails to confirm, or a text
  // that does not parse, invalidates the connection with
  // InvalidationReason::untrustedPeer, and nothing is sent. Without a
  // requirement any serving process of the same user is talked to. Set it
  // before resume(). No effect on a connection a listener accepted.
  void setCodeSigningRequirement(std::string_view requirement);

  // A proxy for the peer's exported object, whose invocations report a
  // failed connection to `onError` (which may be empty).
  RemoteObjectProxy remoteObjectProxy(std::function<void()> onError = {});

  // A proxy whose invocations wait, for at most `wait` each, on the calling
  // thread (see RemoteObjectProxy::invoke). While one waits, the calling
  // thread reads the connection's socket itself, so that its reply reaches
  // it without being handed from one thread to another; every other message
  // is still delivered on the layer's threads, in order, though what the
  // peer sends unasked right after a call may wait a few milliseconds.
  // Calls from several threads at once are fine: one of them reads, the
  // others are handed their replies.
  RemoteObjectProxy synchronousRemoteObjectProxy(std::chrono::milliseconds wait,
                                                 std::function<void()> onError = {});

  // Runs exactly once, on the delivery thread after every message that
  // arrived before: when invalidate() is called, when the peer goes away, or
  // when the connection breaks the protocol or a limit. A connection that is
  // dropped without ever being resumed or invalidated never runs it.
  void setInvalidationHandler(std::function<void()> handler);

  // Starts delivering messages. Calling it again does nothing.
  void resume();

  // Ends the connection: no message is delivered afterwards, pending
  // invocations fail, and the invalidation handler runs. Calling it again
  // does nothing. Safe from any thread, including the delivery thread.
  void invalidate();

  // Why the connection ended; nothing while it has not. Set before the
  // pending invocations fail and the invalidation handler runs, so that
  // they can report it.
  std::optional<InvalidationReason> invalidationReason() const;

  // The pid of the peer as verified when a listener accepted this
  // connection (the pid of the process every one of its messages must come
  // from); nothing on a connection that this process made.
  std::optional<pid_t> processIdentifier() const;
  // A pidfd of that same process, which the connection is held to (every
  // message must come from it while it lives): what a caller that asks about
  // the peer elsewhere (polkit) names it by, so that no pid that came round
  // can stand in for it. Invalid on a connection this process made, or once
  // the connection has ended.
  os::UniqueFd processDescriptor() const;

 private:
  friend class RemoteObjectProxy;
  friend struct internal::Access;
  explicit Connection(std::shared_ptr<internal::ConnectionCore> core);
  std::shared_ptr<internal::ConnectionCore> core_;
};

class Listener;

// Decides which connections a listener accepts. Listeners hold their
// delegate weakly; a listener without a live delegate refuses everything.
class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;

  // Called for each new connection whose peer passed the listener's checks,
  // on a thread of the layer's choosing; calls for one listener may overlap.
  // Give true to keep the connection: set it up and resume it first. Giving
  // false invalidates and closes it. It must not throw.
  virtual bool shouldAcceptNewConnection(Listener& listener,
                                         const std::shared_ptr<Connection>& connection) = 0;
};

// Accepts connections: from a named service or through its endpoint.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The listener of the named service `name`: the socket that systemd
  // passed under that name when there is one (LISTEN_FDNAMES), otherwise a
  // new socket `name` in the user's runtime folder. Throws std::system_error
  // when `name` is not a valid service name (EINVAL), when the runtime
  // folder is refused, when another live process already serves the name
  // (EADDRINUSE), when a passed socket of that name is not a listening
  // AF_UNIX SOCK_SEQPACKET socket, or when a system call fails.
  static std::shared_ptr<Listener> machService(std::string_view name);

  // A listener reached only through its endpoint. Throws std::system_error
  // when a system call fails.
  static std::shared_ptr<Listener> anonymous();

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The code-signing requirement every peer must satisfy before the
  // delegate hears of it (codesign/requirement.hpp). A text that does not
  // parse admits nobody. Without a requirement any peer of the same user is
  // admitted. Set it before resume().
  void setConnectionCodeSigningRequirement(std::string_view requirement);

  // Held weakly.
  void setDelegate(std::weak_ptr<ListenerDelegate> delegate);

  // The capability through which other processes connect to this listener.
  Endpoint endpoint() const;

  // Starts accepting connections. Calling it again does nothing. Throws
  // std::system_error when its sockets cannot be watched (epoll_ctl).
  void resume();

  // Stops accepting: the service name and the endpoint stop working at once.
  // Connections accepted before are not affected. Calling it again does
  // nothing. Destroying the listener invalidates it.
  void invalidate();

 private:
  friend struct internal::Access;
  explicit Listener(std::shared_ptr<internal::ListenerCore> core);
  std::shared_ptr<internal::ListenerCore> core_;
};

}  // namespace orvo::platform::xpc
