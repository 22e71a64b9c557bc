/*
 * Turns messages into bodies, bodies into packet fragments and back, and moves single packets over
 * a socket. Sending runs encode, then setSequence where the number comes late, then fragmentAt at
 * growing offsets, then sendPacket. Receiving runs receivePacket, then Assembler::add until it
 * reports a complete body, then decode with the descriptors that came along. Malformed input from
 * the peer is answered with an empty optional or a violation status, while a caller who asks to
 * send too much gets std::invalid_argument. The one state kept between packets is the Assembler's,
 * where a non-zero expected_ means that a message is under way.
 */
#include "orvo/platform/xpc/wire.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "orvo/platform/xpc/internal/access.hpp"

namespace orvo::platform::xpc::wire {

namespace {

constexpr std::uint8_t kMagic0 = 'O';
constexpr std::uint8_t kMagic1 = 'X';
constexpr std::uint8_t kVersion = 1;
// The flags use the two low bits of the fourth byte. The ready and confirmation packets have the
// high bit set there, so hasValidTag refuses them as fragments: 0x81 & ~3 leaves 0x80.
constexpr std::uint8_t kFirstFlag = 1;
constexpr std::uint8_t kLastFlag = 2;

// These values travel on the wire as the byte before each argument, so changing one breaks peers
// that use the old value. False, true and the null endpoint have no data after the tag.
enum Tag : std::uint8_t {
  kBytesTag = 1,
  kFalseTag = 2,
  kTrueTag = 3,
  kEndpointTag = 4,
  kNullEndpointTag = 5,
};

// Shifting makes the result independent of the host's byte order: 0x0102 in two bytes becomes 02
// 01. Bits beyond `size` bytes are dropped silently, so the caller has to bound the value first.
void putLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLittleEndian(const std::uint8_t* in, std::size_t size) {
  std::uint64_t value = 0;
  // Each byte is widened before the shift; left as an int, it could not be shifted by 32 bits or
  // more.
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

// Appends to a body owned by the caller, which must outlive the writer.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void integer(std::uint64_t value, std::size_t size) {
    // The old end is kept as an index, not a pointer, because the resize may move the buffer.
    const std::size_t at = out_.size();
    out_.resize(at + size);
    putLittleEndian(out_.data() + at, value, size);
  }
  void raw(BytesView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  Bytes& out_;
};

// Reads a body front to back; every read fails once the body is short, so
// that a length can never reach past the end.
class Reader {
 public:
  explicit Reader(BytesView in) : in_(in) {}
  std::optional<std::uint64_t> integer(std::size_t size) {
    // `at_` never passes the end, so the subtraction cannot wrap, whereas `at_ + size` could with
    // a huge size. A failed read leaves the position where it was.
    if (in_.size() - at_ < size) return std::nullopt;
    const std::uint64_t value = getLittleEndian(in_.data() + at_, size);
    at_ += size;
    return value;
  }
  // Gives a view into the body rather than a copy, so the result is valid no longer than the body
  // is.
  std::optional<BytesView> raw(std::size_t size) {
    if (in_.size() - at_ < size) return std::nullopt;
    BytesView bytes = in_.subspan(at_, size);
    at_ += size;
    return bytes;
  }
  bool atEnd() const { return at_ == in_.size(); }

 private:
  BytesView in_;
  std::size_t at_ = 0;
};

// The encoded size of one argument: its tag and, for bytes, length and data.
std::size_t encodedSize(const Value& value) {
  if (const Bytes* bytes = std::get_if<Bytes>(&value)) return 1 + 4 + bytes->size();
  return 1;
}

// Checks what can be told without encoding. The body's length and the number of endpoints are left
// to encode, which learns them as it goes.
void checkEncodable(const Message& message) {
  const bool invocation = message.type == MessageType::invocation;
  if (invocation && (message.selector.empty() || message.selector.size() > kMaxSelectorBytes)) {
    throw std::invalid_argument("selector empty or longer than kMaxSelectorBytes");
  }
  if (!invocation && !message.selector.empty()) {
    throw std::invalid_argument("a reply has no selector");
  }
  if (message.type == MessageType::failure && !message.arguments.empty()) {
    throw std::invalid_argument("a failure has no arguments");
  }
  if (message.arguments.size() > kMaxArguments) {
    throw std::invalid_argument("more than kMaxArguments arguments");
  }
}

std::size_t bodySize(const Message& message) {
  // Type, sequence number and argument count. An invocation of "echo:reply:" with the bytes "abc"
  // takes 10 + (2 + 11) + (1 + 4 + 3) = 31 bytes. This must stay in step with what encode writes,
  // since the length limit is checked against this sum.
  std::size_t size = 1 + 8 + 1;
  if (message.type == MessageType::invocation) size += 2 + message.selector.size();
  for (const Value& value : message.arguments) size += encodedSize(value);
  return size;
}

// An endpoint leaves just its tag in the body and is appended to `endpoints`. That order is the
// sole link between a tag and its descriptor, and decodeArgument takes descriptors in the same
// order.
void encodeArgument(Writer& writer, const Value& value, std::vector<Endpoint>& endpoints) {
  if (const Bytes* bytes = std::get_if<Bytes>(&value)) {
    writer.integer(kBytesTag, 1);
    writer.integer(bytes->size(), 4);
    writer.raw(*bytes);
  } else if (const bool* flag = std::get_if<bool>(&value)) {
    writer.integer(*flag ? kTrueTag : kFalseTag, 1);
  } else if (const auto& endpoint = std::get<std::optional<Endpoint>>(value)) {
    writer.integer(kEndpointTag, 1);
    endpoints.push_back(*endpoint);
  } else {
    writer.integer(kNullEndpointTag, 1);
  }
}

// Whether `fd` is the kind of socket an endpoint is made of.
bool isSeqpacketUnixSocket(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
    return false;
  // getsockopt writes the length it used back into `size`, so it is set again for the second call.
  size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

// Reads one argument. `nextDescriptor` counts the descriptors used so far, which lets decode see
// afterwards whether some were left over.
std::optional<Value> decodeArgument(Reader& reader, std::vector<os::UniqueFd>& descriptors,
                                    std::size_t& nextDescriptor) {
  const auto tag = reader.integer(1);
  if (!tag) return std::nullopt;
  switch (*tag) {
    case kBytesTag: {
      const auto length = reader.integer(4);
      if (!length) return std::nullopt;
      // The length comes from the peer and can be close to 4 GiB; raw refuses it when the body is
      // shorter, before memory for a copy is asked for.
      const auto data = reader.raw(*length);
      if (!data) return std::nullopt;
      return Value(Bytes(data->begin(), data->end()));
    }
    case kFalseTag:
      return Value(false);
    case kTrueTag:
      return Value(true);
    case kEndpointTag: {
      if (nextDescriptor >= descriptors.size()) return std::nullopt;
      os::UniqueFd& fd = descriptors[nextDescriptor++];
      // Checked before the descriptor is moved, so a refused one still belongs to the caller's
      // vector.
      if (!isSeqpacketUnixSocket(fd.get())) return std::nullopt;
      return Value(std::optional<Endpoint>(internal::Access::makeEndpoint(std::move(fd))));
    }
    case kNullEndpointTag:
      return Value(std::optional<Endpoint>());
    default:
      return std::nullopt;
  }
}

// The packet must have at least four bytes; hasValidTag establishes that before anything else
// reads the flags.
std::uint8_t flagsOf(BytesView packet) { return packet[3]; }

bool hasValidTag(BytesView packet) {
  return packet.size() >= kNextHeaderBytes && packet[0] == kMagic0 && packet[1] == kMagic1 &&
         packet[2] == kVersion && (flagsOf(packet) & ~(kFirstFlag | kLastFlag)) == 0;
}

}  // namespace

bool isReadyPacket(BytesView packet) {
  // The sizes are compared first because std::equal runs over the length of `packet`: a longer
  // packet would read past kReadyPacket, and a shorter one could match as a prefix.
  return packet.size() == kReadyPacket.size() &&
         std::equal(packet.begin(), packet.end(), kReadyPacket.begin());
}

std::array<std::uint8_t, kConfirmationBytes> confirmationPacket(Confirmation kind,
                                                                const Nonce& nonce) {
  std::array<std::uint8_t, kConfirmationBytes> packet{kMagic0, kMagic1, kVersion,
                                                      static_cast<std::uint8_t>(kind)};
  std::copy(nonce.begin(), nonce.end(), packet.begin() + 4);
  return packet;
}

std::optional<Nonce> confirmationNonce(BytesView packet, Confirmation kind) {
  // The exact length also guarantees that the copy below fills the nonce and does not overrun it.
  // Comparing the kind keeps a request from passing as a reply.
  if (packet.size() != kConfirmationBytes || packet[0] != kMagic0 || packet[1] != kMagic1 ||
      packet[2] != kVersion || packet[3] != static_cast<std::uint8_t>(kind)) {
    return std::nullopt;
  }
  Nonce nonce{};
  std::copy(packet.begin() + 4, packet.end(), nonce.begin());
  return nonce;
}

// Overwrites the eight bytes in place, so the body's length and the rest of its contents stay as
// encoded. The body must come from encode, which makes it at least 10 bytes long.
void setSequence(EncodedMessage& message, std::uint64_t sequence) {
  putLittleEndian(message.body.data() + kSequenceOffset, sequence, 8);
}

EncodedMessage encode(const Message& message) {
  checkEncodable(message);
  // Measured before anything is written, so an oversized message is refused without building it,
  // and the reserve covers the whole body.
  const std::size_t size = bodySize(message);
  if (size > kMaxMessageBytes) throw std::invalid_argument("message longer than kMaxMessageBytes");
  EncodedMessage encoded;
  encoded.body.reserve(size);
  Writer writer(encoded.body);
  writer.integer(static_cast<std::uint8_t>(message.type), 1);
  writer.integer(message.sequence, 8);
  if (message.type == MessageType::invocation) {
    writer.integer(message.selector.size(), 2);
    writer.raw(asBytes(message.selector));
  }
  writer.integer(message.arguments.size(), 1);
  for (const Value& value : message.arguments) encodeArgument(writer, value, encoded.endpoints);
  if (encoded.endpoints.size() > kMaxDescriptorsPerMessage) {
    throw std::invalid_argument("more than kMaxDescriptorsPerMessage endpoints");
  }
  return encoded;
}

std::optional<Message> decode(BytesView body, std::vector<os::UniqueFd>& descriptors) {
  Reader reader(body);
  Message message;
  const auto type = reader.integer(1);
  // The range is checked before the cast, so that `message.type` holds one of the three
  // enumerators.
  if (!type || *type < 1 || *type > 3) return std::nullopt;
  message.type = static_cast<MessageType>(*type);
  const auto sequence = reader.integer(8);
  if (!sequence) return std::nullopt;
  message.sequence = *sequence;
  if (message.type == MessageType::invocation) {
    const auto length = reader.integer(2);
    if (!length || *length == 0 || *length > kMaxSelectorBytes) return std::nullopt;
    const auto selector = reader.raw(*length);
    if (!selector) return std::nullopt;
    message.selector = std::string(asChars(*selector));
  }
  const auto count = reader.integer(1);
  if (!count || *count > kMaxArguments) return std::nullopt;
  if (message.type == MessageType::failure && *count != 0) return std::nullopt;
  std::size_t nextDescriptor = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto value = decodeArgument(reader, descriptors, nextDescriptor);
    if (!value) return std::nullopt;
    message.arguments.push_back(std::move(*value));
  }
  // Leftover bytes and unclaimed descriptors are both refused, so a body has to account for
  // exactly what was received.
  if (!reader.atEnd() || nextDescriptor != descriptors.size()) return std::nullopt;
  return message;
}

// Cuts the next slice without copying: the payload points into `body`, which must stay alive and
// unchanged until the fragment is sent. `offset` must not exceed the body's size, or the
// subtraction below wraps. The caller adds the payload's size to get the next offset. A three-byte
// body at offset 0 gives an 8-byte header, flags 1 | 2 = 3 and length bytes 03 00 00 00.
Fragment fragmentAt(BytesView body, std::size_t offset) {
  Fragment fragment;
  fragment.first = offset == 0;
  fragment.headerSize = fragment.first ? kFirstHeaderBytes : kNextHeaderBytes;
  const std::size_t room = kMaxFragmentBytes - fragment.headerSize;
  const std::size_t size = std::min(room, body.size() - offset);
  fragment.payload = body.subspan(offset, size);
  fragment.last = offset + size == body.size();
  fragment.header[0] = kMagic0;
  fragment.header[1] = kMagic1;
  fragment.header[2] = kVersion;
  fragment.header[3] = static_cast<std::uint8_t>((fragment.first ? kFirstFlag : 0) |
                                                 (fragment.last ? kLastFlag : 0));
  // The length starts right after the four bytes that both header forms share.
  if (fragment.first) putLittleEndian(fragment.header.data() + kNextHeaderBytes, body.size(), 4);
  return fragment;
}

Assembler::Status Assembler::add(BytesView packet, std::vector<os::UniqueFd> descriptors) {
  if (!hasValidTag(packet)) return Status::violation;
  // Descriptors are owned by this call, so those of a refused packet are closed when it returns.
  if ((flagsOf(packet) & kFirstFlag) != 0) return addFirst(packet, std::move(descriptors));
  if (!descriptors.empty()) return Status::violation;
  return addNext(packet, (flagsOf(packet) & kLastFlag) != 0);
}

Assembler::Status Assembler::addFirst(BytesView packet, std::vector<os::UniqueFd> descriptors) {
  if (inMessage() || packet.size() < kFirstHeaderBytes) return Status::violation;
  const std::size_t length = getLittleEndian(packet.data() + kNextHeaderBytes, 4);
  // Zero has to be refused because `expected_` uses it for "no message". The upper limit also
  // bounds the reserve below, which a peer could otherwise make as large as it liked.
  if (length == 0 || length > kMaxMessageBytes) return Status::violation;
  expected_ = length;
  // takeBody moves out of `body_`, which leaves its contents unspecified, so it is cleared before
  // reuse.
  body_.clear();
  body_.reserve(length);
  descriptors_ = std::move(descriptors);
  const BytesView payload = packet.subspan(kFirstHeaderBytes);
  const bool last = (flagsOf(packet) & kLastFlag) != 0;
  return addPayload(payload, packet.size(), last);
}

Assembler::Status Assembler::addNext(BytesView packet, bool last) {
  if (!inMessage()) return Status::violation;
  return addPayload(packet.subspan(kNextHeaderBytes), packet.size(), last);
}

// A last fragment must bring exactly the bytes still due. Any other must fill its packet and still
// leave something to come, as otherwise the body would be whole with no last flag. With 16 bytes
// due, a last payload of 15 or 17 is a violation.
Assembler::Status Assembler::addPayload(BytesView payload, std::size_t packetSize, bool last) {
  const std::size_t remaining = expected_ - body_.size();
  const bool fits = last ? payload.size() == remaining
                         : packetSize == kMaxFragmentBytes && payload.size() < remaining;
  if (!fits) return Status::violation;
  body_.insert(body_.end(), payload.begin(), payload.end());
  if (!last) return Status::incomplete;
  // Ends the message, so that a first fragment is accepted again. The body and descriptors stay
  // until they are taken or the next first fragment replaces them.
  expected_ = 0;
  return Status::complete;
}

Bytes Assembler::takeBody() { return std::move(body_); }

std::vector<os::UniqueFd> Assembler::takeDescriptors() { return std::move(descriptors_); }

ReceivedPacket receivePacket(int socket, std::span<std::uint8_t> buffer, bool wait) {
  // Room for the permitted descriptors, the credentials and a pidfd together. When the latter two
  // are absent, their space can hold extra descriptors, which is why the count is checked again
  // below and not left to MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage) +
                                CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const int flags = (wait ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC;
  ssize_t received = 0;
  do {
    received = ::recvmsg(socket, &header, flags);
  } while (received < 0 && errno == EINTR && !wait);

  ReceivedPacket packet;
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      packet.status = IoStatus::wouldBlock;
    else if (errno == ECONNRESET || errno == EPIPE)
      packet.status = IoStatus::closed;
    return packet;
  }
  bool unexpected = false;
  // All control messages are gone through before the packet is judged: descriptors already
  // installed in this process must get an owner, or a refused packet would leak them.
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(&header, message)) {
    const unsigned char* data = CMSG_DATA(message);
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
      // `cmsg_len` includes the header, so that is taken off first. With a 16-byte header and
      // 4-byte ints, a length of 28 means three descriptors.
      const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
        packet.descriptors.emplace_back(fd);
      }
    } else if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_CREDENTIALS &&
               message->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, data, sizeof credentials);
      packet.credentials = credentials;
    } else if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == kPidfdMessage &&
               message->cmsg_len == CMSG_LEN(sizeof(int))) {
      int pidfd = -1;
      std::memcpy(&pidfd, data, sizeof pidfd);
      packet.senderPidfd.reset(pidfd);
    } else {
      unexpected = true;
    }
  }
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || unexpected ||
      packet.descriptors.size() > kMaxDescriptorsPerMessage) {
    packet.descriptors.clear();
    packet.senderPidfd.reset();
    packet.status = IoStatus::violation;
    return packet;
  }
  // End of stream reads as zero bytes, and so does an empty packet, which is therefore treated as
  // a close too. No packet of the format is empty.
  if (received == 0) {
    packet.descriptors.clear();
    packet.status = IoStatus::closed;
    return packet;
  }
  packet.size = static_cast<std::size_t>(received);
  packet.status = IoStatus::done;
  return packet;
}

IoStatus sendPacket(int socket, std::span<const iovec> parts, std::span<const int> descriptors) {
  // Checked first because the control buffer below has room for exactly this many. The descriptors
  // remain the caller's and are not closed here.
  if (descriptors.size() > kMaxDescriptorsPerMessage) {
    throw std::invalid_argument("more than kMaxDescriptorsPerMessage descriptors");
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)];
  msghdr header{};
  // sendmsg does not write to the parts; the cast is needed because msghdr has no const form.
  header.msg_iov = const_cast<iovec*>(parts.data());
  header.msg_iovlen = parts.size();
  if (!descriptors.empty()) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(message), descriptors.data(), sizeof(int) * descriptors.size());
  }
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  // A SEQPACKET socket sends a packet whole or not at all, so there is no partial count to handle.
  if (sent >= 0) return IoStatus::done;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::wouldBlock;
  if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ECONNREFUSED) {
    return IoStatus::closed;
  }
  return IoStatus::failed;
}

}  // namespace orvo::platform::xpc::wire
