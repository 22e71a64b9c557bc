// A remembered `run` answered end to end, against the real broker and app,
// beside the broker's lookup alone, timed in the same iterations:
//
//   RememberedRun
//       this process, signed as the helper and long-lived as `orvo mcp` is,
//       looks the app up at the broker, connects to it (each end checking
//       the other's signature and the peer's process), and the app grants
//       the run that its remembered approval covers: `run_ms`. Then, untimed,
//       it tells the app that the run finished. Beside it, a lookup at the
//       broker alone (connect, checks, answer): `lookup_ms`. Both at the
//       median of the iterations, and `run_per_lookup`;
//   ScanOneMiB
//       the app's `scan` of 1 MiB of log text holding two of the 100 stored
//       keys, asked over the same kind of connection (`scan_ms`), beside
//       masking the same text with the same keys in this process, as the
//       app's engine does it (`mask_ms`): `scan_per_mask` says what asking
//       the app adds to masking speed.
//
// The set-up (signed copies, the store with the approval, the daemons) is
// road_setup.hpp's.
//
//   build/bench/bench/orvo_app_run_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench/road_setup.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/masking/masker.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvo::bench::road;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The app's endpoint, as the broker gives it to a new connection.
std::optional<orvo::platform::xpc::Endpoint> lookUp() {
  orvo::BrokerLookupClient broker(identity());
  auto found = broker.lookup(5s);
  if (std::holds_alternative<orvo::CallFailure>(found)) return std::nullopt;
  return std::get<std::optional<orvo::platform::xpc::Endpoint>>(found);
}

void BM_RememberedRun(benchmark::State& state) {
  RoadDaemons::get();
  const std::string appRequirement = identity().requirement(identity().appBundleID);
  const orvo::RunRequest request{
      kApprovedCommand,
      (folder() / "work").string(),
      {{"K", approvedKey().description()}},
      orvo::ClientInfo{.via = "exec", .requestedBy = std::nullopt, .caller = caller()}};
  const orvo::Bytes encoded = orvo::AgentCoding::encode(orvo::AgentRequest{request});
  std::vector<double> runs, lookups;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto endpoint = lookUp();
    if (!endpoint) {
      state.SkipWithError("the broker gave no endpoint");
      return;
    }
    auto answered = orvo::performAgentRequest(*endpoint, appRequirement, encoded, 10s);
    if (std::holds_alternative<orvo::CallFailure>(answered)) {
      state.SkipWithError("the app did not answer");
      return;
    }
    const auto answer = orvo::AgentCoding::decode<orvo::AgentResponse>(std::get<orvo::Bytes>(answered));
    if (!answer || answer->kind() != orvo::AgentResponse::Case::grant) {
      state.SkipWithError("the app did not grant the remembered run (is the approval kept?)");
      return;
    }
    runs.push_back(millisecondsSince(start));

    const auto& grant = std::get<orvo::RunGrant>(answer->payload);
    orvo::performAgentRequest(
        *endpoint, appRequirement,
        orvo::AgentCoding::encode(orvo::AgentRequest{orvo::RunFinished{grant.runID, 0, false}}),
        5s);

    const auto lookupStart = Clock::now();
    if (!lookUp()) {
      state.SkipWithError("the broker gave no endpoint");
      return;
    }
    lookups.push_back(millisecondsSince(lookupStart));
  }
  state.counters["run_ms"] = median(runs);
  state.counters["lookup_ms"] = median(lookups);
  state.counters["run_per_lookup"] = median(runs) / median(lookups);
}
BENCHMARK(BM_RememberedRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// 1 MiB of build-log lines, with the first and the last stored key in it.
std::string oneMiBOfLog() {
  std::string text;
  const auto logUntil = [&text](std::size_t size) {
    while (text.size() < size) {
      text += "2027-01-03T20:15:" + std::to_string(text.size() % 60) +
              "Z GET /api/v1/items 200 in " + std::to_string(text.size() % 997) + " ms\n";
    }
  };
  logUntil(400 * 1024);
  text += "token=" + keyValue(0) + "\n";
  logUntil(std::size_t{1} << 20);
  return text + "export LAST=" + keyValue(kKeys - 1) + "\n";
}

void BM_ScanOneMiB(benchmark::State& state) {
  RoadDaemons::get();
  const auto endpoint = lookUp();
  if (!endpoint) {
    state.SkipWithError("the broker gave no endpoint");
    return;
  }
  const std::string appRequirement = identity().requirement(identity().appBundleID);
  const std::string text = oneMiBOfLog();
  const orvo::Bytes request = orvo::AgentCoding::encode(orvo::AgentRequest{orvo::ScanRequest{
      orvo::ScanRequest::Kind::toolOutput, "Bash", {orvo::toBytes(text)}, std::nullopt,
      orvo::ClientInfo{"bench"}}});
  std::vector<orvo::masking::Secret> secrets;
  for (int i = 0; i < kKeys; ++i) {
    secrets.push_back({"orvo://bench/key" + std::to_string(i), orvo::toBytes(keyValue(i))});
  }
  const orvo::masking::Masker masker(secrets);
  const orvo::Bytes bytes = orvo::toBytes(text);
  std::vector<double> scans, masks;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answered = orvo::performAgentRequest(*endpoint, appRequirement, request, 10s);
    if (std::holds_alternative<orvo::CallFailure>(answered)) {
      state.SkipWithError(("the app did not answer the scan (failure " +
                           std::to_string(static_cast<int>(std::get<orvo::CallFailure>(answered))) + ")")
                              .c_str());
      return;
    }
    const auto answer = orvo::AgentCoding::decode<orvo::AgentResponse>(std::get<orvo::Bytes>(answered));
    if (!answer || answer->kind() != orvo::AgentResponse::Case::scanned) {
      state.SkipWithError("the app did not scan");
      return;
    }
    scans.push_back(millisecondsSince(start));

    const auto maskStart = Clock::now();
    benchmark::DoNotOptimize(masker.mask(bytes));
    masks.push_back(millisecondsSince(maskStart));
  }
  state.counters["scan_ms"] = median(scans);
  state.counters["mask_ms"] = median(masks);
  state.counters["scan_per_mask"] = median(scans) / median(masks);
}
BENCHMARK(BM_ScanOneMiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return orvo::bench::road::runRoadBenchmarks("orvo-app-run-bench", argc, argv);
}
