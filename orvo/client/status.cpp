/*
 * Finds out step by step how far this client can reach: its own signing identity, the broker, the
 * app's endpoint, and at last the app's list of keys. Each step needs the result of the one
 * before, and the first that fails ends the command with a message naming it. Only a decoded list
 * of keys counts as connected.
 */
#include "orvo/client/status.hpp"

#include <chrono>
#include <variant>

#include "orvo/broker/client.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/client/app_call.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/help/rendering.hpp"
#include "orvo/platform/os/runtime_dir.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace orvo::client {
namespace {

using namespace std::chrono_literals;

// The app may first look at its store.
constexpr auto kAppTimeout = 30s;

// Says the message and returns the exit status in one call, so each failing step below can return
// at once.
int unavailable(const Output& output, const std::string& message) {
  output.err("orvo: " + message + "\n");
  return kExitUnavailable;
}

// Where the broker's service would be, for the message that it is not.
std::string servicePlace(const std::string& service) {
  // The path only serves a message, so a failure to work it out is put into the text and does not
  // replace the error being reported.
  try {
    return platform::os::servicePath(service).string();
  } catch (const std::exception& error) {
    return service + " (" + error.what() + ")";
  }
}

// Only 1 takes the singular: 0 gives "0 keys", 1 gives "1 key".
std::string keysCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " key" : " keys");
}

}  // namespace

int statusCommand(std::span<const std::string> words, const Output& output) {
  if (!words.empty()) {
    output.err(CommandHelp::usage("status"));
    return kExitUsage;
  }
  // The identity supplies the service name to look up and the requirement the app must meet, so
  // nothing can be asked without it.
  const auto identity = OrvoIdentity::current();
  if (!identity) {
    output.err("orvo: this client is not signed with a team identity, so Orvo cannot check it\n");
    return kExitNoPermission;
  }
  BrokerLookupClient broker(*identity);
  auto found = broker.lookup(kBrokerTimeout);
  if (const auto* failure = std::get_if<CallFailure>(&found)) {
    switch (*failure) {
      case CallFailure::notListening:
        return unavailable(output, "Orvo is not running: no broker serves " +
                                       servicePlace(identity->lookupService()));
      case CallFailure::untrustedService:
        return unavailable(output, "what serves " + identity->lookupService() +
                                       " is not Orvo's broker; nothing was asked of it");
      case CallFailure::timedOut:
        return unavailable(output, "Orvo's broker did not answer in time");
      // A connection that ended without an answer is reported below as the broker turning this
      // client away.
      case CallFailure::connectionEnded:
        break;
    }
    return unavailable(output, "Orvo's broker turned this client away: it must be Orvo's own, "
                               "signed by the broker's team");
  }
  // The lookup can succeed and still hold no endpoint: the broker answered, but has no app to
  // name.
  const auto& endpoint = std::get<std::optional<platform::xpc::Endpoint>>(found);
  if (!endpoint) return unavailable(output, "the broker runs, but the Orvo app does not");

  const ListRequest list{.cwd = std::nullopt, .client = ClientInfo{.via = "status"}};
  // The endpoint alone does not prove whose app it is, so the call also carries the requirement
  // for the app's bundle identifier; a mismatch comes back as untrustedService.
  auto answered = performAgentRequest(*endpoint, identity->requirement(identity->appBundleID),
                                      AgentCoding::encode(AgentRequest{list}), kAppTimeout);
  if (const auto* failure = std::get_if<CallFailure>(&answered)) {
    if (*failure == CallFailure::untrustedService) {
      return unavailable(output, "the app the broker names is not Orvo's; nothing was sent to it");
    }
    if (*failure == CallFailure::timedOut) return unavailable(output, "the app did not answer in time");
    return unavailable(output, "the app ended the connection before answering");
  }
  const auto answer = AgentCoding::decode<AgentResponse>(std::get<Bytes>(answered));
  if (!answer) return unavailable(output, "the app's answer is not one Orvo understands");
  // An answer that can be read but is no list carries the app's reason when its payload is text. A
  // failure exits with 69, any other kind with 77.
  if (answer->kind() != AgentResponse::Case::keys) {
    const auto* text = std::get_if<std::string>(&answer->payload);
    output.err("orvo: " + (text ? *text : std::string("the app did not list the keys")) + "\n");
    return answer->kind() == AgentResponse::Case::failure ? kExitUnavailable : kExitNoPermission;
  }
  const auto& keys = std::get<std::vector<KeyListing>>(answer->payload);
  output.out("Connected to Orvo.\n" + keysCount(keys.size()) + " that agents can use.\n");
  return kExitOK;
}

}  // namespace orvo::client
