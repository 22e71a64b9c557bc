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

// The most connections one listener keeps at a time, counting those whose
// peer is still being checked. Each costs a descriptor and buffers; as for
// dbus-daemon's connections per user, further peers are closed at once
// rather than left to queue.
inline constexpr std::size_t kMaxConnectionsPerListener = 256;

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
// is sent. Two largest messages leave room for an honest reply while an
// earlier one is still in the socket; a peer that lets more pile up is
// dropped.
inline constexpr std::size_t kMaxUnsentBytes = 2 * kMaxMessageBytes;

// How long connecting may wait for room in a listener's queue of new
// connections. A listener takes new connections as fast as they come; one
// that cannot take another within this time is stuck, and the attempt fails
// rather than blocking its caller.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};

}  // namespace orvo::platform::xpc
