// The inside of an XPC listener, and the connecting half of its protocol.
//
// A listener watches up to two sockets: the listening socket of its service
// name (named listeners only) and its endpoint channel, one end of a socket
// pair whose other end is the endpoint. To connect through an endpoint, a
// process makes a fresh socket pair and sends one end over the endpoint with
// SCM_RIGHTS; the listener takes it as a new connection. Either way, a new
// peer is checked — same user, then the code-signing requirement — before
// the delegate hears of it: on a pool thread when the verdict on the peer's
// executable is cached, on the verifier's own threads when the file must be
// hashed (codesign::verifyProcessAsync). The connection then holds it to
// the process that was checked (ConnectionCore).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/connection.hpp"
#include "orvo/platform/xpc/runtime.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::platform::xpc::internal {

// The socket file a named listener made, so that it removes that file and
// no other when it ends.
struct ServiceFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

class ListenerCore : public EventHandler, public std::enable_shared_from_this<ListenerCore> {
 public:
  // See Listener::machService and Listener::anonymous.
  static std::shared_ptr<ListenerCore> named(std::string_view name);
  static std::shared_ptr<ListenerCore> anonymous();

  ListenerCore(os::UniqueFd listening, std::optional<ServiceFile> file, os::UniqueFd channel,
               Endpoint endpoint);
  ~ListenerCore() override;

  void setOwner(std::weak_ptr<Listener> owner);
  void setRequirement(std::string_view text);
  void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
  Endpoint endpoint() const { return endpoint_; }
  void resume();
  void invalidate();

  void onEvents(std::uint64_t id, std::uint32_t events) override;
  void onDeadline() override;

 private:
  struct Admission;

  void acceptPending();
  void receiveRequests();
  void admit(os::UniqueFd socket);
  void check(const std::shared_ptr<Admission>& admission);
  void complete(Admission& admission);
  void rearm(int fd, std::uint64_t id);

  const std::shared_ptr<ListenerRoster> roster_ = std::make_shared<ListenerRoster>();

  // Guards everything below; held while accepting, so that invalidate()
  // never closes a socket under a thread that uses it.
  std::mutex mutex_;
  os::UniqueFd listening_;
  os::UniqueFd channel_;
  Endpoint endpoint_;
  std::optional<ServiceFile> file_;
  bool resumed_ = false;
  bool invalidated_ = false;
  std::uint64_t listeningId_ = 0;
  std::uint64_t channelId_ = 0;
  bool hasRequirement_ = false;
  std::optional<codesign::Requirement> requirement_;  // nothing: admits nobody
  std::weak_ptr<ListenerDelegate> delegate_;
  std::weak_ptr<Listener> owner_;
};

// A socket connected to the listener of `endpoint`, or an invalid one when
// that listener has gone or cannot take the connection within
// kConnectTimeout.
os::UniqueFd connectThroughEndpoint(const Endpoint& endpoint);

// A socket connected to the named service `name`, or an invalid one when
// there is none, its folder is refused, or its process is another user's.
// Like the one connectThroughEndpoint gives, it is blocking: see
// ConnectionCore::made.
os::UniqueFd connectToService(std::string_view name);

// Whether this process asks the kernel for the pidfds of its peers: of the
// ready packet's sender when connecting (SO_PASSPIDFD), of the peer that
// connected when admitting (SO_PEERPIDFD), as it does unless told otherwise.
// Tests turn it off to take the road of a kernel before Linux 6.5, which
// names a peer by its pid alone; its pidfd is then opened from the pid.
void askForPeerPidfds(bool ask);

// Whether anything accepts connections on the named service `name`.
bool isServiceListening(std::string_view name);

}  // namespace orvo::platform::xpc::internal
