// The inside of one XPC connection: its socket, its strand and its state.
//
// Connection (xpc.hpp) is the face that callers hold; ConnectionCore does the
// work. Reading happens on the runtime's threads, one message a wake-up under
// the read lock, so that the messages of a connection enter its strand in the
// order they arrived. Sending happens on whichever thread sends, under the
// write lock; what the socket cannot take at once waits, bounded by
// kMaxUnsentBytes and kMaxUnsentMessages, until the socket is writable, and
// everything waits until the handshake is done (below). A caller that waits for its reply
// (invokeAndWait) reads the socket itself meanwhile, and the runtime's threads leave it alone; its
// reply is handed to it directly, every other message enters the strand as
// usual. Reading goes back to the runtime's threads a few milliseconds
// after the call (at once when other replies are awaited), so that calls in
// a row need no system call to take it over. On a connection accepted from
// another process, the pool thread that delivered a message may stay with
// it, as a thread of the connection's own would: reading is parked while it
// delivers, and it then waits for the next message on the socket alone,
// until the connection has been quiet for kStayWhileQuiet, a caller takes
// reading over, or the runtime has no thread to spare. Ending a connection
// closes its socket at once (the peer sees the end immediately and the
// descriptor is free), then runs the pending invocations' error handlers and
// the invalidation handler on the strand, after every message delivered
// before.
//
// Both ends hold their peer to a process, not to a number: every packet
// after the check must carry the checked process's pid, and that process
// must not have exited when the packet is read (codesign::hasExited); the
// connection ends once it has. Nothing but the handshake travels until the
// connecting side has confirmed that the checked process serves the socket
// (wire.hpp): what either side sends waits in unsent_ until then.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvo/base/mutex.hpp"
#include "orvo/platform/codesign/requirement.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/runtime.hpp"
#include "orvo/platform/xpc/wire.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::platform::xpc::internal {

class ListenerSlot;

// Whether connections take the two shortcuts past the runtime's threads: a
// caller that waits for its reply reads the socket itself, and a pool
// thread stays with a busy accepted connection. They save thread switches,
// and change nothing that a caller can see; as they are on unless told
// otherwise, the tests also run with them off (ORVO_XPC_SHORTCUTS=off), so
// that the road without them stays tested.
void takeShortcuts(bool take);
bool takesShortcuts();

// A peer that was checked: every packet must come from this process.
struct CheckedProcess {
  pid_t pid = 0;
  os::UniqueFd pidfd;
};

// The peers that one listener is checking and the connections it has
// admitted, within kMaxPeerChecksPerListener and kMaxConnectionsPerListener.
class ListenerRoster : public std::enable_shared_from_this<ListenerRoster> {
 public:
  // A place for a new peer while it is checked; nothing when the listener
  // checks kMaxPeerChecksPerListener peers already.
  std::unique_ptr<ListenerSlot> reserveCheck();

 private:
  friend class ListenerSlot;
  std::mutex mutex_;
  std::size_t checking_ = 0;
  // Each admitted slot and its connection, once that is made.
  std::map<const ListenerSlot*, std::weak_ptr<ConnectionCore>> admitted_;
};

// One peer's place in its listener: first while it is checked, then as an
// admitted connection. Released when it goes, giving the listener room for
// another.
class ListenerSlot {
 public:
  explicit ListenerSlot(std::shared_ptr<ListenerRoster> roster) : roster_(std::move(roster)) {}
  ~ListenerSlot();
  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;

  // Makes the checked peer's place one of an admitted connection. When the
  // listener has kMaxConnectionsPerListener connections already, the one
  // idle longest with no call outstanding is invalidated to make room; when
  // every one has a call outstanding, this gives false and nothing changes.
  bool admit();

  // Names the connection that holds this admitted place.
  void attach(const std::shared_ptr<ConnectionCore>& connection);

 private:
  std::shared_ptr<ListenerRoster> roster_;
  bool admitted_ = false;
};

// The shared state of one Reply and its copies.
class ReplyState {
 public:
  ReplyState(std::weak_ptr<ConnectionCore> connection, std::uint64_t sequence,
             std::vector<Kind> kinds)
      : connection_(std::move(connection)), sequence_(sequence), kinds_(std::move(kinds)) {}
  // A reply never sent no longer counts as a call outstanding.
  ~ReplyState();
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  bool send(Values arguments);

 private:
  std::weak_ptr<ConnectionCore> connection_;
  std::uint64_t sequence_;
  std::vector<Kind> kinds_;
  std::atomic<bool> sent_{false};
};

class ConnectionCore : public EventHandler, public std::enable_shared_from_this<ConnectionCore> {
 public:
  // A connection that a listener accepted from the checked process `peer`,
  // which every packet must come from. Its socket is blocking, as a made
  // one's is.
  static std::shared_ptr<ConnectionCore> accepted(os::UniqueFd socket, CheckedProcess peer,
                                                  std::unique_ptr<ListenerSlot> slot);

  // A connection that this process made; an invalid socket makes one that
  // failed from the start. Its socket is blocking, every read and write but
  // a waiting one's passing MSG_DONTWAIT: a caller waiting for its reply, or
  // a pool thread staying with an accepted connection, receives in one
  // blocking recvmsg, bounded by SO_RCVTIMEO.
  static std::shared_ptr<ConnectionCore> made(os::UniqueFd socket);

  ConnectionCore(os::UniqueFd socket, std::optional<CheckedProcess> peer,
                 std::unique_ptr<ListenerSlot> slot);
  ~ConnectionCore() override;

  void setOwner(std::weak_ptr<Connection> owner);
  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  void setRemoteObjectInterface(Interface interface);
  void setInvalidationHandler(std::function<void()> handler);
  void setRequirement(std::string_view text);
  void resume();
  void invalidate();
  std::optional<pid_t> processIdentifier() const { return peer_; }
  // A new descriptor for the checked peer's pidfd; an invalid one on a
  // connection this process made, or once the connection has ended.
  os::UniqueFd processDescriptor() const;
  std::optional<InvalidationReason> invalidationReason() const;

  // Whether a call is outstanding in either direction: an invocation of the
  // peer not yet answered here, or one of ours not yet answered there.
  bool hasCallOutstanding() const;
  // When a message last came in or went out (at first, when the connection
  // was made).
  std::chrono::steady_clock::time_point lastActivity() const;
  // An answer owed to the peer was sent, or will never be.
  void replySettled();
  // Tells the peer that the reply to its invocation `sequence` cannot be
  // sent, and ends the connection.
  void failReply(std::uint64_t sequence);

  void invoke(std::string_view selector, Values arguments, std::function<void(Values)> onReply,
              std::function<void()> onError);

  // Sends an invocation and waits for at most `wait`: runs `onReply` or
  // `onError` on the calling thread before it returns, or neither when the
  // time passes first (see RemoteObjectProxy::invoke).
  void invokeAndWait(std::string_view selector, Values arguments,
                     const std::function<void(Values)>& onReply,
                     const std::function<void()>& onError, std::chrono::milliseconds wait);

  // Sends an encoded message; false when the connection can send no more.
  bool send(wire::EncodedMessage message);

  void onEvents(std::uint64_t id, std::uint32_t events) override;
  void onDeadline() override;

 private:
  enum class Phase { suspended, active, ended };
  // Where the handshake stands (wire.hpp). A connection this process made
  // waits for the ready packet, checks its sender, then waits for the
  // confirmation; an accepted one waits for the confirmation request.
  enum class Handshake { awaitingReady, checking, awaitingConfirmation, awaitingRequest, done };
  enum class Ending {
    requested,
    violation,
    peerGone,
    untrusted,
    replyTooLarge,
    peerReplyTooLarge,
  };

  // What a waiting caller is handed: its reply, or the end of the
  // connection. Settled by whichever thread reads the reply or ends the
  // connection; a caller that gave up leaves it to be dropped.
  struct WaitedReply {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<Values> reply;
    bool ended = false;

    void settle(std::optional<Values> arguments);
    bool isSettled();
  };

  struct PendingInvocation {
    std::vector<Kind> replyKinds;
    std::function<void(Values)> onReply;
    std::function<void()> onError;
    std::shared_ptr<WaitedReply> waiter;  // present for a waiting caller
  };

  struct Unsent {
    wire::EncodedMessage message;
    std::size_t offset = 0;
  };

  // What a read pass found, acted on after the read lock is released.
  struct ReadOutcome {
    bool claimedStrand = false;
    bool tookMessage = false;
    bool becameReady = false;              // the ready packet came: check its sender
    bool confirmed = false;                // the checked server confirmed
    std::optional<wire::Nonce> toConfirm;  // the peer asks for this confirmation
    std::optional<Ending> ending;
  };

  static InvalidationReason reasonOf(Ending ending);
  void end(Ending ending);
  void closeSocket();
  void finish();

  // Encodes an invocation and records it as pending; nothing when the
  // connection has ended.
  // Moves `invocation` into the pending ones when it gives a message.
  std::optional<wire::EncodedMessage> prepareInvocation(std::string_view selector, Values arguments,
                                                        PendingInvocation& invocation);
  // The caller's side of invokeAndWait: it takes over reading from the
  // runtime's threads, when no other caller has and delivery is not paused,
  // and reads until its reply is settled, the deadline passes or it has to
  // give reading back.
  bool startCallerReading();
  void readUntilSettled(WaitedReply& waiter, std::chrono::steady_clock::time_point deadline);
  void stopCallerReading(bool park);
  // Has the runtime's threads watch the socket again if reading is parked.
  void handBackReading();
  void act(ReadOutcome outcome, bool onPoolThread);
  // A pool thread staying with an accepted connection: startStaying parks
  // reading, when the runtime lets the thread stay, before it delivers;
  // stayWhileBusy then reads and delivers the next messages itself, and
  // hands reading back to the runtime's threads when it leaves.
  bool startStaying();
  void stayWhileBusy();
  bool resumeReadingWhileStaying();

  ReadOutcome readAvailable(bool byCaller);
  // Reads into `outcome` as readAvailable does, with readMutex_ held.
  void readOn(ReadOutcome& outcome, bool byCaller) ORVO_REQUIRES(readMutex_);
  // Waits in a blocking recvmsg for at most `left`, as the caller that
  // reads, then reads on as readAvailable(true) does. Nothing when there is
  // no socket to wait on or delivery is paused; an empty outcome when the
  // wait ran out.
  std::optional<ReadOutcome> receiveWaiting(std::chrono::steady_clock::duration left);
  // Sets the socket's SO_RCVTIMEO to about `left`, unless it is already no
  // longer than that and within kReceiveTimeoutSlack of it.
  void boundReceive(int fd, std::chrono::steady_clock::duration left);
  // Takes one packet that arrived; false when reading must stop for now.
  bool takePacket(wire::ReceivedPacket& packet, ReadOutcome& outcome) ORVO_REQUIRES(readMutex_);
  bool acceptPacket(wire::ReceivedPacket& packet, ReadOutcome& outcome) ORVO_REQUIRES(readMutex_);
  bool acceptHandshake(wire::ReceivedPacket& packet, ReadOutcome& outcome) ORVO_REQUIRES(readMutex_);
  bool fromCheckedProcess(const wire::ReceivedPacket& packet) const ORVO_REQUIRES(readMutex_);
  bool acceptMessage(wire::Message message, ReadOutcome& outcome);
  bool acceptInvocation(wire::Message message, ReadOutcome& outcome);
  bool acceptReply(wire::Message message, ReadOutcome& outcome);
  bool acceptFailure(const wire::Message& message, ReadOutcome& outcome);
  void noteActivity();
  void enqueue(std::function<void()> delivery, ReadOutcome& outcome);
  void delivered();

  // Sends what it can of `unsent` now; gives the status that stopped it.
  wire::IoStatus writeFrom(Unsent& unsent);
  void flush();
  // Checks the serving process that sent the ready packet against the
  // requirement, if one was set, and then asks it to confirm; false when
  // the check fails.
  bool trustServer();
  // Sends a packet of the handshake, ahead of everything that waits until
  // it is done; false when the socket cannot take it.
  bool sendHandshake(BytesView packet);
  void becomeReady();
  void updateInterest();

  // Fixed at construction.
  const std::optional<pid_t> peer_;  // the checked pid, on accepted connections
  // Whether a pool thread may stay with the connection: it was accepted from
  // another process. With a peer in this process, the thread that stayed
  // would be the one that could have read the peer's reply at once.
  const bool mayStay_;
  const std::shared_ptr<Strand> strand_ = std::make_shared<Strand>();

  // The lock order: interestMutex_ before readMutex_ before writeMutex_;
  // stateMutex_ is never held while another of the four is taken, nor taken
  // while one is held (the analysis of clang's -Wthread-safety checks both).

  mutable Mutex stateMutex_;
  Phase phase_ ORVO_GUARDED_BY(stateMutex_) = Phase::suspended;
  std::weak_ptr<Connection> owner_ ORVO_GUARDED_BY(stateMutex_);
  // From resume() until finish().
  std::shared_ptr<Connection> keepAlive_ ORVO_GUARDED_BY(stateMutex_);
  std::shared_ptr<const Interface> exportedInterface_ ORVO_GUARDED_BY(stateMutex_) =
      std::make_shared<Interface>();
  std::shared_ptr<ExportedObject> exportedObject_ ORVO_GUARDED_BY(stateMutex_);
  std::shared_ptr<const Interface> remoteInterface_ ORVO_GUARDED_BY(stateMutex_) =
      std::make_shared<Interface>();
  std::function<void()> invalidationHandler_ ORVO_GUARDED_BY(stateMutex_);
  std::optional<InvalidationReason> reason_ ORVO_GUARDED_BY(stateMutex_);
  bool hasRequirement_ ORVO_GUARDED_BY(stateMutex_) = false;
  // Nothing: trusts no server.
  std::optional<codesign::Requirement> requirement_ ORVO_GUARDED_BY(stateMutex_);
  std::map<std::uint64_t, PendingInvocation> pending_ ORVO_GUARDED_BY(stateMutex_);
  std::uint64_t nextSequence_ ORVO_GUARDED_BY(stateMutex_) = 1;
  std::unique_ptr<ListenerSlot> slot_ ORVO_GUARDED_BY(stateMutex_);

  // Set once the connection ends other than by the peer leaving: deliveries
  // still queued are then skipped.
  std::atomic<bool> deliveriesStopped_{false};

  // What the epoll registration should ask for; updateInterest() applies
  // them under interestMutex_.
  Mutex interestMutex_ ORVO_ACQUIRED_BEFORE(readMutex_);
  bool registered_ ORVO_GUARDED_BY(interestMutex_) = false;
  // Set while reading, handed back by a waiting caller, is not yet watched
  // by the runtime's threads again: the registration stays unarmed for
  // reading until handBackAt_, so that a caller that calls again before
  // then takes reading over without a system call.
  bool readingParked_ ORVO_GUARDED_BY(interestMutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> handBackAt_ ORVO_GUARDED_BY(interestMutex_);
  std::uint64_t registration_ ORVO_GUARDED_BY(interestMutex_) = 0;
  int registeredFd_ ORVO_GUARDED_BY(interestMutex_) = -1;

  mutable Mutex readMutex_ ORVO_ACQUIRED_BEFORE(writeMutex_);
  // Used with the read lock or the write lock held, and closed only with
  // both held (closeSocket), so that neither side sees it go while it uses
  // it; the analysis cannot state "either to read, both to change", so this
  // rule is the comment's.
  os::UniqueFd socket_;
  wire::Assembler assembler_ ORVO_GUARDED_BY(readMutex_);
  Handshake handshake_ ORVO_GUARDED_BY(readMutex_);
  // The one the confirmation must carry.
  wire::Nonce nonce_ ORVO_GUARDED_BY(readMutex_){};
  // Who sent the ready packet, as the kernel passed it, until it is checked.
  std::optional<ucred> serverCredentials_ ORVO_GUARDED_BY(readMutex_);
  os::UniqueFd serverPidfd_ ORVO_GUARDED_BY(readMutex_);
  // The checked peer, once there is one: every packet must come from it.
  std::optional<CheckedProcess> sender_ ORVO_GUARDED_BY(readMutex_);
  std::chrono::steady_clock::time_point messageStarted_ ORVO_GUARDED_BY(readMutex_);
  // Left uninitialised: a packet writes only the pages it fills, so a quiet
  // connection keeps one page of its buffer resident, not all of it. Read
  // into without the lock by the one reader there is at a time (the thread
  // that holds the read side: see receivePacket).
  std::unique_ptr<std::uint8_t[]> readBuffer_;  // kMaxFragmentBytes
  std::span<std::uint8_t> readBufferSpan() { return {readBuffer_.get(), kMaxFragmentBytes}; }
  // While set, a waiting caller reads and the runtime's threads do not.
  std::atomic<bool> callerReads_{false};
  // The socket's SO_RCVTIMEO as last set; zero while unset. Touched only by
  // the caller that reads.
  std::chrono::steady_clock::duration receiveTimeout_{};
  // While set, that caller waits in recvmsg() on the socket without the
  // lock: ending the connection then shuts the socket down, which wakes it,
  // and leaves the closing to it, so that the descriptor it waits on stays
  // ours.
  bool callerWaits_ ORVO_GUARDED_BY(readMutex_) = false;
  os::UniqueFd lingering_ ORVO_GUARDED_BY(readMutex_);

  Mutex writeMutex_;
  std::deque<Unsent> unsent_ ORVO_GUARDED_BY(writeMutex_);
  std::size_t unsentBytes_ ORVO_GUARDED_BY(writeMutex_) = 0;
  bool writeClosed_ ORVO_GUARDED_BY(writeMutex_) = false;
  // Until the handshake is done, everything sent waits in unsent_.
  bool ready_ ORVO_GUARDED_BY(writeMutex_) = false;

  std::atomic<std::size_t> undelivered_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> wantWrite_{false};

  // What a full listener asks when it looks for a connection to let go.
  std::atomic<std::size_t> repliesOwed_{0};
  // Set by failReply before the peer can see the failure.
  std::atomic<bool> replyFailed_{false};
  std::atomic<std::chrono::steady_clock::rep> lastActivity_;
};

}  // namespace orvo::platform::xpc::internal
