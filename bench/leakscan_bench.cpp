// The leak scan over a tree of files that hold no key, beside grep -rF
// looking for one key over the same tree, timed in the same iterations.
//
// The tree is 1 GiB of text, the size the goal is set for
// (ORVO_LEAKSCAN_BENCH_MIB sets another size in MiB, such as 256 for a
// quicker look), in 64 folders of 64 files of random words and lines,
// made once in a temporary folder. Each iteration reads the tree once with
// each; both read it from the page cache, which one untimed pass of each
// fills first. grep runs with LC_ALL=C, its fastest mode for a fixed string.
//
// Counters: scan_MiB_s and grep_MiB_s, the two speeds; of_grep the scan's
// speed as a share of grep's (the goal is at least 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo/leakscan/leak_scan.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string key = "sk_live_51HqLyjWDarjtT1zdp7dcQ3x9Kv2MnBe";

std::size_t treeMebibytes() {
  const char* const size = std::getenv("ORVO_LEAKSCAN_BENCH_MIB");
  if (size == nullptr || std::atoi(size) <= 0) return 1024;
  return static_cast<std::size_t>(std::atoi(size));
}

// Random words of lower-case letters and digits in lines of up to 120 bytes.
std::string randomText(std::size_t size) {
  std::mt19937 random(29);
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    const std::size_t line = random() % 120;
    for (std::size_t i = 0; i < line && text.size() < size; ++i)
      text += (random() % 7 == 0) ? ' ' : "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    text += '\n';
  }
  text.resize(size);
  return text;
}

struct Tree {
  orvo::testing::TemporaryFolder folder{"orvo-leakscan-bench"};
  std::size_t bytes = 0;

  Tree() {
    constexpr std::size_t folders = 64;
    constexpr std::size_t filesPerFolder = 64;
    const std::size_t fileSize = (treeMebibytes() << 20) / (folders * filesPerFolder);
    // One pool of text, each file a different slice of it.
    const std::string pool = randomText(4 << 20);
    std::mt19937 random(7);
    for (std::size_t f = 0; f < folders; ++f) {
      const fs::path dir = folder / ("folder" + std::to_string(f));
      fs::create_directories(dir);
      for (std::size_t i = 0; i < filesPerFolder; ++i) {
        std::ofstream out(dir / ("file" + std::to_string(i) + ".txt"), std::ios::binary);
        std::size_t left = fileSize;
        while (left > 0) {
          const std::size_t from = random() % pool.size();
          const std::size_t count = std::min(left, pool.size() - from);
          out.write(pool.data() + from, static_cast<std::streamsize>(count));
          left -= count;
        }
        bytes += fileSize;
      }
    }
  }
};

const Tree& tree() {
  static const Tree made;
  return made;
}

double secondsOfScan(const std::vector<orvo::masking::Secret>& keys) {
  const std::vector<fs::path> paths{tree().folder.path()};
  const auto start = Clock::now();
  const orvo::leakscan::LeakScanReport report = orvo::leakscan::scanForLeaks(keys, paths, {});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!report.findings.empty() || !report.notes.empty())
    throw std::runtime_error("the tree was meant to hold no key and no odd file");
  benchmark::DoNotOptimize(report);
  return seconds;
}

double secondsOfGrep() {
  const std::string command =
      "LC_ALL=C grep -rF '" + key + "' '" + tree().folder.path().string() + "' >/dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // grep exits 1 when it finds nothing, as it should here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) throw std::runtime_error("grep failed");
  return seconds;
}

void BM_LeakScanBesideGrep(benchmark::State& state) {
  const std::vector<orvo::masking::Secret> keys{
      {"orvo://shop/STRIPE_KEY", orvo::Bytes(key.begin(), key.end())}};
  secondsOfScan(keys);
  secondsOfGrep();
  double scanSeconds = 0;
  double grepSeconds = 0;
  for (auto _ : state) {
    const double scan = secondsOfScan(keys);
    grepSeconds += secondsOfGrep();
    scanSeconds += scan;
    state.SetIterationTime(scan);
  }
  const double mebibytes =
      static_cast<double>(tree().bytes) * static_cast<double>(state.iterations()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(tree().bytes * state.iterations()));
  state.counters["scan_MiB_s"] = mebibytes / scanSeconds;
  state.counters["grep_MiB_s"] = mebibytes / grepSeconds;
  state.counters["of_grep"] = grepSeconds / scanSeconds;
}
BENCHMARK(BM_LeakScanBesideGrep)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
