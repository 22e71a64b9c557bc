// Speed of masking: Masker::find and mask over 1 MiB of log-like text, the
// building of a Masker, and a 4 KiB write through a MaskingStream, for one
// key and for 100 keys of 40 random printable bytes (every form and window
// of each, some 4,300 patterns), each beside its peers timed in the same
// run: one memchr pass over the same bytes, and a plain search with memmem
// for each pattern in turn.
//
// Counters: patterns, the number searched for; of_memchr, the speed as a
// share of the memchr pass's (1 would be as fast as a single scan);
// x_naive, how many times faster than the search for one pattern after
// another; index_MiB, the memory the pattern index holds; write_ns, the
// time of one write alone, without the benchmark's own pauses.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/masking/masker.hpp"
#include "orvo/masking/masking_stream.hpp"

namespace {

using orvo::Bytes;
using orvo::BytesView;
using orvo::masking::Masker;
using orvo::masking::MaskingStream;
using orvo::masking::Secret;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeyLength = 40;
constexpr std::size_t kTextSize = std::size_t{1} << 20;
constexpr std::size_t kWriteSize = 4096;

std::vector<Secret> randomKeys(std::size_t count) {
  std::mt19937 random(40);
  std::vector<Secret> keys;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes value(kKeyLength);
    for (auto& byte : value) byte = static_cast<std::uint8_t>(0x21 + random() % 94);
    keys.push_back(Secret{"key" + std::to_string(i), std::move(value)});
  }
  return keys;
}

// Lines of a build or server log: words, numbers, hexadecimal identifiers
// and Base64, with one of the keys every 64 KiB or so.
Bytes logText(const std::vector<Secret>& keys) {
  static const char* const kWords[] = {"GET", "POST", "/api/v1/items", "200", "404", "ms",
                                       "user", "request", "completed", "in", "cache", "miss",
                                       "info", "warn", "retrying", "connection", "to", "db"};
  std::mt19937 random(64);
  std::string text;
  while (text.size() < kTextSize) {
    text += "2027-01-03T20:15:" + std::to_string(10 + random() % 50) + "Z ";
    for (std::uint32_t word = 0, words = 4 + random() % 8; word < words; ++word) {
      text += kWords[random() % std::size(kWords)];
      text += ' ';
    }
    if (random() % 4 == 0) {
      for (int digit = 0; digit < 40; ++digit) text += "0123456789abcdef"[random() % 16];
    }
    if (random() % 8 == 0) {
      for (int c = 0; c < 24; ++c) {
        text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[random() % 64];
      }
    }
    if (random() % 700 == 0) {
      const Bytes& key = keys[random() % keys.size()].value;
      text.append(key.begin(), key.end());
    }
    text += '\n';
  }
  text.resize(kTextSize);
  return orvo::toBytes(text);
}

// A scan for a byte that the text never holds: memchr reads all of it.
double memchrSeconds(BytesView text) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(std::memchr(text.data(), 0, text.size()));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double naiveSeconds(const Masker& masker, BytesView text) {
  const auto& patterns = masker.patterns();
  const auto start = Clock::now();
  std::size_t found = 0;
  for (std::uint32_t i = 0; i < patterns.patternCount(); ++i) {
    const BytesView pattern = patterns.pattern(i);
    const std::uint8_t* at = text.data();
    const std::uint8_t* end = text.data() + text.size();
    while (const void* hit = memmem(at, static_cast<std::size_t>(end - at), pattern.data(), pattern.size())) {
      ++found;
      at = static_cast<const std::uint8_t*>(hit) + 1;
    }
  }
  benchmark::DoNotOptimize(found);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times `search` on the log text for state.range(0) keys, each iteration
// beside a memchr pass; the plain search runs once, as it is slow.
template <class Search>
void measureSearch(benchmark::State& state, Search search) {
  const std::vector<Secret> keys = randomKeys(static_cast<std::size_t>(state.range(0)));
  const Masker masker(keys);
  const Bytes text = logText(keys);
  double searching = 0;
  double scanning = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scanning += memchrSeconds(text);
    state.ResumeTiming();
    const auto start = Clock::now();
    search(masker, text);
    searching += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double perSearch = searching / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["patterns"] = static_cast<double>(masker.patterns().patternCount());
  state.counters["of_memchr"] = scanning / searching;
  state.counters["x_naive"] = naiveSeconds(masker, text) / perSearch;
}

void BM_Find(benchmark::State& state) {
  measureSearch(state, [](const Masker& masker, BytesView text) {
    benchmark::DoNotOptimize(masker.find(text));
  });
}
BENCHMARK(BM_Find)->ArgName("keys")->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Mask(benchmark::State& state) {
  measureSearch(state, [](const Masker& masker, BytesView text) {
    benchmark::DoNotOptimize(masker.mask(text));
  });
}
BENCHMARK(BM_Mask)->ArgName("keys")->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Build(benchmark::State& state) {
  const std::vector<Secret> keys = randomKeys(static_cast<std::size_t>(state.range(0)));
  std::size_t memory = 0;
  std::size_t patterns = 0;
  for (auto _ : state) {
    const Masker masker(keys);
    memory = masker.patterns().memoryUsage();
    patterns = masker.patterns().patternCount();
    benchmark::DoNotOptimize(memory);
  }
  state.counters["patterns"] = static_cast<double>(patterns);
  state.counters["index_MiB"] = static_cast<double>(memory) / (1 << 20);
}
BENCHMARK(BM_Build)->ArgName("keys")->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// One 4 KiB write after another through a stream, each timed from the
// write until its output is out.
void BM_StreamWrite4KiB(benchmark::State& state) {
  const std::vector<Secret> keys = randomKeys(static_cast<std::size_t>(state.range(0)));
  const Masker masker(keys);
  const Bytes text = logText(keys);
  MaskingStream stream(masker);
  Bytes out;
  out.reserve(2 * kWriteSize);
  std::size_t at = 0;
  double scanning = 0;
  double writing = 0;
  for (auto _ : state) {
    if (at + kWriteSize > text.size()) at = 0;
    const BytesView write = BytesView(text).subspan(at, kWriteSize);
    at += kWriteSize;
    state.PauseTiming();
    scanning += memchrSeconds(write);
    out.clear();
    state.ResumeTiming();
    const auto start = Clock::now();
    stream.write(write, out);
    writing += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWriteSize));
  state.counters["of_memchr"] = scanning / writing;
  state.counters["write_ns"] = 1e9 * writing / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamWrite4KiB)->ArgName("keys")->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
