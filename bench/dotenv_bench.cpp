// Throughput of DotEnv::parse and DotEnv::parseCompact on large .env texts
// of mixed lines, at 1, 10 and 100 MiB, each beside its peer: one memchr
// pass for the line feeds of the same text, timed in the same iterations.
//
// parseCompact is timed twice: into fresh entries each time, and into one
// DotEnvEntries read again and again, as a caller that reads many files
// does. Above 32 MiB of entries glibc maps fresh pages for every new block,
// so the fresh form also pays the kernel's first touch of each page there.
//
// Counters: of_memchr is the parse's speed as a share of the memchr pass's
// (1 would be as fast as a single scan); ns_per_byte the parse's time per
// byte, which stays flat across sizes when parsing is linear; memory the
// heap that the entries hold, as a multiple of the text's size; faults the
// page faults of one parse.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "orvo/envfiles/dotenv.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// About `size` bytes of the lines real .env files hold: plain and exported
// assignments, quoted values of each kind (some with escapes, some across
// lines), references, comments and blank lines, with LF and CR LF endings.
std::string mixedEnvText(std::size_t size) {
  std::mt19937 random(2024);
  std::string out;
  out.reserve(size + 256);
  std::size_t line = 0;
  while (out.size() < size) {
    const std::string n = std::to_string(line++);
    switch (random() % 10) {
      case 0:
        out += "# Settings for service " + n + "\n";
        break;
      case 1:
        out += "\n";
        break;
      case 2:
        out +=
            "export DATABASE_URL_" + n + "=postgres://user:pass@db.internal:5432/app_" + n + "\n";
        break;
      case 3:
        out += "API_KEY_" + n + "=\"sk_live_51H8xkQ2eZvKYlo2C\\n" + n + "\\\"quoted\\\"\"\n";
        break;
      case 4:
        out += "LITERAL_" + n + "='no $expansion here " + n + "'\r\n";
        break;
      case 5:
        out += "CERT_" + n + "=\"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU" + n +
               "\n-----END CERTIFICATE-----\"\n";
        break;
      case 6:
        out += "  TOKEN_" + n + " = orvo://shop/token-" + n + "  # moved to Orvo\n";
        break;
      case 7:
        out += "TEMPLATE_" + n + "=`${HOME}/cache/" + n + "`\n";
        break;
      default:
        out += "PLAIN_VALUE_" + n + "=some-plain-value-" + n + "\n";
        break;
    }
  }
  return out;
}

const std::string& textOfMiB(std::int64_t mebibytes) {
  static std::string texts[101];
  std::string& text = texts[mebibytes];
  if (text.empty()) text = mixedEnvText(static_cast<std::size_t>(mebibytes) << 20);
  return text;
}

std::size_t lineFeeds(const std::string& text) {
  std::size_t count = 0;
  const char* cursor = text.data();
  const char* end = cursor + text.size();
  while (const void* found = std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor))) {
    ++count;
    cursor = static_cast<const char*>(found) + 1;
  }
  return count;
}

std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Times `parse` (one of the forms) on the text of state.range(0) MiB.
template <class Parse>
void measureParsing(benchmark::State& state, Parse parse) {
  const std::string& text = textOfMiB(state.range(0));
  const auto size = static_cast<double>(text.size());

  const std::size_t heapBefore = heapInUse();
  double memory = 0;
  {
    const auto& entries = parse(text);
    memory = static_cast<double>(heapInUse() - heapBefore) / size;
    if (entries.empty()) state.SkipWithError("parse gave no entries");
  }

  Clock::duration parsing{};
  Clock::duration scanning{};
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto scanStart = Clock::now();
    benchmark::DoNotOptimize(lineFeeds(text));
    scanning += Clock::now() - scanStart;
    const long faultsBefore = pageFaults();
    state.ResumeTiming();

    const auto parseStart = Clock::now();
    {
      const auto& entries = parse(text);
      benchmark::DoNotOptimize(entries);
    }
    parsing += Clock::now() - parseStart;
    faults += pageFaults() - faultsBefore;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["of_memchr"] = seconds(scanning) / seconds(parsing);
  state.counters["ns_per_byte"] = seconds(parsing) * 1e9 / iterations / size;
  state.counters["memory"] = memory;
  state.counters["faults"] = static_cast<double>(faults) / iterations;
}

void BM_DotEnvParse(benchmark::State& state) {
  measureParsing(state, [](const std::string& text) { return orvo::DotEnv::parse(text); });
}
BENCHMARK(BM_DotEnvParse)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_DotEnvParseCompact(benchmark::State& state) {
  measureParsing(state, [](const std::string& text) { return orvo::DotEnv::parseCompact(text); });
}
BENCHMARK(BM_DotEnvParseCompact)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_DotEnvParseCompactReused(benchmark::State& state) {
  orvo::DotEnvEntries entries;
  measureParsing(state, [&entries](const std::string& text) -> const orvo::DotEnvEntries& {
    orvo::DotEnv::parseCompact(text, entries);
    return entries;
  });
}
BENCHMARK(BM_DotEnvParseCompactReused)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
