// Cost of ValueForms::exactForms and windows for short and long key values.
// The counter faults is the page faults of one call, freeing its result
// included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "orvo/base/bytes.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace {

// A value of printable ASCII, so that every form, percent and JSON ones
// included, is produced.
orvo::Bytes sampleValue(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  orvo::Bytes value(size);
  for (auto& byte : value) byte = static_cast<std::uint8_t>(0x21 + random() % 94);
  return value;
}

long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_ExactForms(benchmark::State& state) {
  const orvo::Bytes value = sampleValue(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto forms = orvo::ValueForms::exactForms(value);
    benchmark::DoNotOptimize(forms.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExactForms)->Arg(64)->Arg(4096);

void BM_Windows(benchmark::State& state) {
  const orvo::Bytes value = sampleValue(static_cast<std::size_t>(state.range(0)));
  const long faultsBefore = pageFaults();
  for (auto _ : state) {
    auto windows = orvo::ValueForms::windows(value);
    benchmark::DoNotOptimize(windows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(pageFaults() - faultsBefore),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Windows)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
