/*
 * Tests the wire format from single bodies up to real sockets. Bodies are encoded and decoded
 * directly, or cut by packetsOf and put back together by reassemble, which stand in for a sender
 * and a receiver without a socket. Refusals are mostly tested by taking valid bytes and changing
 * one thing, so that the intended rule is what fails. The last tests send packets over a socket
 * pair inside this process and look at status, descriptors and credentials.
 */
#include "orvo/platform/xpc/wire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "orvo/platform/xpc/internal/access.hpp"
#include "orvo/testing/descriptors.hpp"

namespace orvo::platform::xpc::wire {
namespace {

using internal::Access;
using orvo::testing::openDescriptorCount;

// The two connected ends, each closed with the pair, or earlier through reset.
struct SocketPair {
  os::UniqueFd a;
  os::UniqueFd b;
};

SocketPair seqpacketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {os::UniqueFd(fds[0]), os::UniqueFd(fds[1])};
}

// The other end closes as soon as this returns, so the endpoint's peer is gone. That is enough
// here, since decode looks at the socket's domain and type and not at its peer.
Endpoint someEndpoint() { return Access::makeEndpoint(std::move(seqpacketPair().a)); }

// Cuts an encoded body into its packets, as a sender would.
std::vector<Bytes> packetsOf(const Bytes& body) {
  std::vector<Bytes> packets;
  for (std::size_t offset = 0; offset < body.size();) {
    const Fragment fragment = fragmentAt(body, offset);
    Bytes packet(fragment.header.begin(), fragment.header.begin() + fragment.headerSize);
    packet.insert(packet.end(), fragment.payload.begin(), fragment.payload.end());
    packets.push_back(std::move(packet));
    // Advances by the payload and not by the packet, whose header is no part of the body. An empty
    // body would give no packets at all.
    offset += fragment.payload.size();
  }
  return packets;
}

// Feeds packets to an assembler; gives the body of the one message they
// make, or nothing when the framing is refused.
std::optional<Bytes> reassemble(const std::vector<Bytes>& packets) {
  Assembler assembler;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto status = assembler.add(packets[i], {});
    if (status == Assembler::Status::violation) return std::nullopt;
    if (status == Assembler::Status::complete) {
      // A message that completes before the last packet counts as refused, so leftover packets
      // cannot go unnoticed.
      return i + 1 == packets.size() ? std::optional(assembler.takeBody()) : std::nullopt;
    }
  }
  // The packets ran out with the message still open.
  return std::nullopt;
}

// The selector has 11 characters, a length that the byte offsets in the decoding tests rely on.
Message invocation(Values arguments) {
  return Message{MessageType::invocation, 7, "echo:reply:", std::move(arguments)};
}

TEST(WireEncode, RoundTripsEveryKindOfArgument) {
  const Endpoint endpoint = someEndpoint();
  const Message message =
      invocation({Value(toBytes("hello")), Value(Bytes{}), Value(true), Value(false),
                  Value(std::optional<Endpoint>(endpoint)), Value(std::optional<Endpoint>())});
  EncodedMessage encoded = encode(message);
  ASSERT_EQ(encoded.endpoints.size(), 1u);

  std::vector<os::UniqueFd> descriptors;
  // Plays the part of the kernel, which gives the receiver a descriptor of its own. decode takes
  // over the duplicate, while `encoded` still holds its endpoint.
  descriptors.emplace_back(::fcntl(Access::descriptor(encoded.endpoints[0]), F_DUPFD_CLOEXEC, 0));
  const auto decoded = decode(encoded.body, descriptors);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, MessageType::invocation);
  EXPECT_EQ(decoded->sequence, 7u);
  EXPECT_EQ(decoded->selector, "echo:reply:");
  ASSERT_EQ(decoded->arguments.size(), 6u);
  EXPECT_EQ(std::get<Bytes>(decoded->arguments[0]), toBytes("hello"));
  EXPECT_EQ(std::get<Bytes>(decoded->arguments[1]), Bytes{});
  EXPECT_TRUE(std::get<bool>(decoded->arguments[2]));
  EXPECT_FALSE(std::get<bool>(decoded->arguments[3]));
  const auto& passed = std::get<std::optional<Endpoint>>(decoded->arguments[4]);
  ASSERT_TRUE(passed);
  // The two descriptors have different numbers, so the comparison has to recognise the socket
  // behind them.
  EXPECT_EQ(*passed, endpoint);
  EXPECT_FALSE(std::get<std::optional<Endpoint>>(decoded->arguments[5]));
}

TEST(WireEncode, SequenceCanBeSetAfterEncoding) {
  EncodedMessage encoded = encode(Message{MessageType::reply, 0, "", {Value(true)}});
  // All eight bytes differ, so a swapped, lost or misplaced byte changes the number read back.
  setSequence(encoded, 0x0102030405060708u);
  std::vector<os::UniqueFd> none;
  const auto decoded = decode(encoded.body, none);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sequence, 0x0102030405060708u);
  EXPECT_EQ(decoded->type, MessageType::reply);
}

TEST(WireEncode, RefusesMessagesBeyondTheLimits) {
  const Endpoint endpoint = someEndpoint();
  Values tooManyEndpoints(kMaxDescriptorsPerMessage + 1, Value(std::optional<Endpoint>(endpoint)));
  // One case for each limit or rule of encode. The byte argument is as long as a whole body may
  // be, so the tag, length and other fields around it push the body over.
  const Message cases[] = {
      invocation(Values(kMaxArguments + 1, Value(true))),
      invocation({Value(Bytes(kMaxMessageBytes, 'x'))}),
      invocation(tooManyEndpoints),
      Message{MessageType::invocation, 1, std::string(kMaxSelectorBytes + 1, 's'), {}},
      Message{MessageType::invocation, 1, "", {}},
      Message{MessageType::reply, 1, "echo:reply:", {}},
      Message{MessageType::failure, 1, "", {Value(true)}},
  };
  for (const Message& message : cases) {
    EXPECT_THROW(encode(message), std::invalid_argument) << message.selector.size();
  }
}

TEST(WireEncode, AFailureCarriesOnlyItsSequence) {
  const Bytes body = encode(Message{MessageType::failure, 42, "", {}}).body;
  // Type, sequence number and an argument count of zero: 10 bytes.
  EXPECT_EQ(body.size(), 1u + 8 + 1);
  std::vector<os::UniqueFd> none;
  const auto decoded = decode(body, none);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, MessageType::failure);
  EXPECT_EQ(decoded->sequence, 42u);
  EXPECT_TRUE(decoded->arguments.empty());
  // A failure with arguments is malformed.
  Bytes withArgument = encode(Message{MessageType::reply, 42, "", {Value(true)}}).body;
  // encode refuses to build such a message, so a reply is altered instead. The two have the same
  // layout and differ in the type byte alone.
  withArgument[0] = static_cast<std::uint8_t>(MessageType::failure);
  EXPECT_FALSE(decode(withArgument, none));
}

TEST(WireDecode, RefusesMalformedBodies) {
  // A body of 31 bytes: type 1, sequence 8, selector length 2, selector 11, count 1, then the
  // argument's tag 1, length 4 and data 3.
  Bytes good = encode(invocation({Value(toBytes("abc"))})).body;
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes badType = good;
  badType[0] = 9;
  Bytes badTag = good;
  // The fields before the tag add up to 23, its index in the body. 6 is one past the highest tag
  // in use.
  badTag[1 + 8 + 2 + 11 + 1] = 6;  // the first argument's tag
  Bytes longLength = good;
  // The low byte of the length goes from 3 to 255 while three bytes of data follow, so the bounds
  // check in Reader::raw refuses it.
  longLength[1 + 8 + 2 + 11 + 1 + 1] = 0xff;  // bytes length beyond the body
  Bytes emptySelector = encode(Message{MessageType::reply, 1, "", {}}).body;
  // After type and sequence one byte is left, the argument count, and reading a two-byte selector
  // length from it fails.
  emptySelector[0] = 1;  // an invocation with the reply's layout: no selector length
  for (const Bytes& body : {truncated, trailing, badType, badTag, longLength, emptySelector}) {
    std::vector<os::UniqueFd> none;
    EXPECT_FALSE(decode(body, none));
  }
}

TEST(WireDecode, DescriptorsMustMatchTheEndpointArguments) {
  const Bytes withEndpoint =
      encode(invocation({Value(std::optional<Endpoint>(someEndpoint()))})).body;
  const Bytes withoutEndpoint = encode(invocation({Value(true)})).body;

  std::vector<os::UniqueFd> none;
  // The endpoint tag finds no descriptor to take.
  EXPECT_FALSE(decode(withEndpoint, none));

  std::vector<os::UniqueFd> extra;
  extra.push_back(std::move(seqpacketPair().a));
  // The arguments decode without trouble; the check after the last one finds a descriptor that
  // none of them claimed.
  EXPECT_FALSE(decode(withoutEndpoint, extra));

  std::vector<os::UniqueFd> notASocket;
  // Not a socket, so the query for its domain fails. The stream socket below passes that query and
  // is refused for its type.
  notASocket.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(decode(withEndpoint, notASocket));

  std::vector<os::UniqueFd> streamSocket;
  streamSocket.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(decode(withEndpoint, streamSocket));
}

TEST(WireHandshake, AConfirmationCarriesItsNonceAndNothingElseIsTakenForOne) {
  // The seven bytes not given are zero; the comparison covers all 16.
  const Nonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1};
  const auto request = confirmationPacket(Confirmation::request, nonce);
  const auto reply = confirmationPacket(Confirmation::reply, nonce);
  EXPECT_EQ(confirmationNonce(request, Confirmation::request), nonce);
  EXPECT_EQ(confirmationNonce(reply, Confirmation::reply), nonce);
  const Bytes longer = [&] {
    Bytes bytes(reply.begin(), reply.end());
    bytes.push_back(0);
    return bytes;
  }();
  // Differs from a good reply in the version byte alone, so that nothing else can be the cause of
  // the refusal.
  Bytes otherVersion(reply.begin(), reply.end());
  otherVersion[2] = 2;
  const struct {
    const char* what;
    Bytes packet;
  } refused[] = {
      {"a request where the reply is due", Bytes(request.begin(), request.end())},
      {"a short reply", Bytes(reply.begin(), reply.end() - 1)},
      {"a longer reply", longer},
      {"another version", otherVersion},
      {"the ready packet", Bytes(kReadyPacket.begin(), kReadyPacket.end())},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(confirmationNonce(c.packet, Confirmation::reply), std::nullopt) << c.what;
  }
  // The packets share their first three bytes with the ready packet, but are 20 bytes long against
  // its 4.
  EXPECT_FALSE(isReadyPacket(reply));
  EXPECT_FALSE(isReadyPacket(request));
}

TEST(WireFragments, EveryBodySizeRoundTrips) {
  // Sizes around the fragment boundaries, where an off-by-one would show.
  const std::size_t firstRoom = kMaxFragmentBytes - kFirstHeaderBytes;
  // A body of `firstRoom` bytes fits one packet exactly, and one byte more needs a second packet
  // with a payload of 1. In the same way `firstRoom + nextRoom` fills two packets, and the next
  // byte opens a third.
  const std::size_t nextRoom = kMaxFragmentBytes - kNextHeaderBytes;
  for (std::size_t size : {std::size_t{1}, firstRoom - 1, firstRoom, firstRoom + 1,
                           firstRoom + nextRoom, firstRoom + nextRoom + 1, kMaxMessageBytes}) {
    Bytes body(size);
    // Neighbouring bytes differ, so a byte lost, doubled or shifted at a boundary shows in the
    // comparison, which a constant fill would hide.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::vector<Bytes> packets = packetsOf(body);
    for (const Bytes& packet : packets) EXPECT_LE(packet.size(), kMaxFragmentBytes);
    // A refused framing gives an empty optional, which is unequal to the body and fails here too.
    EXPECT_EQ(reassemble(packets), body) << size;
  }
}

TEST(WireFragments, AssemblerRefusesBrokenFraming) {
  // With F for kMaxFragmentBytes, the first packet carries F - 8 bytes and the next two F - 4
  // each. Of 3F bytes that leaves 16, so a short fourth packet ends the message. The cases below
  // count on these positions: 0 is first, 1 and 2 are full, 3 is last.
  const Bytes body(3 * kMaxFragmentBytes, 'b');
  const std::vector<Bytes> packets = packetsOf(body);
  ASSERT_EQ(packets.size(), 4u);

  // Works on a copy, so that each case starts from the same valid packets.
  auto modified = [&](std::size_t index, auto change) {
    std::vector<Bytes> copy = packets;
    change(copy[index]);
    return copy;
  };
  auto without = [&](std::size_t index) {
    std::vector<Bytes> copy = packets;
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(index));
    return copy;
  };
  // The same bytes in all, but a middle fragment that does not fill its
  // packet: the total still adds up, and only the framing rule refuses it.
  auto shifted = [&] {
    std::vector<Bytes> copy = packets;
    // The last byte of packet 1 moves to the front of packet 3's payload, which grows from 16 to
    // 17 bytes. The assembler stops at packet 1 already, as it is neither full nor last.
    copy[3].insert(copy[3].begin() + kNextHeaderBytes, copy[1].back());
    copy[1].pop_back();
    return copy;
  };
  // One packet that is both first and last: an 8-byte header and three bytes of payload.
  const Bytes single = packetsOf(Bytes{1, 2, 3})[0];
  auto announcing = [&](std::uint32_t length) {
    Bytes packet = single;
    // Bytes 4 to 7 hold the announced length, low byte first. The payload stays at three bytes,
    // since a length of zero or beyond the limit is refused before the payload is looked at.
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return std::vector<Bytes>{packet};
  };

  const std::vector<std::vector<Bytes>> broken = {
      modified(0, [](Bytes& p) { p[0] = 'Q'; }),      // magic
      modified(0, [](Bytes& p) { p[2] = 2; }),        // version
      modified(0, [](Bytes& p) { p[3] |= 4; }),       // unknown flag
      modified(1, [](Bytes& p) { p[3] |= 1; }),       // a second first fragment
      modified(1, [](Bytes& p) { p.pop_back(); }),    // a short middle fragment
      shifted(),                                      // short middle, long last
      modified(3, [](Bytes& p) { p.push_back(0); }),  // a last fragment too long
      modified(3, [](Bytes& p) { p[3] &= static_cast<std::uint8_t>(~2); }),  // never ends
      without(0),                                                            // continuation first
      without(2),                                                            // a fragment missing
      {Bytes{'O', 'X'}},                 // shorter than a header
      announcing(0),                     // empty message
      announcing(kMaxMessageBytes + 1),  // beyond the limit
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    // The index is printed because the cases have no names; it counts from 0 in the order above.
    EXPECT_FALSE(reassemble(broken[i])) << "case " << i;
  }
}

TEST(WireFragments, DescriptorsOnlyWithTheFirstFragment) {
  // Makes three packets, so packet 1 is a full middle fragment that would be accepted on its own.
  // The descriptor is the one thing wrong with it.
  const std::vector<Bytes> packets = packetsOf(Bytes(2 * kMaxFragmentBytes, 'd'));
  Assembler assembler;
  ASSERT_EQ(assembler.add(packets[0], {}), Assembler::Status::incomplete);
  std::vector<os::UniqueFd> late;
  late.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(assembler.add(packets[1], std::move(late)), Assembler::Status::violation);
}

TEST(WirePackets, PacketTooLargeForTheBufferIsAViolation) {
  SocketPair pair = seqpacketPair();
  const Bytes packet(100, 'x');
  const iovec part{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  ASSERT_EQ(sendPacket(pair.a.get(), std::span(&part, 1), {}), IoStatus::done);
  // Half the size of the packet. The kernel discards the rest and sets MSG_TRUNC, which
  // receivePacket turns into the violation.
  std::array<std::uint8_t, 50> buffer{};
  EXPECT_EQ(receivePacket(pair.b.get(), buffer).status, IoStatus::violation);
}

TEST(WirePackets, TooManyDescriptorsAreAllClosed) {
  SocketPair pair = seqpacketPair();
  // Counted once the pair is open and before the descriptors to send are, so the number at the end
  // must be the same.
  const std::size_t before = openDescriptorCount();
  {
    // The sender's own copies close with this block. Whatever is still open after the receive
    // would then be a copy that the receiver failed to close.
    std::vector<os::UniqueFd> owned;
    std::vector<int> raw;
    for (std::size_t i = 0; i < kMaxDescriptorsPerMessage + 1; ++i) {
      owned.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      raw.push_back(owned.back().get());
    }
    // One byte of data, because receivePacket takes a read of zero bytes for a close.
    const std::uint8_t byte = 1;
    const iovec part{const_cast<std::uint8_t*>(&byte), 1};
    // Sent by hand: sendPacket itself refuses to send more than the limit.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxDescriptorsPerMessage + 1))]{};
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(&part);
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * raw.size());
    std::memcpy(CMSG_DATA(rights), raw.data(), sizeof(int) * raw.size());
    ASSERT_EQ(::sendmsg(pair.a.get(), &header, 0), 1);
  }
  std::array<std::uint8_t, 16> buffer{};
  const ReceivedPacket received = receivePacket(pair.b.get(), buffer);
  EXPECT_EQ(received.status, IoStatus::violation);
  EXPECT_TRUE(received.descriptors.empty());
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(WirePackets, DescriptorsAndCredentialsArrive) {
  SocketPair pair = seqpacketPair();
  const int on = 1;
  // Switched on at the receiving end before the send. sendPacket attaches no credentials itself;
  // the kernel supplies them.
  ASSERT_EQ(::setsockopt(pair.b.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  os::UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int descriptors[] = {passed.get()};
  const std::uint8_t byte = 1;
  const iovec part{const_cast<std::uint8_t*>(&byte), 1};
  ASSERT_EQ(sendPacket(pair.a.get(), std::span(&part, 1), descriptors), IoStatus::done);
  std::array<std::uint8_t, 16> buffer{};
  const ReceivedPacket received = receivePacket(pair.b.get(), buffer);
  ASSERT_EQ(received.status, IoStatus::done);
  EXPECT_EQ(received.size, 1u);
  ASSERT_EQ(received.descriptors.size(), 1u);
  // Close-on-exec belongs to a descriptor and does not travel with it, so the flag on `passed`
  // proves nothing here. It is set on arrival by MSG_CMSG_CLOEXEC.
  EXPECT_NE(::fcntl(received.descriptors[0].get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(received.credentials);
  // Both ends belong to this process, so the sender's pid is our own.
  EXPECT_EQ(received.credentials->pid, ::getpid());
}

TEST(WirePackets, PeerClosingIsReportedAsClosed) {
  SocketPair pair = seqpacketPair();
  // Nothing was sent before the close, so the receive sees the end of the stream at once.
  pair.a.reset();
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(receivePacket(pair.b.get(), buffer).status, IoStatus::closed);
  const std::uint8_t byte = 1;
  const iovec part{const_cast<std::uint8_t*>(&byte), 1};
  // Sending to a closed peer would normally raise SIGPIPE and end the test program; MSG_NOSIGNAL
  // in sendPacket turns that into an error code, reported as closed.
  EXPECT_EQ(sendPacket(pair.b.get(), std::span(&part, 1), {}), IoStatus::closed);
}

}  // namespace
}  // namespace orvo::platform::xpc::wire
