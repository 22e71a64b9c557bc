#include "orvo/platform/xpc/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "orvo/platform/codesign/peer_check.hpp"
#include "orvo/platform/os/internal/system_error.hpp"
#include "orvo/platform/os/runtime_dir.hpp"
#include "orvo/platform/os/socket_activation.hpp"
#include "orvo/platform/xpc/connection.hpp"
#include "orvo/platform/xpc/internal/access.hpp"
#include "orvo/platform/xpc/wire.hpp"

namespace orvo::platform::xpc::internal {

namespace {

// The one packet a connecting process sends over an endpoint, with the
// socket it passes.
constexpr std::array<std::uint8_t, 4> kConnectRequest{'O', 'X', 'C', 1};

// How many new peers one wake-up takes before the listener is armed again,
// so that a flood on one listener cannot hold a thread from the others.
constexpr int kAcceptBatch = 64;

// How long a listener rests after accept failed for want of descriptors or
// memory. The pending peer stays queued, so retrying at once would only spin;
// a short rest lets connections end and free what they hold.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

using codesign::ourUid;
using codesign::peerCredentials;
using os::internal::throwSystemError;

// Whether peers' pidfds are asked for (askForPeerPidfds).
std::atomic<bool> peerPidfdsAsked{true};

void passCredentials(int socket) {
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// The connecting side of a connection asks the kernel for the credentials
// and the pidfd of whoever sends the ready packet, so that it can check the
// serving process (Connection::setCodeSigningRequirement). Set before the
// listener can send, so that the ready packet carries them. A kernel before
// Linux 6.5 refuses SO_PASSPIDFD; the pid alone then names the sender.
void passSenderIdentity(int socket) {
  passCredentials(socket);
  const int on = peerPidfdsAsked ? 1 : 0;
  ::setsockopt(socket, SOL_SOCKET, wire::kPassPidfdOption, &on, sizeof on);
}

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

int connectTo(int socket, const sockaddr_un& address) {
  int result = 0;
  do {
    result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result;
}

os::UniqueFd seqpacketSocket(int flags) {
  return os::UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0));
}

// Whether the socket file at `path` is left over from a process that has
// gone: nobody accepts on it. Throws EEXIST when the path is no socket, so
// that a service never deletes a file it does not own.
bool isStale(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISSOCK(status.st_mode)) throwSystemError(EEXIST, "not a socket: " + path.string());
  os::UniqueFd probe = seqpacketSocket(SOCK_NONBLOCK);
  if (!probe) throwSystemError(errno, "socket");
  if (connectTo(probe.get(), addressOf(path)) == 0) return false;
  return errno == ECONNREFUSED || errno == ENOENT;
}

os::UniqueFd bindService(const std::filesystem::path& path, ServiceFile& file) {
  os::UniqueFd socket = seqpacketSocket(SOCK_NONBLOCK);
  if (!socket) throwSystemError(errno, "socket");
  passCredentials(socket.get());
  const sockaddr_un address = addressOf(path);
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(socket.get(), generic, sizeof address) != 0) {
    if (errno != EADDRINUSE) throwSystemError(errno, "bind " + path.string());
    if (!isStale(path)) throwSystemError(EADDRINUSE, "service already served: " + path.string());
    ::unlink(path.c_str());
    if (::bind(socket.get(), generic, sizeof address) != 0)
      throwSystemError(errno, "bind " + path.string());
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) throwSystemError(errno, "listen");
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throwSystemError(errno, "lstat " + path.string());
  file = ServiceFile{path, status.st_dev, status.st_ino};
  return socket;
}

// A socket that systemd passed is used as it is, but made non-blocking (the
// accept loop relies on it) and made to pass credentials to the connections
// accepted from it.
os::UniqueFd prepareActivated(os::UniqueFd socket) {
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throwSystemError(errno, "fcntl");
  passCredentials(socket.get());
  return socket;
}

void removeIfOurs(const ServiceFile& file) {
  struct stat status {};
  if (::lstat(file.path.c_str(), &status) == 0 && status.st_dev == file.device &&
      status.st_ino == file.inode) {
    ::unlink(file.path.c_str());
  }
}

// Whether the peer sent anything (or hung up) before it was told it may
// send. Checked after the signature check has looked at the peer's
// executable, so that whatever its pid queued before an exec is caught.
bool sentBeforeReady(int socket) {
  std::uint8_t byte = 0;
  ssize_t peeked = 0;
  do {
    peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

std::shared_ptr<ListenerCore> withChannel(os::UniqueFd listening, std::optional<ServiceFile> file) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    throwSystemError(errno, "socketpair");
  }
  os::UniqueFd channel(pair[0]);
  Endpoint endpoint = Access::makeEndpoint(os::UniqueFd(pair[1]));
  return std::make_shared<ListenerCore>(std::move(listening), std::move(file), std::move(channel),
                                        std::move(endpoint));
}

// Waits until `socket` can take a packet or `deadline` passes.
bool waitWritable(int socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{socket, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return (entry.revents & POLLOUT) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// A new peer between accept and the delegate.
struct ListenerCore::Admission {
  os::UniqueFd socket;
  std::unique_ptr<ListenerSlot> slot;
  CheckedProcess peer;  // once it has passed
};

std::shared_ptr<ListenerCore> ListenerCore::named(std::string_view name) {
  if (!os::isValidServiceName(name)) throwSystemError(EINVAL, "invalid service name");
  if (auto activated = os::takeActivatedSocket(name)) {
    return withChannel(prepareActivated(std::move(*activated)), std::nullopt);
  }
  ServiceFile file;
  os::UniqueFd listening = bindService(os::servicePath(name), file);
  return withChannel(std::move(listening), std::move(file));
}

std::shared_ptr<ListenerCore> ListenerCore::anonymous() {
  return withChannel(os::UniqueFd(), std::nullopt);
}

ListenerCore::ListenerCore(os::UniqueFd listening, std::optional<ServiceFile> file,
                           os::UniqueFd channel, Endpoint endpoint)
    : listening_(std::move(listening)),
      channel_(std::move(channel)),
      endpoint_(std::move(endpoint)),
      file_(std::move(file)) {}

ListenerCore::~ListenerCore() { invalidate(); }

void ListenerCore::setOwner(std::weak_ptr<Listener> owner) {
  std::lock_guard lock(mutex_);
  owner_ = std::move(owner);
}

void ListenerCore::setRequirement(std::string_view text) {
  std::optional<codesign::Requirement> parsed = codesign::Requirement::parse(text);
  std::lock_guard lock(mutex_);
  hasRequirement_ = true;
  requirement_ = std::move(parsed);
}

void ListenerCore::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void ListenerCore::resume() {
  std::lock_guard lock(mutex_);
  if (resumed_ || invalidated_) return;
  Runtime& runtime = Runtime::instance();
  channelId_ = runtime.add(channel_.get(), EPOLLIN, weak_from_this());
  if (listening_) {
    try {
      listeningId_ = runtime.add(listening_.get(), EPOLLIN, weak_from_this());
    } catch (const std::system_error&) {
      runtime.remove(channel_.get(), channelId_);
      throw;
    }
  }
  resumed_ = true;
}

void ListenerCore::invalidate() {
  std::lock_guard lock(mutex_);
  if (invalidated_) return;
  invalidated_ = true;
  if (resumed_) {
    if (listening_) Runtime::instance().remove(listening_.get(), listeningId_);
    Runtime::instance().remove(channel_.get(), channelId_);
  }
  if (file_) removeIfOurs(*file_);
  listening_.reset();
  channel_.reset();
}

void ListenerCore::onEvents(std::uint64_t id, std::uint32_t) {
  std::lock_guard lock(mutex_);
  if (invalidated_) return;
  if (id == listeningId_ && listening_) {
    acceptPending();
  } else {
    receiveRequests();
  }
}

void ListenerCore::onDeadline() {
  std::lock_guard lock(mutex_);
  rearm(listening_.get(), listeningId_);
}

void ListenerCore::rearm(int fd, std::uint64_t id) {
  if (!invalidated_) Runtime::instance().rearm(fd, id, EPOLLIN);
}

// Called with mutex_ held.
void ListenerCore::acceptPending() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(os::UniqueFd(fd));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      Runtime::instance().schedule(std::chrono::steady_clock::now() + kAcceptRetryDelay,
                                   weak_from_this());
      return;
    }
    break;
  }
  rearm(listening_.get(), listeningId_);
}

// Takes connection requests from the endpoint channel. The channel is
// shared by every holder of the endpoint, so a malformed request drops only
// that request (and closes whatever it carried), never the channel. Called
// with mutex_ held.
void ListenerCore::receiveRequests() {
  std::array<std::uint8_t, 2 * kConnectRequest.size()> buffer{};
  for (int i = 0; i < kAcceptBatch; ++i) {
    wire::ReceivedPacket packet = wire::receivePacket(channel_.get(), buffer);
    if (packet.status == wire::IoStatus::wouldBlock || packet.status == wire::IoStatus::failed ||
        packet.status == wire::IoStatus::closed) {
      break;
    }
    const bool wellFormed = packet.status == wire::IoStatus::done &&
                            packet.size == kConnectRequest.size() &&
                            std::memcmp(buffer.data(), kConnectRequest.data(), packet.size) == 0 &&
                            packet.descriptors.size() == 1;
    if (wellFormed) admit(std::move(packet.descriptors.front()));
  }
  rearm(channel_.get(), channelId_);
}

// Counts the peer against the listener's limit on checks and turns away one
// of another user at once; the signature check, which may read the peer's whole
// executable, runs on a pool thread. Called with mutex_ held.
void ListenerCore::admit(os::UniqueFd socket) {
  std::unique_ptr<ListenerSlot> slot = roster_->reserveCheck();
  if (!slot) return;
  auto admission = std::make_shared<Admission>();
  admission->slot = std::move(slot);
  passCredentials(socket.get());
  const std::optional<ucred> credentials = peerCredentials(socket.get());
  if (!credentials || credentials->uid != ourUid() || credentials->pid <= 0) return;
  // The pidfd pins the process that connected, as the socket recorded it; a
  // kernel before Linux 6.5 gives none, and the process with its pid now is
  // taken, which is checked and must then confirm like any other.
  os::UniqueFd pidfd = peerPidfdsAsked ? codesign::peerPidfd(socket.get()) : os::UniqueFd();
  if (!pidfd) pidfd = codesign::openPidfd(credentials->pid);
  if (!pidfd) return;
  admission->socket = std::move(socket);
  admission->peer = CheckedProcess{credentials->pid, std::move(pidfd)};
  Runtime::instance().post([self = shared_from_this(), admission] { self->check(admission); });
}

// Checks the peer against the requirement. A verdict that needs hashing is
// reached on the verifier's own threads, so that this pool never waits for
// one; the admission then comes back here to be completed.
void ListenerCore::check(const std::shared_ptr<Admission>& admission) {
  bool hasRequirement = false;
  std::optional<codesign::Requirement> requirement;
  {
    std::lock_guard lock(mutex_);
    hasRequirement = hasRequirement_;
    requirement = requirement_;
  }
  // Without a requirement, every message must come from the peer's own process.
  if (!hasRequirement) return complete(*admission);
  if (!requirement) return;
  os::UniqueFd pidfd(::fcntl(admission->peer.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!pidfd) return;
  const std::thread::id caller = std::this_thread::get_id();
  try {
    codesign::verifyProcessAsync(
        std::move(pidfd), admission->peer.pid, *requirement, codesign::Verifier::shared(),
        [self = shared_from_this(), admission, caller](std::optional<pid_t> pid) {
          if (!pid) return;
          if (std::this_thread::get_id() == caller) return self->complete(*admission);
          Runtime::instance().post([self, admission] { self->complete(*admission); });
        });
  } catch (const std::exception&) {
    // The admission is dropped: its peer is closed and its slot freed.
  }
}

// Gives the checked peer its place among the connections, tells it that it
// may confirm, and asks the delegate.
void ListenerCore::complete(Admission& admission) {
  if (sentBeforeReady(admission.socket.get()) || !admission.slot->admit()) return;
  const iovec ready{const_cast<std::uint8_t*>(wire::kReadyPacket.data()),
                    wire::kReadyPacket.size()};
  if (wire::sendPacket(admission.socket.get(), std::span(&ready, 1), {}) != wire::IoStatus::done)
    return;
  ListenerSlot& slot = *admission.slot;
  auto core = ConnectionCore::accepted(std::move(admission.socket), std::move(admission.peer),
                                       std::move(admission.slot));
  slot.attach(core);
  auto connection = Access::makeConnection(core);
  std::shared_ptr<ListenerDelegate> delegate;
  std::shared_ptr<Listener> owner;
  bool invalidated = false;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
    owner = owner_.lock();
    invalidated = invalidated_;
  }
  if (!delegate || !owner || invalidated ||
      !delegate->shouldAcceptNewConnection(*owner, connection)) {
    connection->invalidate();
  }
}

void askForPeerPidfds(bool ask) { peerPidfdsAsked = ask; }

os::UniqueFd connectThroughEndpoint(const Endpoint& endpoint) {
  int pair[2];
  // Both ends blocking, as every connection's socket is (ConnectionCore).
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
  os::UniqueFd mine(pair[0]);
  os::UniqueFd theirs(pair[1]);
  passSenderIdentity(mine.get());
  // Set before the listener holds the socket, so that even the first packet
  // carries the credentials its sender check asks for.
  passCredentials(theirs.get());
  const iovec part{const_cast<std::uint8_t*>(kConnectRequest.data()), kConnectRequest.size()};
  const int passed[1] = {theirs.get()};
  const int channel = Access::descriptor(endpoint);
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    switch (wire::sendPacket(channel, std::span(&part, 1), passed)) {
      case wire::IoStatus::done:
        return mine;
      case wire::IoStatus::wouldBlock:
        if (!waitWritable(channel, deadline)) return {};
        break;
      default:
        return {};
    }
  }
}

bool isServiceListening(std::string_view name) {
  std::filesystem::path path;
  try {
    path = os::servicePath(name);
  } catch (const std::system_error&) {
    return false;
  }
  try {
    return !isStale(path);
  } catch (const std::system_error& error) {
    // A file there that is no socket serves nothing; a probe that could not
    // be made tells nothing either way.
    return error.code().value() != EEXIST;
  }
}

os::UniqueFd connectToService(std::string_view name) {
  std::filesystem::path path;
  try {
    path = os::servicePath(name);
  } catch (const std::system_error&) {
    return {};
  }
  os::UniqueFd socket = seqpacketSocket(0);
  if (!socket) return {};
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(kConnectTimeout);
  const timeval limit{static_cast<time_t>(timeout.count() / 1000000),
                      static_cast<suseconds_t>(timeout.count() % 1000000)};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  passSenderIdentity(socket.get());
  if (connectTo(socket.get(), addressOf(path)) != 0) return {};
  const std::optional<ucred> credentials = peerCredentials(socket.get());
  if (!credentials || credentials->uid != ourUid()) return {};
  return socket;
}

}  // namespace orvo::platform::xpc::internal
