// The XPC layer's wire format: how one message becomes packets and back.
//
// A connection is an AF_UNIX SOCK_SEQPACKET socket, so the kernel keeps the
// boundaries of every packet. A message is encoded into a body, and the body
// is cut into fragments of at most kMaxFragmentBytes, one packet each:
//
//   fragment  = "OX" version:u8 flags:u8 [ length:u32 ] payload
//   flags     = first:1 last:2          (the length is in the first only,
//                                        and is the whole body's)
//   body      = type:u8 sequence:u64 [ selector-length:u16 selector ]
//               argument-count:u8 argument*
//   type      = 1 (invocation) | 2 (reply) | 3 (failure: no arguments)
//   argument  = 1 length:u32 bytes | 2 (false) | 3 (true)
//             | 4 (endpoint: the next passed descriptor) | 5 (null endpoint)
//
// Integers are little-endian. The selector is present in invocations only.
// Every fragment but the last fills kMaxFragmentBytes exactly, and all the
// descriptors of a message travel with its first fragment, one per endpoint
// argument in order. Anything else is a protocol violation: the reader stops
// at the first one and the connection is dropped, without any attempt to
// find the next message.
//
// Before any message, the accepting side sends the ready packet
// "OX" version 0x81, once it has checked the peer; the connecting side sends
// nothing until it has it. A peer is checked by its pid, and a pid outlives
// an exec: a process could queue messages and then exec a trusted program
// before the check looks at it. Since an honest peer waits, anything queued
// before the check proves such a race, and the peer is turned away.
//
// The ready packet proves nothing about who reads the socket: a process can
// send it and then exec a trusted program, while a copy of the socket kept
// elsewhere reads and answers. So the connecting side, once it has checked
// the process that sent the ready packet, confirms that this process serves
// the socket before anything else travels either way:
//
//   confirmation request = "OX" version 0x82 nonce     (connecting side)
//   confirmation         = "OX" version 0x83 nonce     (accepting side)
//
// with a fresh random nonce of kNonceBytes. The confirmation must carry the
// nonce and come from the checked process. On either side, anything else
// where the confirmation request or the confirmation is due ends the
// connection, as does any packet, before or after, that does not come from
// the process that was checked.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::platform::xpc::wire {

// A failure stands in for a reply that could not be sent, the only case
// being a reply larger than kMaxMessageBytes. It carries the invocation's
// sequence number and no arguments, and is the last message its sender
// sends on the connection.
enum class MessageType : std::uint8_t { invocation = 1, reply = 2, failure = 3 };

struct Message {
  MessageType type = MessageType::invocation;
  std::uint64_t sequence = 0;
  std::string selector;  // empty in a reply
  Values arguments;
};

// A message ready for the socket: its body and the endpoints whose
// descriptors go with the first fragment (kept here so that they stay open
// until the message is sent).
struct EncodedMessage {
  Bytes body;
  std::vector<Endpoint> endpoints;
};

// Where the sequence number sits in a body, so that a sender can number a
// message after it was encoded.
inline constexpr std::size_t kSequenceOffset = 1;
void setSequence(EncodedMessage& message, std::uint64_t sequence);

// The encoding of `message`. Throws std::invalid_argument when it has more
// than kMaxArguments arguments, more than kMaxDescriptorsPerMessage
// endpoints, a selector longer than kMaxSelectorBytes (or one that is empty,
// or present in a reply), or a body longer than kMaxMessageBytes.
EncodedMessage encode(const Message& message);

// The message in `body`, its endpoint arguments taken in order from
// `descriptors`, or nothing when the body breaks the format, the number of
// descriptors is not the number of endpoint arguments, or a descriptor is not
// an AF_UNIX SOCK_SEQPACKET socket. Descriptors not made into endpoints stay
// in `descriptors`, to be closed with it.
std::optional<Message> decode(BytesView body, std::vector<os::UniqueFd>& descriptors);

// The packet that tells a connecting peer it may confirm (see above).
inline constexpr std::array<std::uint8_t, 4> kReadyPacket{'O', 'X', 1, 0x81};
bool isReadyPacket(BytesView packet);

// The confirmation round trip (see above). A nonce of 16 random bytes cannot
// be guessed by a process that does not read the request.
inline constexpr std::size_t kNonceBytes = 16;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
enum class Confirmation : std::uint8_t { request = 0x82, reply = 0x83 };
inline constexpr std::size_t kConfirmationBytes = 4 + kNonceBytes;
std::array<std::uint8_t, kConfirmationBytes> confirmationPacket(Confirmation kind,
                                                                const Nonce& nonce);
// The nonce of `packet` when it is a confirmation packet of `kind`.
std::optional<Nonce> confirmationNonce(BytesView packet, Confirmation kind);

inline constexpr std::size_t kFirstHeaderBytes = 8;
inline constexpr std::size_t kNextHeaderBytes = 4;

// One fragment of a body: its header and the slice of the body it carries.
struct Fragment {
  std::array<std::uint8_t, kFirstHeaderBytes> header{};
  std::size_t headerSize = 0;
  BytesView payload;
  bool first = false;
  bool last = false;
};

// The fragment that starts at `offset` of `body` (0 for the first).
Fragment fragmentAt(BytesView body, std::size_t offset);

// Puts packets back together into message bodies, checking the framing.
class Assembler {
 public:
  enum class Status { incomplete, complete, violation };

  // Takes one packet and the descriptors that came with it. After
  // `complete`, takeBody() and takeDescriptors() give the message; after
  // `violation` the assembler must not be used again.
  Status add(BytesView packet, std::vector<os::UniqueFd> descriptors);

  // Whether a message has begun and not yet ended.
  bool inMessage() const { return expected_ != 0; }

  Bytes takeBody();
  std::vector<os::UniqueFd> takeDescriptors();

 private:
  Status addFirst(BytesView packet, std::vector<os::UniqueFd> descriptors);
  Status addNext(BytesView packet, bool last);
  Status addPayload(BytesView payload, std::size_t packetSize, bool last);

  std::size_t expected_ = 0;  // the body length the first fragment announced
  Bytes body_;
  std::vector<os::UniqueFd> descriptors_;
};

// What became of one packet sent or received.
enum class IoStatus {
  done,        // the packet went out or came in
  wouldBlock,  // nothing now; wait for the socket
  closed,      // the peer has gone
  violation,   // what came in breaks the protocol
  failed,      // the system call failed otherwise
};

struct ReceivedPacket {
  IoStatus status = IoStatus::failed;
  std::size_t size = 0;
  std::vector<os::UniqueFd> descriptors;
  std::optional<ucred> credentials;  // present when the socket passes them
  os::UniqueFd senderPidfd;          // present when the socket passes pidfds
};

// Linux 6.5 added SO_PASSPIDFD and SCM_PIDFD; the C library's headers may
// predate them. The values are those of the generic socket options.
inline constexpr int kPassPidfdOption = 76;  // SO_PASSPIDFD
inline constexpr int kPidfdMessage = 0x04;   // SCM_PIDFD

// Receives one packet into `buffer` without waiting, with MSG_CMSG_CLOEXEC.
// A packet larger than `buffer`, more than kMaxDescriptorsPerMessage
// descriptors, or any control message other than descriptors, credentials
// and the sender's pidfd is a violation; every descriptor that arrived with
// such a packet is closed. When `wait`, a blocking socket is waited on for
// as long as its SO_RCVTIMEO allows; the time passing, or a signal, gives
// wouldBlock.
ReceivedPacket receivePacket(int socket, std::span<std::uint8_t> buffer, bool wait = false);

// Sends one packet made of `parts`, with `descriptors` attached, without
// waiting and without SIGPIPE.
IoStatus sendPacket(int socket, std::span<const iovec> parts, std::span<const int> descriptors);

}  // namespace orvo::platform::xpc::wire
