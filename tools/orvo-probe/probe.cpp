#include "probe.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "orvo/broker/client.hpp"
#include "orvo/platform/dispatch/dispatch.hpp"
#include "orvo/platform/os/runtime_dir.hpp"
#include "orvo/platform/xpc/xpc.hpp"
#include "orvo/protocol/agent_coding.hpp"
#include "orvo/agentservice/agent_xpc.hpp"

namespace orvo::probe {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;

namespace {

// A broker answers at once; the app may take longer, as it may ask the user.
constexpr auto kBrokerTimeout = 5s;
constexpr auto kAppTimeout = 30s;

void say(std::FILE* stream, const std::string& line) {
  std::fputs(("orvo-probe: " + line + "\n").c_str(), stream);
  std::fflush(stream);
}

// What a file at a service's path is, for people.
std::string kindOf(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::regular:
      return "a regular file";
    case file_type::directory:
      return "a folder";
    case file_type::symlink:
      return "a symbolic link";
    default:
      return "a special file";
  }
}

// Why nothing listens on `service`, from what is at its path: no file, a
// socket that a broker left behind, or a file of another kind, which no
// broker made and which keeps any broker from starting.
std::string whyNotListening(std::string_view service) {
  std::filesystem::path path;
  try {
    path = platform::os::servicePath(service);
  } catch (const std::system_error& error) {
    return "the broker is not running: there is no runtime folder for its socket " +
           std::string(service) + " (" + error.what() + ")";
  }
  std::error_code error;
  const auto type = std::filesystem::symlink_status(path, error).type();
  if (type == std::filesystem::file_type::not_found || error) {
    return "the broker is not running: no socket " + std::string(service) + " in " +
           path.parent_path().string();
  }
  if (type == std::filesystem::file_type::socket) {
    return "the broker is not running: nothing listens on " + path.string() +
           ", a socket file left by a broker that ended";
  }
  return "the broker is not running: " + path.string() + " is " + kindOf(type) +
         ", not a socket, which no broker made; a broker cannot start until it is removed";
}

int reportFailure(CallFailure failure, const OrvoIdentity& identity, std::string_view service,
                  std::string_view signedAs, std::string_view who) {
  if (failure == CallFailure::timedOut) {
    say(stderr, std::string(who) + " did not answer in time");
    return timedOut;
  }
  if (failure == CallFailure::untrustedService) {
    say(stderr, "the service " + std::string(service) +
                    " is not Orvo's: the process serving it is not signed as " +
                    identity.brokerID() + " by the team " + identity.teamID +
                    "; nothing was sent to it");
    return unavailable;
  }
  if (failure == CallFailure::notListening) {
    say(stderr, whyNotListening(service));
    return unavailable;
  }
  say(stderr, std::string(who) + " ended the connection on " + std::string(service) +
                  "; this probe must be signed by the broker's team as " + std::string(signedAs) +
                  " (for a hardened broker: installed hardened, and not traced)");
  return unavailable;
}

class ProbeAgent final : public OrvoAgentXPC {
 public:
  void perform(Bytes request, std::function<void(Bytes)> reply) override {
    reply(AgentCoding::encode(answer(request)));
  }
};

class ProbeDelegate final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&,
                                 const std::shared_ptr<xpc::Connection>& connection) override {
    connection->setExportedInterface(OrvoAgentXPC::interface());
    connection->setExportedObject(std::make_shared<ProbeAgent>());
    connection->resume();
    return true;
  }
};

// What `serve` keeps for the rest of the process's life.
struct Serving {
  std::atomic<bool> published{false};
  std::shared_ptr<xpc::Listener> guard;
  std::shared_ptr<ProbeDelegate> delegate = std::make_shared<ProbeDelegate>();
  std::shared_ptr<xpc::Listener> listener;
  std::unique_ptr<BrokerPublishClient> publication;
};

// The named service that a running serve holds, so that a second one, whose
// endpoint replaces the first one's in the broker, can say so.
std::string serveGuardService(const OrvoIdentity& identity) {
  return identity.appGroup() + ".probe.serve";
}

// Takes the named service that marks a running serve; says whether another
// serve holds it. Where it cannot be taken for another reason, this serve
// goes on without it: the mark only lets a later serve say what it did.
bool anotherServeRuns(Serving& serving, const OrvoIdentity& identity) {
  try {
    serving.guard = xpc::Listener::machService(serveGuardService(identity));
    serving.guard->resume();  // without a delegate it turns every connection away
    return false;
  } catch (const std::system_error& error) {
    return error.code() == std::errc::address_in_use;
  }
}

}  // namespace

AgentResponse answer(BytesView request) {
  auto decoded = AgentCoding::decode<AgentRequest>(request);
  if (decoded && std::holds_alternative<ListRequest>(decoded->payload)) {
    return AgentResponse::keys({});
  }
  return AgentResponse::refused("This probe stores no keys; it answers list requests only.");
}

void serve(const OrvoIdentity& identity) {
  auto* serving = new Serving;  // lives as long as the process
  serving->listener = xpc::Listener::anonymous();
  serving->listener->setConnectionCodeSigningRequirement(identity.requirement(identity.helperID()));
  serving->listener->setDelegate(serving->delegate);
  serving->listener->resume();

  // Until the endpoint is published, a failure is reported by the publish.
  serving->publication = std::make_unique<BrokerPublishClient>(identity, [serving] {
    if (!serving->published) return;
    say(stderr, "the broker went away");
    std::_Exit(unavailable);
  });
  auto stored = serving->publication->publish(serving->listener->endpoint(), kBrokerTimeout);
  if (auto* failure = std::get_if<CallFailure>(&stored)) {
    std::exit(reportFailure(*failure, identity, identity.publishService(), identity.appBundleID,
                            "the broker"));
  }
  if (!std::get<bool>(stored)) {
    say(stderr, "the broker did not store the endpoint");
    std::exit(unavailable);
  }
  serving->published = true;
  // The broker keeps one endpoint, the one published last. Another serve
  // that runs has just lost its place to this one: say so, since neither the
  // broker nor that serve will. (Checked once the broker has admitted this
  // probe, so that a probe it turns away hears that first.)
  if (anotherServeRuns(*serving, identity)) {
    say(stderr, "another orvo-probe serve was publishing to this broker (it holds " +
                    serveGuardService(identity) +
                    "); the broker keeps only the endpoint published last, this one's, and "
                    "sends that serve no more requests");
  }
  say(stdout, "serving; the agent endpoint is published to the broker");
  platform::dispatch::dispatchMain();
}

int lookup(const OrvoIdentity& identity) {
  BrokerLookupClient broker(identity);
  auto found = broker.lookup(kBrokerTimeout);
  if (auto* failure = std::get_if<CallFailure>(&found)) {
    return reportFailure(*failure, identity, identity.lookupService(), identity.helperID(),
                         "the broker");
  }
  if (!std::get<std::optional<xpc::Endpoint>>(found)) {
    say(stdout, "the broker holds no endpoint");
    return noEndpoint;
  }
  say(stdout, "the broker holds an endpoint");
  return ok;
}

int perform(const OrvoIdentity& identity, std::string_view json) {
  auto request = AgentCoding::decode<AgentRequest>(asBytes(json));
  if (!request) {
    say(stderr, "the JSON given is not an agent request");
    return notARequest;
  }
  BrokerLookupClient broker(identity);
  auto found = broker.lookup(kBrokerTimeout);
  if (auto* failure = std::get_if<CallFailure>(&found)) {
    return reportFailure(*failure, identity, identity.lookupService(), identity.helperID(),
                         "the broker");
  }
  auto& endpoint = std::get<std::optional<xpc::Endpoint>>(found);
  if (!endpoint) {
    say(stderr, "the broker holds no endpoint; is the Orvo app running?");
    return noEndpoint;
  }
  auto answered = performAgentRequest(*endpoint, identity.requirement(identity.appBundleID),
                                      AgentCoding::encode(*request), kAppTimeout);
  if (auto* failure = std::get_if<CallFailure>(&answered)) {
    if (*failure == CallFailure::timedOut) {
      say(stderr, "the app did not answer in time");
      return timedOut;
    }
    if (*failure == CallFailure::untrustedService) {
      say(stderr, "the agent endpoint is not Orvo's: the process serving it is not signed as " +
                      identity.appBundleID + " by the team " + identity.teamID +
                      "; nothing was sent to it");
      return unavailable;
    }
    say(stderr, "the app's agent service ended the connection before answering");
    return unavailable;
  }
  const Bytes& answerBytes = std::get<Bytes>(answered);
  if (!AgentCoding::decode<AgentResponse>(answerBytes)) {
    say(stderr, "the app's answer is not an agent response");
    return badAnswer;
  }
  std::fwrite(answerBytes.data(), 1, answerBytes.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return ok;
}

}  // namespace orvo::probe
