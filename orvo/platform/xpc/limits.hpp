// The limits of the XPC layer on what a peer can make this process hold.
//
// Every resource that the other end of a connection controls is bounded:
// bytes, descriptors, connections and time. A peer that goes beyond a limit is
// not negotiated with: its connection is dropped silently and every other
// connection goes on as before. The values follow the spirit of dbus-daemon's
// limits: large enough that no honest Orvo peer comes near them, small enough
// that the worst a peer can do stays modest.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvo::platform::xpc {

// The largest message, counting its encoded selector and arguments. The
// largest honest message is one scan request carrying the output of a tool
// run, which is far below this; a larger bound would let each of
// kMaxConnectionsPerListener peers make this process buffer more memory.
// A reply that would be larger is not sent: its connection ends on both
// sides instead, with InvalidationReason::replyTooLarge (xpc.hpp).
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// The largest packet on the wire; longer messages are split into fragments
// of at most this size. It is well below the socket's default send buffer
// (net.core.wmem_default, 208 KiB), so that a fragment always fits in the
// buffer whatever the peer has queued, and the kernel never needs a large
// contiguous allocation for one packet.
inline constexpr std::size_t kMaxFragmentBytes = 16 * 1024;

// The most descriptors one message may carry, each an endpoint argument.
// Descriptors count against the process's descriptor table, so a peer must
// not be able to park many of them here; Orvo's methods pass one at most.
inline constexpr std::size_t kMaxDescriptorsPerMessage = 4;

// The most arguments of a method or a reply block, and the longest selector.
// They bound the work of checking a message against an interface; Orvo's
// methods have one argument and selectors of a few dozen bytes.
inline constexpr std::size_t kMaxArguments = 16;
inline constexpr std::size_t kMaxSelectorBytes = 256;

// The most connections one listener keeps at a time once their peers have
// passed its checks. Each costs a descriptor and buffers. A process of the
// same user can always open that many and leave them idle (held by a stopped
// process, say), so a full listener does not simply turn newcomers away: a
// peer that passes its checks when the listener is full takes the place of
// the connection that has been idle longest with no call outstanding in
// either direction, which is invalidated. Only when every connection has a
// call outstanding is the newcomer closed at once, as dbus-daemon closes
// connections beyond its limit per user. Since only a peer that passed the
// requirement can make room, a peer that fails it can push out nobody.
inline constexpr std::size_t kMaxConnectionsPerListener = 256;

// The most peers one listener checks at a time, between accepting them and
// admitting or refusing them; further peers are closed at once. As many as
// it keeps connections, so that as many honest peers as it serves may
// arrive in one burst. A check that must hash the peer's executable is
// bounded in time (codesign::Verifier), so a peer that floods a listener
// with connections holds these places for at most that long each.
inline constexpr std::size_t kMaxPeerChecksPerListener = kMaxConnectionsPerListener;

// How long a peer may take between the first and the last fragment of one
// message. An honest sender writes the fragments back to back, so the whole
// message is there within milliseconds; without a bound, a peer could hold a
// partial message, and the memory it occupies, for as long as it liked.
inline constexpr std::chrono::milliseconds kPartialMessageTimeout{2000};

// How many received messages of one connection may wait for delivery while
// its exported object is still busy. Beyond this the layer stops reading that
// connection until the object catches up, so that a peer that sends faster
// than it is served fills its own socket buffer instead of this process's
// memory. This throttles; it never drops the connection.
inline constexpr std::size_t kMaxUndeliveredMessages = 16;

// How many bytes may wait to be sent to one peer that does not read what it
// is sent, counting kUnsentMessageOverheadBytes for each message as well as
// its body, so that the bound is on the memory they take. Two largest
// messages leave room for an honest reply while an earlier one is still in
// the socket; a peer that lets more pile up is dropped.
inline constexpr std::size_t kMaxUnsentBytes = 2 * kMaxMessageBytes;

// What one waiting message costs beyond its body: its place in the queue,
// the allocation of its body and that of its list of endpoints, about 120
// bytes in all. Counting only bodies, a peer that asked for small replies
// and never read them could make this process hold ten times the bound.
inline constexpr std::size_t kUnsentMessageOverheadBytes = 128;

// How many messages may wait to be sent to one peer. The socket's own
// buffer takes a few hundred small packets before anything waits here, so an
// honest peer that reads its replies never comes near this; one that never
// reads is dropped once this many wait, having cost at most about half a MiB
// for small replies.
inline constexpr std::size_t kMaxUnsentMessages = 4096;

// How long connecting may wait for room in a listener's queue of new
// connections. A listener takes new connections as fast as they come; one
// that cannot take another within this time is stuck, and the attempt fails
// rather than blocking its caller.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};

}  // namespace orvo::platform::xpc
