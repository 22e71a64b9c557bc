// orvo_broker_test_peer: a scriptable peer of the broker for the broker's
// process-level tests, signed by them as the app, as the helper or as
// someone else.
//
//   orvo_broker_test_peer TEAM APP_BUNDLE_ID
//
// It reads one command a line on standard input and answers each with one
// line on standard output:
//
//   listen NAME            an anonymous listener whose agent service answers
//                          every request with the bytes NAME        -> ok
//   publisher C            a connection C to the publish service     -> ok
//   publish C NAME         publish listener NAME's endpoint over C   -> reply YES | reply NO
//   looker C               a connection C to the lookup service      -> ok
//   lookup C               look up over C -> endpoint NAME | endpoint unreachable | nil
//   publish-on-lookup C    send a publish over the lookup connection C
//   end C                  invalidate connection C                   -> ok
//   hold N                 N lookup connections, each served one lookup
//                          and then kept idle                        -> held N
//   flood N                N threads that each, over and over, touch this
//                          program's file and look up on a new
//                          connection                                -> flooding
//   attempts               lookups the flood has made and how many
//                          were answered          -> attempts TOTAL answered K
//   unread                 a raw lookup connection that sends lookups and
//                          reads none of the replies, until the broker
//                          drops it (or 200,000 are sent)  -> dropped after N
//                                                           | not dropped
//   impersonate SERVICE    serve the broker's name SERVICE to anyone of the
//                          user, answering nothing                   -> ok
//   report                 what the impostor received -> received N (invocations)
//
// A call whose connection ends first answers "failed ended"; one that gets
// no answer within five seconds "failed timeout"; one whose service is not
// served by the broker (or the endpoint by the app) of the team "failed
// untrusted". An unknown command
// answers "error" followed by the line.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvo/broker/broker.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/platform/os/runtime_dir.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/wire.hpp"
#include "orvo/agentservice/agent_xpc.hpp"

namespace {

namespace xpc = orvo::platform::xpc;
namespace wire = orvo::platform::xpc::wire;
using namespace std::chrono_literals;
constexpr auto kTimeout = 5s;

class NamedAgent final : public orvo::OrvoAgentXPC {
 public:
  explicit NamedAgent(std::string name) : name_(std::move(name)) {}
  void perform(orvo::Bytes, std::function<void(orvo::Bytes)> reply) override {
    reply(orvo::toBytes(name_));
  }

 private:
  std::string name_;
};

class NamedDelegate final : public xpc::ListenerDelegate {
 public:
  explicit NamedDelegate(std::string name) : name_(std::move(name)) {}
  bool shouldAcceptNewConnection(xpc::Listener&,
                                 const std::shared_ptr<xpc::Connection>& connection) override {
    connection->setExportedInterface(orvo::OrvoAgentXPC::interface());
    connection->setExportedObject(std::make_shared<NamedAgent>(name_));
    connection->resume();
    return true;
  }

 private:
  std::string name_;
};

// What an impostor on a broker's name gets: it counts every invocation and
// answers none.
class Impostor final : public xpc::ListenerDelegate,
                       public xpc::ExportedObject,
                       public std::enable_shared_from_this<Impostor> {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&,
                                 const std::shared_ptr<xpc::Connection>& connection) override {
    std::vector<xpc::Method> methods = orvo::BrokerLookupXPC::interface().methods();
    for (const auto& method : orvo::BrokerPublishXPC::interface().methods())
      methods.push_back(method);
    connection->setExportedInterface(xpc::Interface(std::move(methods)));
    connection->setExportedObject(shared_from_this());
    connection->resume();
    return true;
  }
  void invoke(std::string_view, xpc::Values, xpc::Reply) override { ++received; }
  std::atomic<int> received{0};
};

struct NamedListener {
  std::shared_ptr<NamedDelegate> delegate;
  std::shared_ptr<xpc::Listener> listener;
};

std::string failed(orvo::CallFailure failure) {
  switch (failure) {
    case orvo::CallFailure::timedOut:
      return "failed timeout";
    case orvo::CallFailure::untrustedService:
      return "failed untrusted";
    case orvo::CallFailure::notListening:
      return "failed not-listening";
    case orvo::CallFailure::connectionEnded:
      break;
  }
  return "failed ended";
}

class Peer {
 public:
  explicit Peer(orvo::OrvoIdentity identity) : identity_(std::move(identity)) {}

  std::string run(const std::string& line) {
    std::istringstream words(line);
    std::string command, first, second;
    words >> command >> first >> second;
    if (command == "listen") return listen(first);
    if (command == "publisher") return makePublisher(first);
    if (command == "publish") return publish(first, second);
    if (command == "looker") return makeLooker(first);
    if (command == "lookup") return lookup(first);
    if (command == "publish-on-lookup") return publishOnLookup(first);
    if (command == "end") return end(first);
    if (command == "hold") return hold(std::stoi(first));
    if (command == "flood") return flood(std::stoi(first));
    if (command == "attempts") {
      return "attempts " + std::to_string(floodAttempts_->load()) + " answered " +
             std::to_string(floodAnswers_->load());
    }
    if (command == "unread") return unread();
    if (command == "impersonate") return impersonate(first);
    if (command == "report") return "received " + std::to_string(impostor_->received.load());
    return "error " + line;
  }

 private:
  std::string listen(const std::string& name) {
    NamedListener named{std::make_shared<NamedDelegate>(name), xpc::Listener::anonymous()};
    named.listener->setDelegate(named.delegate);
    named.listener->resume();
    listeners_.insert_or_assign(name, std::move(named));
    return "ok";
  }

  std::string makePublisher(const std::string& connection) {
    publishers_.insert_or_assign(connection,
                                 std::make_unique<orvo::BrokerPublishClient>(identity_));
    return "ok";
  }

  std::string publish(const std::string& connection, const std::string& name) {
    auto publisher = publishers_.find(connection);
    auto listener = listeners_.find(name);
    if (publisher == publishers_.end() || listener == listeners_.end()) return "error unknown";
    auto stored = publisher->second->publish(listener->second.listener->endpoint(), kTimeout);
    if (auto* failure = std::get_if<orvo::CallFailure>(&stored)) return failed(*failure);
    return std::get<bool>(stored) ? "reply YES" : "reply NO";
  }

  std::string makeLooker(const std::string& connection) {
    lookers_.insert_or_assign(connection, std::make_unique<orvo::BrokerLookupClient>(identity_));
    return "ok";
  }

  std::string lookup(const std::string& connection) {
    auto looker = lookers_.find(connection);
    if (looker == lookers_.end()) return "error unknown";
    auto found = looker->second->lookup(kTimeout);
    if (auto* failure = std::get_if<orvo::CallFailure>(&found)) return failed(*failure);
    auto& endpoint = std::get<std::optional<xpc::Endpoint>>(found);
    if (!endpoint) return "nil";
    auto name = orvo::performAgentRequest(*endpoint, identity_.requirement(identity_.appBundleID),
                                          orvo::toBytes("{}"), kTimeout);
    if (!std::holds_alternative<orvo::Bytes>(name)) return "endpoint unreachable";
    return "endpoint " + orvo::toString(std::get<orvo::Bytes>(name));
  }

  // The lookup service offers no publish: the broker drops the connection.
  std::string publishOnLookup(const std::string& connection) {
    if (listeners_.empty()) return "error no listener";
    auto raw = xpc::Connection::machService(identity_.lookupService());
    raw->setRemoteObjectInterface(orvo::BrokerPublishXPC::interface());
    raw->resume();
    auto& first = listeners_.begin()->second;
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto answer = outcome->get_future();
    auto settled = std::make_shared<std::once_flag>();
    auto settle = [outcome, settled](std::string text) {
      std::call_once(*settled, [&] { outcome->set_value(std::move(text)); });
    };
    orvo::BrokerPublishProxy(raw->remoteObjectProxy([settle] {
      settle("failed ended");
    })).publish(first.listener->endpoint(), [settle](bool stored) {
      settle(stored ? "reply YES" : "reply NO");
    });
    rawConnections_[connection] = raw;
    if (answer.wait_for(kTimeout) != std::future_status::ready) return "failed timeout";
    return answer.get();
  }

  std::string impersonate(const std::string& service) {
    impostorListener_ = xpc::Listener::machService(service);
    impostorListener_->setDelegate(impostor_);
    impostorListener_->resume();
    return "ok";
  }

  std::string end(const std::string& connection) {
    if (auto publisher = publishers_.find(connection); publisher != publishers_.end()) {
      publisher->second->invalidate();
      publishers_.erase(publisher);
    } else if (auto looker = lookers_.find(connection); looker != lookers_.end()) {
      lookers_.erase(looker);
    } else {
      return "error unknown";
    }
    return "ok";
  }

  std::string hold(int count) {
    int held = 0;
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<orvo::BrokerLookupClient>(identity_);
      if (!std::holds_alternative<orvo::CallFailure>(client->lookup(kTimeout))) ++held;
      held_.push_back(std::move(client));
    }
    return "held " + std::to_string(held);
  }

  // Each touch moves the file's ctime on, so that no verdict on it is ever
  // found in a cache.
  std::string flood(int threads) {
    for (int i = 0; i < threads; ++i) {
      std::thread([identity = identity_, attempts = floodAttempts_, answers = floodAnswers_] {
        for (;;) {
          ::utimensat(AT_FDCWD, "/proc/self/exe", nullptr, 0);
          orvo::BrokerLookupClient client(identity);
          ++*attempts;
          if (!std::holds_alternative<orvo::CallFailure>(client.lookup(kTimeout))) ++*answers;
        }
      }).detach();
    }
    return "flooding";
  }

  // Speaks the wire format itself, so that nothing reads what the broker
  // sends back.
  std::string unread() {
    orvo::platform::os::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = orvo::platform::os::servicePath(identity_.lookupService()).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return "error connect";
    pollfd ready{socket.get(), POLLIN, 0};
    std::uint8_t packet[16];
    if (::poll(&ready, 1, 5000) != 1 || ::recv(socket.get(), packet, sizeof packet, 0) !=
                                            static_cast<ssize_t>(wire::kReadyPacket.size())) {
      return "error not admitted";
    }
    const orvo::Bytes lookup = lookupPacket();
    constexpr int kMost = 200000;
    for (int sent = 0; sent < kMost; ++sent) {
      if (::send(socket.get(), lookup.data(), lookup.size(), MSG_NOSIGNAL) < 0) {
        return "dropped after " + std::to_string(sent);
      }
    }
    return "not dropped";
  }

  static orvo::Bytes lookupPacket() {
    const wire::EncodedMessage message = wire::encode(wire::Message{
        wire::MessageType::invocation, 1, std::string(orvo::BrokerLookupXPC::lookupSelector), {}});
    const wire::Fragment fragment = wire::fragmentAt(message.body, 0);
    orvo::Bytes packet(fragment.header.begin(), fragment.header.begin() + fragment.headerSize);
    packet.insert(packet.end(), fragment.payload.begin(), fragment.payload.end());
    return packet;
  }

  orvo::OrvoIdentity identity_;
  std::vector<std::unique_ptr<orvo::BrokerLookupClient>> held_;
  std::shared_ptr<std::atomic<int>> floodAttempts_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> floodAnswers_ = std::make_shared<std::atomic<int>>(0);
  std::map<std::string, NamedListener> listeners_;
  std::map<std::string, std::unique_ptr<orvo::BrokerPublishClient>> publishers_;
  std::map<std::string, std::unique_ptr<orvo::BrokerLookupClient>> lookers_;
  std::map<std::string, std::shared_ptr<xpc::Connection>> rawConnections_;
  std::shared_ptr<Impostor> impostor_ = std::make_shared<Impostor>();
  std::shared_ptr<xpc::Listener> impostorListener_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orvo_broker_test_peer TEAM APP_BUNDLE_ID\n";
    return 64;
  }
  Peer peer(orvo::OrvoIdentity{argv[1], argv[2]});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << peer.run(line) << std::endl;
  }
  return 0;
}
