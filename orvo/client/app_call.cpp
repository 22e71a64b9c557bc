#include "orvo/client/app_call.hpp"

#include "orvo/broker/client.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace orvo::client {

std::variant<AgentResponse, std::string> askTheApp(const AgentRequest& request,
                                                   std::chrono::milliseconds timeout,
                                                   std::chrono::milliseconds brokerTimeout) {
  const auto identity = OrvoIdentity::current();
  if (!identity) return std::string("this client is not signed with a team identity");
  BrokerLookupClient broker(*identity);
  auto found = broker.lookup(brokerTimeout);
  if (std::holds_alternative<CallFailure>(found)) return std::string("Orvo is not running");
  const auto& endpoint = std::get<std::optional<platform::xpc::Endpoint>>(found);
  if (!endpoint) return std::string("the Orvo app is not running");
  auto answered = performAgentRequest(*endpoint, identity->requirement(identity->appBundleID),
                                      AgentCoding::encode(request), timeout);
  if (const auto* failure = std::get_if<CallFailure>(&answered)) {
    if (*failure == CallFailure::untrustedService) return std::string("the app the broker names is not Orvo's");
    if (*failure == CallFailure::timedOut) return std::string("the Orvo app did not answer in time");
    return std::string("the Orvo app ended the connection before answering");
  }
  // The answer may be a grant, whose text holds the values.
  auto answer = AgentCoding::decode<AgentResponse>(std::get<Bytes>(answered));
  wipe(std::get<Bytes>(answered));
  if (!answer) return std::string("the Orvo app's answer is not one this client understands");
  return std::move(*answer);
}

}  // namespace orvo::client
