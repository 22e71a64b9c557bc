// Throughput of Orvo's SHA-256 beside OpenSSL's (EVP), timed in the same
// iterations on the same bytes: messages of 64 B, 4 KiB, 64 KiB (the pieces
// in which code signing hashes a file) and 1 MiB, each hashed whole, on the
// fastest engine this processor runs and on the portable one.
//
// Counters: of_openssl is our speed as a share of OpenSSL's (1 is as fast;
// above 1 faster); ours_gib_s and openssl_gib_s the two speeds.
//
//   build/bench/bench/orvo_sha256_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "orvo/base/sha256.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvo::Sha256;

// Each timed stretch hashes at least this many bytes, so that the clock's
// own cost is lost in it for the small messages too.
constexpr std::size_t kBytesPerStretch = 1 << 20;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

Sha256::Digest opensslDigest(orvo::BytesView bytes) {
  Sha256::Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    std::cerr << "orvo_sha256_bench: OpenSSL's SHA-256 failed\n";
    std::exit(1);
  }
  return digest;
}

Sha256::Digest ourDigest(Sha256& hash, orvo::BytesView bytes) {
  hash.update(bytes);
  return hash.finish();
}

void BM_Sha256(benchmark::State& state, Sha256::Engine engine) {
  if (!Sha256::available(engine)) {
    state.SkipWithError("this processor has no SHA instructions");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  orvo::Bytes bytes(size);
  std::mt19937 random(1);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  const std::size_t repeats = std::max<std::size_t>(1, kBytesPerStretch / size);

  Sha256 hash(engine);
  if (ourDigest(hash, bytes) != opensslDigest(bytes)) {
    state.SkipWithError("the digests differ");
    return;
  }
  Clock::duration ours{};
  Clock::duration openssl{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < repeats; ++i) benchmark::DoNotOptimize(ourDigest(hash, bytes));
    ours += Clock::now() - start;
    start = Clock::now();
    for (std::size_t i = 0; i < repeats; ++i) benchmark::DoNotOptimize(opensslDigest(bytes));
    openssl += Clock::now() - start;
  }
  const double hashed = static_cast<double>(state.iterations()) * static_cast<double>(repeats) *
                        static_cast<double>(size);
  state.counters["ours_gib_s"] = hashed / seconds(ours) / (1 << 30);
  state.counters["openssl_gib_s"] = hashed / seconds(openssl) / (1 << 30);
  state.counters["of_openssl"] = seconds(openssl) / seconds(ours);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Sha256, fastest, Sha256::fastest())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Sha256, portable, Sha256::Engine::portable)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
