#include "orvo/client/hook.hpp"

#include <chrono>
#include <variant>

#include "orvo/broker/client.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/help/rendering.hpp"
#include "orvo/hookrunner/hook_runner.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace orvo::client {
namespace {

using namespace std::chrono_literals;

// Both well inside the agents' 10 seconds for a hook.
constexpr auto kBrokerTimeout = 2s;
constexpr auto kScanTimeout = 6s;

std::optional<AgentResponse> askTheApp(ScanRequest request) {
  const auto identity = OrvoIdentity::current();
  if (!identity) return std::nullopt;
  BrokerLookupClient broker(*identity);
  auto found = broker.lookup(kBrokerTimeout);
  if (std::holds_alternative<CallFailure>(found)) return std::nullopt;
  const auto& endpoint = std::get<std::optional<platform::xpc::Endpoint>>(found);
  if (!endpoint) return std::nullopt;
  request.client = ClientInfo{.via = "hook"};
  auto answered = performAgentRequest(*endpoint, identity->requirement(identity->appBundleID),
                                      AgentCoding::encode(AgentRequest{std::move(request)}),
                                      kScanTimeout);
  if (std::holds_alternative<CallFailure>(answered)) return std::nullopt;
  return AgentCoding::decode<AgentResponse>(std::get<Bytes>(answered));
}

}  // namespace

int hookCommand(std::span<const std::string> words,
                const std::function<std::string(std::size_t)>& readInput, const Output& output) {
  AgentKind agent = AgentKind::claudeCode;
  if (words.size() == 2 && words[0] == "--agent") {
    const auto named = AgentKind::fromRawValue(words[1]);
    if (!named) {
      output.err(unknownAgentMessage(words[1]));
      return kExitUsage;
    }
    agent = *named;
  } else if (!words.empty()) {
    output.err("usage: orvo hook [--agent AGENT]\n");
    return kExitUsage;
  }
  // One byte past the limit tells an input that is too long from one that fits.
  const std::string input = readInput(kMaxHookInputBytes + 1);
  const HookOutput answer = runHook(agent, input, [](const ScanRequest& request) {
    return askTheApp(request);
  });
  output.out(answer.standardOutput);
  output.err(answer.standardError);
  return answer.exitStatus;
}

}  // namespace orvo::client
