// Throughput of DotEnv::parse on a large .env text of mixed lines.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "orvo/envfiles/dotenv.hpp"

namespace {

// About 10 MB of the lines real .env files hold: plain and exported
// assignments, quoted values of each kind (some with escapes, some across
// lines), references, comments and blank lines, with LF and CR LF endings.
const std::string& mixedEnvText() {
  static const std::string text = [] {
    constexpr std::size_t kSize = 10 * 1024 * 1024;
    std::mt19937 random(2024);
    std::string out;
    out.reserve(kSize + 256);
    std::size_t line = 0;
    while (out.size() < kSize) {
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
  }();
  return text;
}

void BM_DotEnvParse(benchmark::State& state) {
  const std::string& text = mixedEnvText();
  for (auto _ : state) {
    auto entries = orvo::DotEnv::parse(text);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DotEnvParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
