// The XPC wire: packets from a peer, through receivePacket, the Assembler
// and decode.
//
// The input describes a sequence of packets, each with some descriptors of
// various kinds (sockets an endpoint may be made of, and others), which a
// peer sends through a real SOCK_SEQPACKET pair; this side receives them as
// a connection does, until one is refused. For any sequence: nothing is read
// out of bounds (the sanitizers watch), every message is either decoded or
// refused, a decoded message encodes back to the very body it came from with
// one endpoint per descriptor, a packet read as one of the handshake gives
// back the very packet it was read from, and once everything is dropped,
// every descriptor that arrived is closed again. The input read as a bare body is
// decoded too.
//
// A packet in the input: a control byte (the number of descriptors in its
// low three bits), a byte of descriptor kinds (two bits each), a 16-bit
// length, a fill byte, then up to `length` bytes, padded with the fill byte,
// so that a full fragment costs a few bytes of input. The first byte of the
// input chooses whether the receiving socket asks for credentials.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/limits.hpp"
#include "orvo/platform/xpc/wire.hpp"
#include "orvo/testing/descriptors.hpp"

namespace {

namespace xpc = orvo::platform::xpc;
namespace wire = orvo::platform::xpc::wire;
using orvo::platform::os::UniqueFd;

// A peer sends at most this many packets per input, which is plenty to
// chain messages of several fragments.
constexpr std::size_t kMaxPackets = 64;
// More than the wire allows, to see the excess refused.
constexpr std::size_t kMaxSentDescriptors = 7;

struct Packet {
  std::string bytes;
  std::vector<std::uint8_t> descriptorKinds;
};

Packet readPacket(orvo::fuzz::InputReader& input) {
  Packet packet;
  const std::uint8_t control = input.byte();
  const std::uint8_t kinds = input.byte();
  for (std::size_t i = 0; i < (control & 7u) && i < kMaxSentDescriptors; ++i) {
    packet.descriptorKinds.push_back(static_cast<std::uint8_t>((kinds >> (2 * (i % 4))) & 3u));
  }
  const std::size_t low = input.byte();
  const std::size_t length = low | (std::size_t{input.byte()} << 8);
  const char fill = static_cast<char>(input.byte());
  packet.bytes = input.take(length);
  packet.bytes.resize(length, fill);
  return packet;
}

// A fresh descriptor of the given kind: a SOCK_SEQPACKET socket (what an
// endpoint is), a stream socket, a pipe or /dev/null. Nothing when the
// system refuses one.
std::optional<UniqueFd> descriptorOfKind(std::uint8_t kind) {
  int ends[2];
  switch (kind) {
    case 0:
    case 1:
      if (::socketpair(AF_UNIX, (kind == 0 ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0,
                       ends) != 0) {
        return std::nullopt;
      }
      ::close(ends[1]);
      return UniqueFd(ends[0]);
    case 2:
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
      ::close(ends[1]);
      return UniqueFd(ends[0]);
    default: {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      return UniqueFd(fd);
    }
  }
}

// Sends the packet with its descriptors attached, as a peer would (with
// sendmsg directly, so that more descriptors than the wire allows can go).
bool send(int socket, const Packet& packet) {
  std::vector<UniqueFd> owned;
  std::vector<int> numbers;
  for (const std::uint8_t kind : packet.descriptorKinds) {
    std::optional<UniqueFd> fd = descriptorOfKind(kind);
    if (!fd) return false;
    numbers.push_back(fd->get());
    owned.push_back(std::move(*fd));
  }
  iovec part{const_cast<char*>(packet.bytes.data()), packet.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSentDescriptors)];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (!numbers.empty()) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * numbers.size());
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    if (message == nullptr) return false;
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int) * numbers.size());
    std::memcpy(CMSG_DATA(message), numbers.data(), sizeof(int) * numbers.size());
  }
  return ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

void checkDecoded(const orvo::Bytes& body, const wire::Message& message,
                  std::size_t descriptorCount) {
  const wire::EncodedMessage encoded = wire::encode(message);
  ORVO_FUZZ_CHECK(encoded.body == body);
  ORVO_FUZZ_CHECK(encoded.endpoints.size() == descriptorCount);
}

void checkBareBody(orvo::BytesView input) {
  std::vector<UniqueFd> none;
  if (const std::optional<wire::Message> message = wire::decode(input, none)) {
    checkDecoded(orvo::Bytes(input.begin(), input.end()), *message, 0);
  }
}

// A packet of the handshake is exactly what it was read as.
void checkHandshake(orvo::BytesView packet) {
  for (const wire::Confirmation kind : {wire::Confirmation::request, wire::Confirmation::reply}) {
    if (const std::optional<wire::Nonce> nonce = wire::confirmationNonce(packet, kind)) {
      const auto again = wire::confirmationPacket(kind, *nonce);
      ORVO_FUZZ_CHECK(std::equal(again.begin(), again.end(), packet.begin(), packet.end()));
      ORVO_FUZZ_CHECK(!wire::isReadyPacket(packet));
    }
  }
}

// Receives what the peer sent, as a connection does, until the peer is
// refused or has sent everything.
void receiveAll(int peer, int socket, orvo::fuzz::InputReader& input) {
  std::vector<std::uint8_t> buffer(xpc::kMaxFragmentBytes);
  wire::Assembler assembler;
  for (std::size_t sent = 0; sent < kMaxPackets && !input.empty(); ++sent) {
    if (!send(peer, readPacket(input))) return;
    wire::ReceivedPacket packet = wire::receivePacket(socket, buffer);
    if (packet.status != wire::IoStatus::done) return;
    ORVO_FUZZ_CHECK(packet.size <= buffer.size());
    ORVO_FUZZ_CHECK(packet.descriptors.size() <= xpc::kMaxDescriptorsPerMessage);
    checkHandshake(orvo::BytesView(buffer.data(), packet.size));
    const wire::Assembler::Status status =
        assembler.add(orvo::BytesView(buffer.data(), packet.size), std::move(packet.descriptors));
    if (status == wire::Assembler::Status::violation) return;
    if (status == wire::Assembler::Status::incomplete) continue;
    const orvo::Bytes body = assembler.takeBody();
    std::vector<UniqueFd> descriptors = assembler.takeDescriptors();
    const std::size_t count = descriptors.size();
    const std::optional<wire::Message> message = wire::decode(body, descriptors);
    if (!message) return;
    checkDecoded(body, *message, count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkBareBody(orvo::BytesView(data, size));

  const std::size_t before = orvo::testing::openDescriptorCount();
  {
    orvo::fuzz::InputReader input(data, size);
    const bool credentials = (input.byte() & 1) != 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    const UniqueFd peer(ends[0]);
    const UniqueFd socket(ends[1]);
    const int on = credentials ? 1 : 0;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    receiveAll(peer.get(), socket.get(), input);
  }
  // The pair is closed, and with it whatever still waited in it; every
  // descriptor that arrived is closed too, kept in a message or refused.
  ORVO_FUZZ_CHECK(orvo::testing::openDescriptorCount() == before);
  return 0;
}
