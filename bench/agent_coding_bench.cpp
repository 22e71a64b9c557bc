// Speed of the protocol's JSON coding on its two large messages: a scan
// request carrying 1 MiB of texts (what the hook runner sends for a long tool
// output) and a keys answer listing 1,000 stored keys. Bytes processed are
// the bytes of the JSON text, so the MB/s figures compare across directions.
//
// Each decoding is measured beside its peer, nlohmann::json::parse of the
// same text, in the same run: the counter x_nlohmann is decoding's speed as
// a multiple of the peer's. The peer only builds its tree; decoding also
// checks every value and builds the records.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "orvo/protocol/agent_coding.hpp"

namespace orvo {
namespace {

// 1 MiB of texts: 256 outputs of 4 KiB each, of random bytes, so that their
// Base64 holds "/" as often as real binary output does.
AgentRequest scanRequest() {
  std::mt19937 random(1);
  ScanRequest scan{.kind = ScanRequest::Kind::toolOutput,
                   .tool = "Bash",
                   .texts = {},
                   .cwd = "/home/me/shop",
                   .client = {.via = "hook", .requestedBy = "claude-code"}};
  for (int i = 0; i < 256; ++i) {
    Bytes text(4096);
    for (auto& byte : text) byte = static_cast<std::uint8_t>(random());
    scan.texts.push_back(std::move(text));
  }
  return {scan};
}

AgentResponse keysAnswer() {
  std::vector<KeyListing> listings;
  for (int i = 0; i < 1000; ++i) {
    const std::string project = "project-" + std::to_string(i / 10);
    const std::string name = "key_" + std::to_string(i);
    listings.push_back(
        {.reference = "orvo://" + project + "/" + name,
         .project = project,
         .name = name,
         .path = i % 2 == 0 ? std::optional<std::string>("/home/me/" + project) : std::nullopt,
         .updated = Date{760000000.25 + i},
         .matchesCwd = i % 7 == 0,
         .exposed = i % 13 == 0});
  }
  return AgentResponse::keys(std::move(listings));
}

template <class T>
void encodeBenchmark(benchmark::State& state, const T& value) {
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes json = AgentCoding::encode(value);
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  if (size == 0) state.SkipWithError("encode gave empty bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The mean time of `run`, over as many runs as take a tenth of a second, and
// at least five.
template <class Run>
double meanSeconds(Run run) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int runs = 0;
  while (runs < 5 || Clock::now() - start < std::chrono::milliseconds(100)) {
    run();
    ++runs;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

template <class T>
void decodeBenchmark(benchmark::State& state, const T& value) {
  const Bytes json = AgentCoding::encode(value);
  // The peer runs before the timed loop rather than inside it, so that its
  // allocations leave the heap as it would be between two decodings.
  const double peer = meanSeconds([&json] {
    auto tree = nlohmann::json::parse(json.begin(), json.end());
    benchmark::DoNotOptimize(tree);
  });
  bool read = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto decoded = AgentCoding::decode<T>(json);
    read = read && decoded.has_value();
    benchmark::DoNotOptimize(decoded);
  }
  const double decoding =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  if (!read) state.SkipWithError("decode gave nothing");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["x_nlohmann"] = peer / decoding;
}

void BM_EncodeScanRequest(benchmark::State& state) { encodeBenchmark(state, scanRequest()); }
void BM_DecodeScanRequest(benchmark::State& state) { decodeBenchmark(state, scanRequest()); }
void BM_EncodeKeysAnswer(benchmark::State& state) { encodeBenchmark(state, keysAnswer()); }
void BM_DecodeKeysAnswer(benchmark::State& state) { decodeBenchmark(state, keysAnswer()); }

BENCHMARK(BM_EncodeScanRequest);
BENCHMARK(BM_DecodeScanRequest);
BENCHMARK(BM_EncodeKeysAnswer);
BENCHMARK(BM_DecodeKeysAnswer);

}  // namespace
}  // namespace orvo

BENCHMARK_MAIN();
