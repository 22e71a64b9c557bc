#include "orvo/client/hook.hpp"

#include <chrono>
#include <variant>

#include "orvo/client/app_call.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/help/rendering.hpp"
#include "orvo/hookrunner/hook_runner.hpp"

namespace orvo::client {
namespace {

using namespace std::chrono_literals;

// Both well inside the agents' 10 seconds for a hook.
constexpr auto kHookBrokerTimeout = 2s;
constexpr auto kScanTimeout = 6s;

// The app's verdict on the scan; none when there is no app to ask or no
// answer from it, which the hook runner treats as its own.
std::optional<AgentResponse> scanWithTheApp(ScanRequest request) {
  request.client = ClientInfo{.via = "hook"};
  auto answered = askTheApp(AgentRequest{std::move(request)}, kScanTimeout, kHookBrokerTimeout);
  if (auto* answer = std::get_if<AgentResponse>(&answered)) return std::move(*answer);
  return std::nullopt;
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
  const HookOutput answer = runHook(agent, input, scanWithTheApp);
  output.out(answer.standardOutput);
  output.err(answer.standardError);
  return answer.exitStatus;
}

}  // namespace orvo::client
