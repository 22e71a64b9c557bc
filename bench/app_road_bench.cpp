// The road a user and an agent take, against the real broker, app and
// client, each figure beside a peer timed in the same iterations:
//
//   ExecTrue
//       `orvo exec --env K=bench/key0 -- true` with a remembered consent
//       (lookup, connect, checks, grant, the command, runFinished), beside
//       `true` alone and `env K=v true`: `exec_ms`, `true_ms`, `env_ms`,
//       and `overhead_ms` (exec less env);
//   HookRoundTrip
//       `orvo hook` on Claude Code's PostToolUse of a Bash command that
//       printed 100 KiB holding a key, with 100 keys stored (process start
//       to answer), beside the app's scan of the same text asked by this
//       process: `hook_ms`, `scan_ms` and `hook_per_scan`.
//
// The set-up (signed copies, the store with the approval, the daemons) is
// road_setup.hpp's.
//
//   build/bench/bench/orvo_app_road_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/road_setup.hpp"
#include "orvo/agentservice/agent_xpc.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvo::bench::road;

constexpr std::size_t kOutputBytes = 100 * 1024;

// Claude Code's PostToolUse of a command that printed kOutputBytes holding
// key 0, as the hook reads it.
std::string toolOutput() {
  std::string output;
  while (output.size() < kOutputBytes) output += "build step " + std::to_string(output.size()) + " ok\\n";
  output += "token=" + keyValue(0);
  return output;
}

// The hook's input: Claude Code's PostToolUse of the command above.
const fs::path& hookInput() {
  static const fs::path input = [] {
    const fs::path path = folder() / "hook.json";
    std::ofstream(path)
        << R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"},)"
        << R"("tool_response":{"stdout":")" << toolOutput() << R"(","stderr":""},"cwd":"/tmp"})";
    return path;
  }();
  return input;
}

double milliseconds(double seconds) { return seconds * 1e3; }

void BM_ExecTrue(benchmark::State& state) {
  RoadDaemons::get();
  const std::string orvo = (folder() / "orvo").string();
  double exec = 0, plain = 0, env = 0;
  for (auto _ : state) {
    const auto [status, seconds] = run({orvo, "exec", "--env", "K=bench/key0", "--", "true"});
    if (status != 0) {
      state.SkipWithError(("orvo exec did not run the command (status " + std::to_string(status) +
                           "; is the approval remembered?)").c_str());
      return;
    }
    exec += seconds;
    plain += run({"/bin/true"}).second;
    env += run({"/usr/bin/env", "K=" + keyValue(0), "/bin/true"}).second;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["exec_ms"] = milliseconds(exec / n);
  state.counters["true_ms"] = milliseconds(plain / n);
  state.counters["env_ms"] = milliseconds(env / n);
  state.counters["overhead_ms"] = milliseconds((exec - env) / n);
}
BENCHMARK(BM_ExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_HookRoundTrip(benchmark::State& state) {
  RoadDaemons::get();
  const std::string orvo = (folder() / "orvo").string();
  orvo::BrokerLookupClient broker(identity());
  auto found = broker.lookup(5s);
  if (std::holds_alternative<orvo::CallFailure>(found) ||
      !std::get<std::optional<orvo::platform::xpc::Endpoint>>(found)) {
    state.SkipWithError("no endpoint");
    return;
  }
  const auto endpoint = *std::get<std::optional<orvo::platform::xpc::Endpoint>>(found);
  const orvo::ScanRequest scan{orvo::ScanRequest::Kind::toolOutput, "Bash",
                               {orvo::toBytes(toolOutput())}, std::nullopt,
                               orvo::ClientInfo{"bench"}};
  const orvo::Bytes request = orvo::AgentCoding::encode(orvo::AgentRequest{scan});
  double hook = 0, asked = 0;
  for (auto _ : state) {
    const auto [status, seconds] = run({orvo, "hook"}, hookInput());
    if (status != 0) {
      state.SkipWithError("orvo hook failed");
      return;
    }
    hook += seconds;
    const auto start = std::chrono::steady_clock::now();
    auto answered = orvo::performAgentRequest(
        endpoint, identity().requirement(identity().appBundleID), request, 10s);
    if (std::holds_alternative<orvo::CallFailure>(answered)) {
      state.SkipWithError("the app did not scan");
      return;
    }
    asked += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hook_ms"] = milliseconds(hook / n);
  state.counters["scan_ms"] = milliseconds(asked / n);
  state.counters["hook_per_scan"] = hook / asked;
}
BENCHMARK(BM_HookRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return orvo::bench::road::runRoadBenchmarks("orvo-app-road-bench", argc, argv);
}
