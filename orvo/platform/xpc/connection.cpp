#include "orvo/platform/xpc/connection.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "orvo/base/bytes.hpp"
#include "orvo/base/uuid.hpp"
#include "orvo/platform/codesign/peer_check.hpp"
#include "orvo/platform/xpc/internal/access.hpp"

namespace orvo::platform::xpc::internal {

namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

// How long the socket of a connection whose waiting caller has just had its
// reply stays unwatched before the runtime's threads watch it again. Calls
// in a row then take reading over and give it back without arming and
// disarming the registration each time; whatever else arrives meanwhile,
// a message or the end of the connection, waits at most this long.
constexpr std::chrono::milliseconds kReadingHandBackDelay{5};

// How long a pool thread that stays with an accepted connection waits for
// its next message before it goes back to the pool.
constexpr std::chrono::milliseconds kStayWhileQuiet{5};

// How much shorter than the time a waiting caller has left the bound on its
// receive may be before it is set again: calls in a row that wait as long
// reuse it, at the cost of a wait that ends up to this much early (and goes
// on). It never ends late.
constexpr std::chrono::milliseconds kReceiveTimeoutSlack{1};

bool fitAll(const std::vector<Kind>& kinds, const Values& values) {
  if (kinds.size() != values.size()) return false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!fits(kinds[i], values[i])) return false;
  }
  return true;
}

void setSocketOption(int socket, int option, int value) {
  ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

wire::Nonce freshNonce() {
  const Uuid random = Uuid::random();
  wire::Nonce nonce{};
  std::copy(random.octets().begin(), random.octets().end(), nonce.begin());
  return nonce;
}

}  // namespace

void ConnectionCore::WaitedReply::settle(std::optional<Values> arguments) {
  {
    std::lock_guard lock(mutex);
    if (reply || ended) return;
    if (arguments) {
      reply = std::move(arguments);
    } else {
      ended = true;
    }
  }
  settled.notify_all();
}

bool ConnectionCore::WaitedReply::isSettled() {
  std::lock_guard lock(mutex);
  return reply || ended;
}

std::unique_ptr<ListenerSlot> ListenerRoster::reserveCheck() {
  {
    std::lock_guard lock(mutex_);
    if (checking_ >= kMaxPeerChecksPerListener) return nullptr;
    ++checking_;
  }
  return std::make_unique<ListenerSlot>(shared_from_this());
}

ListenerSlot::~ListenerSlot() {
  std::lock_guard lock(roster_->mutex_);
  if (admitted_) {
    roster_->admitted_.erase(this);
  } else {
    --roster_->checking_;
  }
}

bool ListenerSlot::admit() {
  std::shared_ptr<ConnectionCore> victim;
  {
    std::lock_guard lock(roster_->mutex_);
    auto& admitted = roster_->admitted_;
    if (admitted.size() >= kMaxConnectionsPerListener) {
      auto chosen = admitted.end();
      for (auto entry = admitted.begin(); entry != admitted.end(); ++entry) {
        auto connection = entry->second.lock();
        if (!connection || connection->hasCallOutstanding()) continue;
        if (!victim || connection->lastActivity() < victim->lastActivity()) {
          victim = std::move(connection);
          chosen = entry;
        }
      }
      if (!victim) return false;
      // Its place is ours from now on; its slot, when it goes, finds
      // nothing left to release.
      admitted.erase(chosen);
    }
    admitted.emplace(this, std::weak_ptr<ConnectionCore>());
    --roster_->checking_;
    admitted_ = true;
  }
  if (victim) victim->invalidate();
  return true;
}

void ListenerSlot::attach(const std::shared_ptr<ConnectionCore>& connection) {
  std::lock_guard lock(roster_->mutex_);
  if (auto entry = roster_->admitted_.find(this); entry != roster_->admitted_.end()) {
    entry->second = connection;
  }
}

ReplyState::~ReplyState() {
  if (sent_) return;
  if (const auto connection = connection_.lock()) connection->replySettled();
}

bool ReplyState::send(Values arguments) {
  if (!fitAll(kinds_, arguments))
    throw std::invalid_argument("reply arguments do not fit the method");
  std::optional<wire::EncodedMessage> encoded;
  try {
    encoded =
        wire::encode(wire::Message{wire::MessageType::reply, sequence_, {}, std::move(arguments)});
  } catch (const std::invalid_argument&) {
    // The kinds fit, so what the encoding refused is the size.
  }
  if (sent_.exchange(true)) return false;
  const auto connection = connection_.lock();
  if (!connection) return false;
  connection->replySettled();
  if (!encoded) {
    connection->failReply(sequence_);
    return false;
  }
  return connection->send(std::move(*encoded));
}

std::shared_ptr<ConnectionCore> ConnectionCore::accepted(os::UniqueFd socket, CheckedProcess peer,
                                                         std::unique_ptr<ListenerSlot> slot) {
  return std::make_shared<ConnectionCore>(std::move(socket), std::move(peer), std::move(slot));
}

std::shared_ptr<ConnectionCore> ConnectionCore::made(os::UniqueFd socket) {
  return std::make_shared<ConnectionCore>(std::move(socket), std::nullopt, nullptr);
}

ConnectionCore::ConnectionCore(os::UniqueFd socket, std::optional<CheckedProcess> peer,
                               std::unique_ptr<ListenerSlot> slot)
    : peer_(peer ? std::optional<pid_t>(peer->pid) : std::nullopt),
      mayStay_(peer_.has_value() && *peer_ != ::getpid()),
      slot_(std::move(slot)),
      socket_(std::move(socket)),
      handshake_(peer ? Handshake::awaitingRequest : Handshake::awaitingReady),
      sender_(std::move(peer)),
      readBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFragmentBytes)),
      lastActivity_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

// The packets read may have carried keys (a grant); freed memory keeps its
// bytes until it is used again.
ConnectionCore::~ConnectionCore() { wipe(readBufferSpan()); }

void ConnectionCore::setOwner(std::weak_ptr<Connection> owner) {
  MutexLock lock(stateMutex_);
  owner_ = std::move(owner);
}

void ConnectionCore::setExportedInterface(Interface interface) {
  auto shared = std::make_shared<const Interface>(std::move(interface));
  MutexLock lock(stateMutex_);
  exportedInterface_ = std::move(shared);
}

void ConnectionCore::setExportedObject(std::shared_ptr<ExportedObject> object) {
  MutexLock lock(stateMutex_);
  if (phase_ != Phase::ended) exportedObject_ = std::move(object);
}

void ConnectionCore::setRemoteObjectInterface(Interface interface) {
  auto shared = std::make_shared<const Interface>(std::move(interface));
  MutexLock lock(stateMutex_);
  remoteInterface_ = std::move(shared);
}

void ConnectionCore::setInvalidationHandler(std::function<void()> handler) {
  MutexLock lock(stateMutex_);
  if (phase_ != Phase::ended) invalidationHandler_ = std::move(handler);
}

void ConnectionCore::setRequirement(std::string_view text) {
  std::optional<codesign::Requirement> parsed = codesign::Requirement::parse(text);
  MutexLock lock(stateMutex_);
  hasRequirement_ = true;
  requirement_ = std::move(parsed);
}

std::optional<InvalidationReason> ConnectionCore::invalidationReason() const {
  MutexLock lock(stateMutex_);
  return reason_;
}

void ConnectionCore::resume() {
  {
    MutexLock lock(stateMutex_);
    if (phase_ != Phase::suspended) return;
    phase_ = Phase::active;
    keepAlive_ = owner_.lock();
  }
  bool registered = false;
  try {
    MutexLock interest(interestMutex_);
    MutexLock lock(readMutex_);
    if (socket_) {
      const std::uint32_t events = kReadEvents | (wantWrite_ ? std::uint32_t{EPOLLOUT} : 0U);
      registration_ = Runtime::instance().add(socket_.get(), events, weak_from_this());
      registeredFd_ = socket_.get();
      registered_ = registered = true;
    }
  } catch (const std::system_error&) {
    end(Ending::violation);
    return;
  }
  if (!registered) end(Ending::peerGone);
}

void ConnectionCore::invalidate() { end(Ending::requested); }

InvalidationReason ConnectionCore::reasonOf(Ending ending) {
  switch (ending) {
    case Ending::requested:
      return InvalidationReason::invalidated;
    case Ending::violation:
      return InvalidationReason::protocolViolation;
    case Ending::peerGone:
      return InvalidationReason::peerGone;
    case Ending::untrusted:
      return InvalidationReason::untrustedPeer;
    case Ending::replyTooLarge:
    case Ending::peerReplyTooLarge:
      return InvalidationReason::replyTooLarge;
  }
  return InvalidationReason::protocolViolation;
}

bool ConnectionCore::hasCallOutstanding() const {
  if (repliesOwed_ > 0) return true;
  MutexLock lock(stateMutex_);
  return !pending_.empty();
}

std::chrono::steady_clock::time_point ConnectionCore::lastActivity() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastActivity_.load(std::memory_order_relaxed)));
}

void ConnectionCore::noteActivity() {
  lastActivity_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
}

void ConnectionCore::replySettled() { --repliesOwed_; }

// Sends the failure at once when nothing waits before it, so that it cannot
// be held up behind a peer that does not read; otherwise the peer learns
// only that the connection ended.
void ConnectionCore::failReply(std::uint64_t sequence) {
  const wire::EncodedMessage failure =
      wire::encode(wire::Message{wire::MessageType::failure, sequence, {}, {}});
  replyFailed_ = true;
  {
    MutexLock lock(writeMutex_);
    if (!writeClosed_ && socket_ && ready_ && unsent_.empty()) {
      Unsent unsent{failure, 0};
      writeFrom(unsent);
    }
  }
  end(Ending::replyTooLarge);
}

void ConnectionCore::end(Ending ending) {
  {
    MutexLock lock(stateMutex_);
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    // The peer may see the failure and hang up before this side gets here;
    // the reason is still the reply.
    reason_ = replyFailed_ ? InvalidationReason::replyTooLarge : reasonOf(ending);
  }
  // What the peer sent before it went is still delivered.
  if (ending != Ending::peerGone && ending != Ending::peerReplyTooLarge) deliveriesStopped_ = true;
  closeSocket();
  strand_->post([self = shared_from_this()] { self->finish(); });
}

void ConnectionCore::closeSocket() {
  MutexLock interest(interestMutex_);
  if (registered_) {
    Runtime::instance().remove(registeredFd_, registration_);
    registered_ = false;
  }
  MutexLock reading(readMutex_);
  MutexLock writing(writeMutex_);
  if (callerWaits_ && socket_) {
    ::shutdown(socket_.get(), SHUT_RDWR);
    lingering_ = std::move(socket_);
  }
  socket_.reset();
  // The pidfds go with the socket, so that an ended connection holds no
  // descriptor; with no socket, nothing is read that they would check.
  serverPidfd_.reset();
  if (sender_) sender_->pidfd.reset();
  unsent_.clear();
  unsentBytes_ = 0;
  writeClosed_ = true;
}

// The last task on the strand. Taking everything out under the lock and
// letting go of it here breaks any cycle through the exported object or the
// handlers, and releases the listener's slot.
void ConnectionCore::finish() {
  std::map<std::uint64_t, PendingInvocation> pending;
  std::function<void()> handler;
  std::shared_ptr<ExportedObject> object;
  std::shared_ptr<Connection> keepAlive;
  std::unique_ptr<ListenerSlot> slot;
  {
    MutexLock lock(stateMutex_);
    pending.swap(pending_);
    handler = std::exchange(invalidationHandler_, nullptr);
    object = std::move(exportedObject_);
    keepAlive = std::move(keepAlive_);
    slot = std::move(slot_);
  }
  for (auto& [sequence, invocation] : pending) {
    if (invocation.waiter) {
      invocation.waiter->settle(std::nullopt);
    } else if (invocation.onError) {
      invocation.onError();
    }
  }
  if (handler) handler();
}

std::optional<wire::EncodedMessage> ConnectionCore::prepareInvocation(
    std::string_view selector, Values arguments, PendingInvocation& invocation) {
  std::shared_ptr<const Interface> remote;
  {
    MutexLock lock(stateMutex_);
    remote = remoteInterface_;
  }
  const Method* method = remote->method(selector);
  if (method == nullptr) throw std::invalid_argument("selector not in the remote-object interface");
  if (!fitAll(method->arguments, arguments)) {
    throw std::invalid_argument("arguments do not fit the method");
  }
  wire::EncodedMessage encoded = wire::encode(
      wire::Message{wire::MessageType::invocation, 0, std::string(selector), std::move(arguments)});
  invocation.replyKinds = method->replyArguments;
  std::uint64_t sequence = 0;
  {
    MutexLock lock(stateMutex_);
    if (phase_ == Phase::ended) return std::nullopt;
    sequence = nextSequence_++;
    pending_.emplace(sequence, std::move(invocation));
  }
  wire::setSequence(encoded, sequence);
  return encoded;
}

void ConnectionCore::invoke(std::string_view selector, Values arguments,
                            std::function<void(Values)> onReply, std::function<void()> onError) {
  PendingInvocation invocation{{}, std::move(onReply), std::move(onError), nullptr};
  auto encoded = prepareInvocation(selector, std::move(arguments), invocation);
  if (!encoded) {
    if (invocation.onError) strand_->post(std::move(invocation.onError));
    return;
  }
  handBackReading();  // its reply must not wait for the hand-back
  send(std::move(*encoded));
}

void ConnectionCore::invokeAndWait(std::string_view selector, Values arguments,
                                   const std::function<void(Values)>& onReply,
                                   const std::function<void()>& onError,
                                   std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto waiter = std::make_shared<WaitedReply>();
  PendingInvocation invocation{{}, nullptr, nullptr, waiter};
  auto encoded = prepareInvocation(selector, std::move(arguments), invocation);
  if (!encoded) {
    if (onError) onError();
    return;
  }
  // Taken over before sending, so that the reply cannot wake another thread.
  const bool reading = startCallerReading();
  send(std::move(*encoded));
  if (reading) readUntilSettled(*waiter, deadline);
  std::optional<Values> reply;
  bool ended = false;
  {
    std::unique_lock lock(waiter->mutex);
    waiter->settled.wait_until(lock, deadline, [&] { return waiter->reply || waiter->ended; });
    reply = std::move(waiter->reply);
    ended = waiter->ended;
  }
  if (reply) {
    if (onReply) onReply(std::move(*reply));
  } else if (ended && onError) {
    onError();
  }
}

// Once it returns true, no thread of the runtime reads the socket until
// stopCallerReading(): one that was reading held the read lock, and the
// registration no longer reports the socket readable.
bool ConnectionCore::startCallerReading() {
  if (!takesShortcuts()) return false;
  {
    MutexLock lock(stateMutex_);
    if (phase_ != Phase::active) return false;
  }
  {
    MutexLock lock(readMutex_);
    if (callerReads_ || !socket_ || paused_) return false;
    callerReads_ = true;
  }
  MutexLock lock(interestMutex_);
  if (readingParked_) {
    readingParked_ = false;  // not armed for reading since the last call
  } else if (registered_) {
    Runtime::instance().rearm(registeredFd_, registration_,
                              wantWrite_ ? std::uint32_t{EPOLLOUT} : 0U);
  }
  return true;
}

// Gives up before the reply when the connection ends or delivery is paused
// (the runtime's threads read again once the strand has caught up), and at
// the deadline.
void ConnectionCore::readUntilSettled(WaitedReply& waiter,
                                      std::chrono::steady_clock::time_point deadline) {
  while (!waiter.isSettled()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto outcome = receiveWaiting(left);
    if (!outcome) break;
    act(std::move(*outcome), false);
  }
  bool awaited = false;  // another reply, which must not wait for the hand-back
  {
    MutexLock lock(stateMutex_);
    awaited = !pending_.empty();
  }
  stopCallerReading(waiter.isSettled() && !awaited);
}

// Parks reading, when `park`, rather than arming the registration at once;
// onDeadline() hands it back to the runtime's threads after
// kReadingHandBackDelay. A caller still waiting for its reply, or one that
// leaves other replies awaited, hands it back at once.
void ConnectionCore::stopCallerReading(bool park) {
  std::optional<std::chrono::steady_clock::time_point> handBack;
  {
    MutexLock interest(interestMutex_);
    {
      MutexLock lock(readMutex_);
      callerReads_ = false;
    }
    if (park && registered_) {
      readingParked_ = true;
      if (!handBackAt_) {
        handBack = handBackAt_ = std::chrono::steady_clock::now() + kReadingHandBackDelay;
      }
    }
  }
  if (handBack) {
    Runtime::instance().schedule(*handBack, weak_from_this());
  } else if (!park) {
    updateInterest();
  }
}

bool ConnectionCore::send(wire::EncodedMessage message) {
  bool broken = false;
  bool newlyWanting = false;
  noteActivity();
  {
    MutexLock lock(writeMutex_);
    if (writeClosed_ || !socket_) return false;
    Unsent unsent{std::move(message), 0};
    if (unsent_.empty() && ready_) {
      switch (writeFrom(unsent)) {
        case wire::IoStatus::done:
          return true;
        case wire::IoStatus::closed:
          // The peer has gone; the reader sees the end and ends the connection.
          writeClosed_ = true;
          return false;
        case wire::IoStatus::wouldBlock:
          break;
        case wire::IoStatus::violation:
        case wire::IoStatus::failed:
          broken = true;
          break;
      }
    }
    const std::size_t cost =
        unsent.message.body.size() - unsent.offset + kUnsentMessageOverheadBytes;
    if (!broken && unsent_.size() < kMaxUnsentMessages && unsentBytes_ + cost <= kMaxUnsentBytes) {
      unsentBytes_ += cost;
      unsent_.push_back(std::move(unsent));
      newlyWanting = ready_ && !wantWrite_.exchange(true);
    } else {
      broken = true;
    }
  }
  if (broken) {
    end(Ending::violation);
    return false;
  }
  if (newlyWanting) updateInterest();
  return true;
}

wire::IoStatus ConnectionCore::writeFrom(Unsent& unsent) {
  const BytesView body = unsent.message.body;
  while (unsent.offset < body.size()) {
    const wire::Fragment fragment = wire::fragmentAt(body, unsent.offset);
    const std::array<iovec, 2> parts{
        iovec{const_cast<std::uint8_t*>(fragment.header.data()), fragment.headerSize},
        iovec{const_cast<std::uint8_t*>(fragment.payload.data()), fragment.payload.size()}};
    std::array<int, kMaxDescriptorsPerMessage> descriptors{};
    std::size_t count = 0;
    if (fragment.first) {
      for (const Endpoint& endpoint : unsent.message.endpoints) {
        descriptors[count++] = Access::descriptor(endpoint);
      }
    }
    const wire::IoStatus status =
        wire::sendPacket(socket_.get(), parts, std::span<const int>(descriptors.data(), count));
    if (status != wire::IoStatus::done) return status;
    unsent.offset += fragment.payload.size();
  }
  return wire::IoStatus::done;
}

void ConnectionCore::flush() {
  bool broken = false;
  {
    MutexLock lock(writeMutex_);
    while (ready_ && !unsent_.empty() && socket_) {
      Unsent& front = unsent_.front();
      const std::size_t before = front.message.body.size() - front.offset;
      const wire::IoStatus status = writeFrom(front);
      unsentBytes_ -= before - (front.message.body.size() - front.offset);
      if (status == wire::IoStatus::done) {
        unsent_.pop_front();
        unsentBytes_ -= kUnsentMessageOverheadBytes;
      } else if (status == wire::IoStatus::wouldBlock) {
        break;
      } else {
        broken = status != wire::IoStatus::closed;
        writeClosed_ = true;
        unsent_.clear();
        unsentBytes_ = 0;
      }
    }
    wantWrite_ = ready_ && !unsent_.empty();
  }
  if (broken) end(Ending::violation);
}

bool ConnectionCore::trustServer() {
  bool hasRequirement = false;
  std::optional<codesign::Requirement> requirement;
  {
    MutexLock lock(stateMutex_);
    hasRequirement = hasRequirement_;
    requirement = requirement_;
  }
  std::array<std::uint8_t, wire::kConfirmationBytes> request{};
  {
    MutexLock lock(readMutex_);
    if (!socket_) return true;  // ended meanwhile; the ending says why
    const std::optional<ucred> credentials = std::exchange(serverCredentials_, std::nullopt);
    os::UniqueFd pidfd = std::move(serverPidfd_);
    // Only the ready packet needs a pidfd; later packets need the pid
    // alone, and only when there is a server to hold them to.
    setSocketOption(socket_.get(), wire::kPassPidfdOption, 0);
    if (!hasRequirement) {
      setSocketOption(socket_.get(), SO_PASSCRED, 0);
    } else {
      if (!requirement || !credentials || credentials->pid <= 0 ||
          credentials->uid != codesign::ourUid()) {
        return false;
      }
      // A kernel that passes no pidfd names the sender by its pid alone.
      // Whether the pidfd then taken names the sender hardly matters: the
      // process it names must confirm, and a process that did not send the
      // ready packet does not read the socket.
      if (!pidfd) pidfd = codesign::openPidfd(credentials->pid);
      if (!pidfd ||
          !codesign::verifyProcess(pidfd.get(), credentials->pid, *requirement).has_value()) {
        return false;
      }
      sender_ = CheckedProcess{credentials->pid, std::move(pidfd)};
    }
    nonce_ = freshNonce();
    handshake_ = Handshake::awaitingConfirmation;
    request = wire::confirmationPacket(wire::Confirmation::request, nonce_);
  }
  // A socket that cannot take it has ended; the reader sees why.
  sendHandshake(request);
  return true;
}

bool ConnectionCore::sendHandshake(BytesView packet) {
  MutexLock lock(writeMutex_);
  if (writeClosed_ || !socket_) return false;
  const iovec part{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  return wire::sendPacket(socket_.get(), std::span(&part, 1), {}) == wire::IoStatus::done;
}

void ConnectionCore::becomeReady() {
  {
    MutexLock lock(writeMutex_);
    ready_ = true;
  }
  flush();
  // What the socket could not take yet waits for room. A caller that reads
  // for its reply does not write, so the runtime must hear of it from here.
  if (wantWrite_) updateInterest();
}

// Arms the registration for what the connection waits for now. While
// delivery is paused and nothing waits to be sent, it stays disarmed: a peer
// that has hung up would otherwise report EPOLLHUP again and again.
void ConnectionCore::updateInterest() {
  MutexLock lock(interestMutex_);
  if (!registered_) return;
  std::uint32_t events = 0;
  if (!paused_ && !callerReads_ && !readingParked_) events |= kReadEvents;
  if (wantWrite_) events |= EPOLLOUT;
  if (events != 0) Runtime::instance().rearm(registeredFd_, registration_, events);
}

void ConnectionCore::onEvents(std::uint64_t, std::uint32_t events) {
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && wantWrite_) flush();
  act(readAvailable(false), true);
}

// Acts on what a read pass found. A waiting caller's thread hands the strand
// to the pool rather than run callers' code while it waits; it also leaves
// the registration alone, as it is not armed for reading meanwhile.
void ConnectionCore::act(ReadOutcome outcome, bool onPoolThread) {
  if (outcome.becameReady && !trustServer()) outcome.ending = Ending::untrusted;
  if (outcome.toConfirm) {
    if (sendHandshake(wire::confirmationPacket(wire::Confirmation::reply, *outcome.toConfirm))) {
      becomeReady();
    } else {
      outcome.ending = Ending::peerGone;
    }
  }
  if (outcome.confirmed) becomeReady();
  bool staying = false;
  if (outcome.ending) {
    end(*outcome.ending);
  } else if (onPoolThread) {
    staying = outcome.claimedStrand && startStaying();
    if (!staying) updateInterest();
  }
  if (!outcome.claimedStrand) return;
  if (onPoolThread) {
    Runtime::instance().willRunCallerCode();
    strand_->drain();
    if (staying) stayWhileBusy();
  } else {
    strand_->schedule();
  }
}

bool ConnectionCore::startStaying() {
  if (!mayStay_ || !takesShortcuts() || !Runtime::instance().stayWithConnection()) return false;
  {
    MutexLock lock(interestMutex_);
    readingParked_ = true;
  }
  updateInterest();  // for writing, if it waits to
  return true;
}

// Each message is read and delivered on this thread while reading is this
// thread's; in between, while it delivers, reading is parked, so that a
// caller that waits for a reply meanwhile takes it over as usual.
void ConnectionCore::stayWhileBusy() {
  while (resumeReadingWhileStaying()) {
    const ReadOutcome outcome = receiveWaiting(kStayWhileQuiet).value_or(ReadOutcome{});
    {
      MutexLock interest(interestMutex_);
      MutexLock lock(readMutex_);
      callerReads_ = false;
      readingParked_ = true;
    }
    if (outcome.ending) {
      end(*outcome.ending);
      break;
    }
    if (!outcome.tookMessage) break;
    Runtime::instance().stayedForMessage();
    if (outcome.claimedStrand) {
      Runtime::instance().willRunCallerCode();
      strand_->drain();
    }
  }
  handBackReading();
  Runtime::instance().leaveConnection();
}

// Takes reading over from where it is parked; false when it is parked no
// longer (a caller took it, or the hand-back came) or reading must not go on.
bool ConnectionCore::resumeReadingWhileStaying() {
  {
    MutexLock lock(stateMutex_);
    if (phase_ != Phase::active) return false;
  }
  MutexLock interest(interestMutex_);
  if (!readingParked_) return false;
  MutexLock lock(readMutex_);
  if (callerReads_ || !socket_ || paused_) return false;
  readingParked_ = false;
  callerReads_ = true;
  return true;
}

void ConnectionCore::onDeadline() {
  bool expired = false;
  {
    MutexLock lock(readMutex_);
    expired = socket_ && assembler_.inMessage() &&
              std::chrono::steady_clock::now() - messageStarted_ >= kPartialMessageTimeout;
  }
  if (expired) {
    end(Ending::violation);
    return;
  }
  {
    MutexLock lock(interestMutex_);
    if (!handBackAt_ || std::chrono::steady_clock::now() < *handBackAt_) return;
    handBackAt_.reset();
  }
  handBackReading();
}

void ConnectionCore::handBackReading() {
  {
    MutexLock lock(interestMutex_);
    if (!std::exchange(readingParked_, false)) return;
  }
  updateInterest();
}

// The packet is received into readBuffer_ without the lock, which only the
// caller that reads uses meanwhile. Ending the connection meanwhile shuts the
// socket down, which ends the wait; what came is then dropped with it.
std::optional<ConnectionCore::ReadOutcome> ConnectionCore::receiveWaiting(
    std::chrono::steady_clock::duration left) {
  int fd = -1;
  {
    MutexLock lock(readMutex_);
    if (!socket_ || paused_) return std::nullopt;
    fd = socket_.get();
    callerWaits_ = true;
  }
  boundReceive(fd, left);
  wire::ReceivedPacket packet = wire::receivePacket(fd, readBufferSpan(), true);
  ReadOutcome outcome;
  MutexLock lock(readMutex_);
  callerWaits_ = false;
  lingering_.reset();
  if (socket_ && takePacket(packet, outcome)) readOn(outcome, true);
  return outcome;
}

void ConnectionCore::boundReceive(int fd, std::chrono::steady_clock::duration left) {
  if (receiveTimeout_ != std::chrono::steady_clock::duration::zero() && receiveTimeout_ <= left &&
      left - receiveTimeout_ < kReceiveTimeoutSlack) {
    return;
  }
  // A little short of the time left, so that the next call, which has about
  // as long, finds it within the slack.
  const auto target = left > kReceiveTimeoutSlack ? left - kReceiveTimeoutSlack / 2 : left;
  const auto bound =
      std::max(std::chrono::floor<std::chrono::microseconds>(target), std::chrono::microseconds(1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((bound - seconds).count())};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) {
    receiveTimeout_ = bound;
  }
}

// Reads until one whole message has arrived, or the socket is empty. Taking
// one message a wake-up costs nothing in turns: the registration is armed
// again right after, and reports the socket at once when more is queued,
// while a lone request is not followed by a read that only finds the socket
// empty. It also lets a peer that floods its connection take turns with the
// others.
ConnectionCore::ReadOutcome ConnectionCore::readAvailable(bool byCaller) {
  ReadOutcome outcome;
  MutexLock lock(readMutex_);
  readOn(outcome, byCaller);
  return outcome;
}

void ConnectionCore::readOn(ReadOutcome& outcome, bool byCaller) {
  while (socket_ && !paused_ && (byCaller || !callerReads_)) {
    wire::ReceivedPacket packet = wire::receivePacket(socket_.get(), readBufferSpan());
    if (!takePacket(packet, outcome)) return;
  }
}

bool ConnectionCore::takePacket(wire::ReceivedPacket& packet, ReadOutcome& outcome) {
  switch (packet.status) {
    case wire::IoStatus::wouldBlock:
      return false;
    case wire::IoStatus::closed:
      outcome.ending = Ending::peerGone;
      return false;
    case wire::IoStatus::violation:
    case wire::IoStatus::failed:
      outcome.ending = Ending::violation;
      return false;
    case wire::IoStatus::done:
      if (!acceptPacket(packet, outcome)) {
        if (!outcome.ending) outcome.ending = Ending::violation;
        return false;
      }
      // After a packet of the handshake nothing more is read until it has
      // been acted on: the ready packet's sender checked, the confirmation
      // sent or what waited for it let go.
      return !(outcome.tookMessage || outcome.becameReady || outcome.confirmed ||
               outcome.toConfirm || outcome.ending);
  }
  return false;
}

// Takes one packet that arrived. Every packet must come from the checked
// process, when there is one: a socket handed to another process does not
// carry the check with it, nor does a pid that another process was given.
bool ConnectionCore::acceptPacket(wire::ReceivedPacket& packet, ReadOutcome& outcome) {
  if (handshake_ != Handshake::done) return acceptHandshake(packet, outcome);
  if (!fromCheckedProcess(packet)) {
    if (codesign::hasExited(sender_->pidfd.get())) outcome.ending = Ending::peerGone;
    return false;
  }
  const bool wasInMessage = assembler_.inMessage();
  const auto status =
      assembler_.add(BytesView(readBuffer_.get(), packet.size), std::move(packet.descriptors));
  switch (status) {
    case wire::Assembler::Status::violation:
      return false;
    case wire::Assembler::Status::incomplete:
      if (!wasInMessage) {
        messageStarted_ = std::chrono::steady_clock::now();
        Runtime::instance().schedule(messageStarted_ + kPartialMessageTimeout, weak_from_this());
      }
      return true;
    case wire::Assembler::Status::complete:
      break;
  }
  Bytes body = assembler_.takeBody();
  std::vector<os::UniqueFd> descriptors = assembler_.takeDescriptors();
  std::optional<wire::Message> message = wire::decode(body, descriptors);
  // The message's values are copies; the body is not freed with them in it.
  wipe(body);
  if (!message) return false;
  noteActivity();
  switch (message->type) {
    case wire::MessageType::invocation:
      return acceptInvocation(std::move(*message), outcome);
    case wire::MessageType::reply:
      return acceptReply(std::move(*message), outcome);
    case wire::MessageType::failure:
      return acceptFailure(*message, outcome);
  }
  return false;
}

// The handshake's packets, in their order; anything else in their place ends
// the connection. On the connecting side, anything after the ready packet
// but the confirmation from the checked process means that this process
// does not serve the socket, or that what it queued came first: the server
// is not the one required. That includes a packet read by one thread while
// another still checks the ready packet's sender, since an honest server
// sends nothing until it is asked to confirm.
bool ConnectionCore::acceptHandshake(wire::ReceivedPacket& packet, ReadOutcome& outcome) {
  const BytesView bytes(readBuffer_.get(), packet.size);
  const bool plain = packet.descriptors.empty();
  switch (handshake_) {
    case Handshake::awaitingReady:
      if (!plain || !wire::isReadyPacket(bytes)) return false;
      handshake_ = Handshake::checking;
      serverCredentials_ = packet.credentials;
      serverPidfd_ = std::move(packet.senderPidfd);
      outcome.becameReady = true;
      return true;
    case Handshake::checking:
    case Handshake::awaitingConfirmation:
      if (handshake_ == Handshake::checking || !plain ||
          wire::confirmationNonce(bytes, wire::Confirmation::reply) != nonce_ ||
          !fromCheckedProcess(packet)) {
        outcome.ending = Ending::untrusted;
        return false;
      }
      handshake_ = Handshake::done;
      outcome.confirmed = true;
      return true;
    case Handshake::awaitingRequest:
      if (!plain || !fromCheckedProcess(packet)) return false;
      outcome.toConfirm = wire::confirmationNonce(bytes, wire::Confirmation::request);
      if (!outcome.toConfirm) return false;
      handshake_ = Handshake::done;
      return true;
    case Handshake::done:
      break;
  }
  return false;
}

// Whether `packet` comes from the checked process, when there is one: it
// carries that process's pid, and that process has not exited now that the
// packet is read. While it lives, its pid belongs to no one else; so a packet
// with its pid, sent before now, was sent by it.
bool ConnectionCore::fromCheckedProcess(const wire::ReceivedPacket& packet) const {
  if (!sender_) return true;
  return packet.credentials && packet.credentials->pid == sender_->pid &&
         packet.credentials->uid == codesign::ourUid() &&
         !codesign::hasExited(sender_->pidfd.get());
}

bool ConnectionCore::acceptInvocation(wire::Message message, ReadOutcome& outcome) {
  std::shared_ptr<const Interface> interface;
  {
    MutexLock lock(stateMutex_);
    interface = exportedInterface_;
  }
  const Method* method = interface->method(message.selector);
  if (method == nullptr || !fitAll(method->arguments, message.arguments)) return false;
  ++repliesOwed_;
  Reply reply = Access::makeReply(
      std::make_shared<ReplyState>(weak_from_this(), message.sequence, method->replyArguments));
  enqueue(
      [self = shared_from_this(), selector = std::move(message.selector),
       arguments = std::move(message.arguments), reply]() mutable {
        if (!self->deliveriesStopped_) {
          std::shared_ptr<ExportedObject> object;
          {
            MutexLock lock(self->stateMutex_);
            object = self->exportedObject_;
          }
          if (object) object->invoke(selector, std::move(arguments), reply);
        }
        self->delivered();
      },
      outcome);
  return true;
}

bool ConnectionCore::acceptReply(wire::Message message, ReadOutcome& outcome) {
  PendingInvocation invocation;
  {
    MutexLock lock(stateMutex_);
    const auto found = pending_.find(message.sequence);
    if (found == pending_.end() || !fitAll(found->second.replyKinds, message.arguments))
      return false;
    invocation = std::move(found->second);
    pending_.erase(found);
  }
  if (invocation.waiter) {
    outcome.tookMessage = true;
    invocation.waiter->settle(std::move(message.arguments));
    return true;
  }
  enqueue(
      [self = shared_from_this(), invocation = std::move(invocation),
       arguments = std::move(message.arguments)]() mutable {
        if (self->deliveriesStopped_) {
          if (invocation.onError) invocation.onError();
        } else if (invocation.onReply) {
          invocation.onReply(std::move(arguments));
        }
        self->delivered();
      },
      outcome);
  return true;
}

// The peer could not send the reply to one of our invocations; it ends the
// connection after this, and so does this side, with the reason.
bool ConnectionCore::acceptFailure(const wire::Message& message, ReadOutcome& outcome) {
  {
    MutexLock lock(stateMutex_);
    if (!pending_.contains(message.sequence)) return false;
  }
  outcome.ending = Ending::peerReplyTooLarge;
  return true;
}

void ConnectionCore::enqueue(std::function<void()> delivery, ReadOutcome& outcome) {
  outcome.tookMessage = true;
  if (strand_->add(std::move(delivery))) outcome.claimedStrand = true;
  if (++undelivered_ >= kMaxUndeliveredMessages) paused_ = true;
}

void ConnectionCore::delivered() {
  if (--undelivered_ < kMaxUndeliveredMessages && paused_.exchange(false)) updateInterest();
}

namespace {

std::atomic<bool> shortcutsTaken{true};

}  // namespace

void takeShortcuts(bool take) { shortcutsTaken = take; }

bool takesShortcuts() { return shortcutsTaken.load(std::memory_order_relaxed); }

os::UniqueFd ConnectionCore::processDescriptor() const {
  if (!peer_) return {};
  MutexLock lock(readMutex_);
  if (!sender_ || !sender_->pidfd) return {};
  return os::UniqueFd(::fcntl(sender_->pidfd.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace orvo::platform::xpc::internal
