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
//       process: `hook_ms`, `scan_ms` and `hook_per_scan`;
//   DotenvxTrue
//       `dotenvx run -- true` with a .env holding the key (npm's
//       @dotenvx/dotenvx, as bench/peers/package-lock.json pins it; skipped,
//       saying so, when `npm ci` has not been run there), beside the same
//       `orvo exec` in the same iterations: `dotenvx_ms`, `exec_ms` and
//       `dotenvx_per_exec`;
//   SecretToolTrue
//       `secret-tool lookup project bench name key0` and then `true` (the
//       shell's `secret-tool lookup … && true` without the shell), against
//       a gnome-keyring-daemon of the benchmark's own on a private session
//       bus, unlocked with a test password and holding the same keys as
//       the 1,000-key store below, beside the same `orvo exec`:
//       `secret_tool_ms`, `exec_ms` and `secret_tool_per_exec`;
//   AppMemory
//       the resident memory of a second app (with a broker of its own)
//       whose store holds 1,000 keys, after it has answered `orvo hook`
//       with all of them to mask, beside that gnome-keyring-daemon's with
//       the same 1,000 items: `app_MiB`, `keyring_MiB`, `app_per_keyring`,
//       and `app_idle_MiB`, the app's before its first answer.
//
// The last lines it prints are a table of these figures, each beside its
// peer and its goal. The throughput of exec's masked output against
// `script` and a pipe is orvo_exec_relay_bench's.
//
// The set-up (signed copies, the store with the approval, the daemons) is
// road_setup.hpp's.
//
//   build/bench/bench/orvo_app_road_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/road_setup.hpp"
#include "orvo/agentservice/agent_xpc.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/platform/secrets/testing/keyring_session.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvo::bench::road;

namespace secrets = orvo::platform::secrets;

constexpr std::size_t kOutputBytes = 100 * 1024;
constexpr int kManyKeys = 1000;

// This process's environment with `changes` made: a variable set to a
// value, or removed where the value is empty.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (!changes.contains(entry.substr(0, entry.find('=')))) variables.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) variables.push_back(name + "=" + value);
  }
  return variables;
}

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

// The figures of this run, for the table printed at its end; a benchmark
// that did not run (or skipped) leaves its own empty.
struct Figures {
  std::optional<double> execMs, envMs, overheadMs;
  std::optional<double> dotenvxMs, execBesideDotenvxMs;
  std::optional<double> secretToolMs, execBesideSecretToolMs;
  std::optional<double> hookMs, scanMs;
  std::optional<double> appMiB, keyringMiB;
};
Figures& figures() {
  static Figures theFigures;
  return theFigures;
}

// One run of `orvo exec --env K=bench/key0 -- true` with the remembered
// approval, its wall time, or nothing when it did not run the command.
std::optional<double> execTrue() {
  const auto [status, seconds] =
      run({(folder() / "orvo").string(), "exec", "--env", "K=bench/key0", "--", "true"});
  if (status != 0) return std::nullopt;
  return seconds;
}
constexpr const char* kExecFailed =
    "orvo exec did not run the command (is the approval remembered?)";

// A resident set size in MiB, from /proc/<pid>/status, or nothing.
std::optional<double> residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return std::nullopt;
}


void BM_ExecTrue(benchmark::State& state) {
  RoadDaemons::get();
  const std::string orvo = (folder() / "orvo").string();
  double exec = 0, plain = 0, env = 0;
  for (auto _ : state) {
    const auto seconds = execTrue();
    if (!seconds) {
      state.SkipWithError(kExecFailed);
      return;
    }
    exec += *seconds;
    plain += run({"/bin/true"}).second;
    env += run({"/usr/bin/env", "K=" + keyValue(0), "/bin/true"}).second;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["exec_ms"] = milliseconds(exec / n);
  state.counters["true_ms"] = milliseconds(plain / n);
  state.counters["env_ms"] = milliseconds(env / n);
  state.counters["overhead_ms"] = milliseconds((exec - env) / n);
  figures().execMs = milliseconds(exec / n);
  figures().envMs = milliseconds(env / n);
  figures().overheadMs = milliseconds((exec - env) / n);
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
  figures().hookMs = milliseconds(hook / n);
  figures().scanMs = milliseconds(asked / n);
}
BENCHMARK(BM_HookRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A peer and `orvo exec -- true` timed in turns, each iteration: the mean
// of each in milliseconds, also as the counters `<peer>_ms`, `exec_ms` and
// `<peer>_per_exec`; nothing, with the benchmark skipped, when either failed.
struct PeerAndExec {
  double peerMs = 0, execMs = 0;
};
std::optional<PeerAndExec> timedBesideExec(benchmark::State& state, const std::string& peer,
                                           const std::function<std::optional<double>()>& runPeer) {
  double peerSeconds = 0, execSeconds = 0;
  for (auto _ : state) {
    const auto once = runPeer();
    if (!once) {
      state.SkipWithError((peer + " failed").c_str());
      return std::nullopt;
    }
    peerSeconds += *once;
    const auto exec = execTrue();
    if (!exec) {
      state.SkipWithError(kExecFailed);
      return std::nullopt;
    }
    execSeconds += *exec;
  }
  const double n = static_cast<double>(state.iterations());
  const PeerAndExec times{milliseconds(peerSeconds / n), milliseconds(execSeconds / n)};
  state.counters[peer + "_ms"] = times.peerMs;
  state.counters["exec_ms"] = times.execMs;
  state.counters[peer + "_per_exec"] = peerSeconds / execSeconds;
  return times;
}

void BM_DotenvxTrue(benchmark::State& state) {
  RoadDaemons::get();
  const std::string dotenvx = ORVO_SOURCE_DIR "/bench/peers/node_modules/.bin/dotenvx";
  if (::access(dotenvx.c_str(), X_OK) != 0) {
    state.SkipWithError("dotenvx is not installed: run npm ci in bench/peers "
                        "(scripts/install-dependencies.sh does, where npm is)");
    return;
  }
  std::ofstream(folder() / "work" / ".env") << "K=" << keyValue(0) << "\n";
  const auto times = timedBesideExec(state, "dotenvx", [&]() -> std::optional<double> {
    const auto [status, seconds] = run({dotenvx, "run", "--", "true"});
    if (status != 0) return std::nullopt;
    return seconds;
  });
  if (!times) return;
  figures().dotenvxMs = times->peerMs;
  figures().execBesideDotenvxMs = times->execMs;
}
BENCHMARK(BM_DotenvxTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A gnome-keyring-daemon of this run's own on a private session bus,
// holding the values of the 1,000-key store as items (project, name), or
// nothing, with `why`.
secrets::testing::KeyringSession* keyring(std::string& why) {
  static std::string failure;
  static secrets::testing::KeyringSession* const session =
      [&]() -> secrets::testing::KeyringSession* {
    auto* started = secrets::testing::KeyringSession::shared(
        secrets::testing::Keyring::gnomeKeyring, failure);
    if (started == nullptr) return nullptr;
    for (int i = 0; i < kManyKeys; ++i) {
      const std::string name = "key" + std::to_string(i);
      const auto stored = started->run({"secret-tool", "store", "--label=bench/" + name,
                                        "project", "bench", "name", name},
                                       keyValue(i));
      if (!stored || stored->first != 0) {
        failure = "secret-tool store failed for " + name;
        return nullptr;
      }
    }
    return started;
  }();
  why = failure;
  return session;
}

// The process that owns `name` on the keyring's bus, or nothing.
std::optional<pid_t> ownerOf(const secrets::testing::KeyringSession& session,
                             const std::string& name) {
  const auto answer = session.run(
      {"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--type=method_call",
       "--print-reply", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
       "string:" + name});
  const auto at = answer ? answer->second.find("uint32 ") : std::string::npos;
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(answer->second.substr(at + 7)));
}

std::vector<std::string> keyringEnvironment(const secrets::testing::KeyringSession& session) {
  std::vector<std::string> variables;
  for (const auto& [name, value] : session.environment()) variables.push_back(name + "=" + value);
  return variables;
}

void BM_SecretToolTrue(benchmark::State& state) {
  RoadDaemons::get();
  std::string why;
  const auto* session = keyring(why);
  if (session == nullptr) {
    state.SkipWithError(("no private keyring: " + why).c_str());
    return;
  }
  const auto environment = keyringEnvironment(*session);
  const auto times = timedBesideExec(state, "secret_tool", [&]() -> std::optional<double> {
    const auto [status, seconds] =
        run({"secret-tool", "lookup", "project", "bench", "name", "key0"}, {}, environment);
    if (status != 0) return std::nullopt;
    return seconds + run({"/bin/true"}).second;
  });
  if (!times) return;
  figures().secretToolMs = times->peerMs;
  figures().execBesideSecretToolMs = times->execMs;
}
BENCHMARK(BM_SecretToolTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A second broker and app, with runtime and data folders of their own and no
// session bus, whose store holds kManyKeys keys.
struct ManyKeyDaemons {
  pid_t broker = -1;
  pid_t app = -1;
  std::vector<std::string> environment;

  ManyKeyDaemons() {
    const fs::path home = folder() / "many";
    for (const char* sub : {"runtime", "data"}) fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    writeStoreOf(home / "data", kManyKeys);
    environment = environmentWith({{"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"DBUS_SESSION_BUS_ADDRESS", ""}});
    broker = RoadDaemons::spawn({(folder() / "orvo-broker").string()}, environment);
    app = RoadDaemons::spawn({(folder() / "orvo-app").string(), "serve"}, environment);
  }
  ~ManyKeyDaemons() {
    for (const pid_t pid : {app, broker}) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ManyKeyDaemons(const ManyKeyDaemons&) = delete;
  ManyKeyDaemons& operator=(const ManyKeyDaemons&) = delete;

  int client(const std::vector<std::string>& words, const fs::path& input = {}) const {
    std::vector<std::string> arguments{(folder() / "orvo").string()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return run(arguments, input, environment).first;
  }
};

void BM_AppMemory(benchmark::State& state) {
  RoadDaemons::get();
  const ManyKeyDaemons many;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (many.client({"status"}) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the app with 1,000 keys did not start");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string why;
  const auto* session = keyring(why);
  const auto keyringDaemon = session ? ownerOf(*session, "org.freedesktop.secrets") : std::nullopt;
  if (!keyringDaemon) {
    state.SkipWithError(("no private keyring to compare with: " + why).c_str());
    return;
  }
  const auto idle = residentMiB(many.app);
  std::optional<double> app, peer;
  for (auto _ : state) {
    // Each hook answer masks with every stored key.
    for (int i = 0; i < 10; ++i) {
      if (many.client({"hook"}, hookInput()) != 0) {
        state.SkipWithError("orvo hook failed against the app with 1,000 keys");
        return;
      }
    }
    const auto key0 = session->run({"secret-tool", "lookup", "project", "bench", "name", "key0"});
    if (!key0 || key0->second != keyValue(0)) {
      state.SkipWithError("the keyring does not hold the keys");
      return;
    }
    app = residentMiB(many.app);
    peer = residentMiB(*keyringDaemon);
  }
  if (!idle || !app || !peer) {
    state.SkipWithError("no resident set size in /proc");
    return;
  }
  state.counters["app_idle_MiB"] = *idle;
  state.counters["app_MiB"] = *app;
  state.counters["keyring_MiB"] = *peer;
  state.counters["app_per_keyring"] = *app / *peer;
  figures().appMiB = app;
  figures().keyringMiB = peer;
}
BENCHMARK(BM_AppMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// `value` with `decimals` decimals, then `unit`; "not run" for nothing.
std::string cell(const std::optional<double>& value, int decimals, const std::string& unit) {
  if (!value) return "not run";
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << *value << unit;
  return text.str();
}

std::optional<double> ratio(const std::optional<double>& over, const std::optional<double>& under) {
  if (!over || !under || *under == 0) return std::nullopt;
  return *over / *under;
}

// The goal's verdict: "met", "NOT met", or nothing to say.
std::string verdict(const std::optional<double>& value, bool (*met)(double)) {
  if (!value) return "";
  return met(*value) ? "met" : "NOT met";
}

void printTable() {
  const Figures& f = figures();
  struct Row {
    std::string what, figure, peer, ratio, goal;
  };
  const std::vector<Row> rows = {
      {"orvo exec -- true, consent remembered", cell(f.execMs, 2, " ms"),
       "env K=v true " + cell(f.envMs, 2, " ms"),
       "overhead " + cell(f.overheadMs, 2, " ms"),
       "overhead <= 5 ms: " + verdict(f.overheadMs, [](double ms) { return ms <= 5.0; })},
      {"orvo exec -- true, beside dotenvx", cell(f.execBesideDotenvxMs, 2, " ms"),
       "dotenvx run -- true " + cell(f.dotenvxMs, 2, " ms"),
       cell(ratio(f.dotenvxMs, f.execBesideDotenvxMs), 1, "x faster"),
       ">= 10x faster: " + verdict(ratio(f.dotenvxMs, f.execBesideDotenvxMs),
                                   [](double times) { return times >= 10.0; })},
      {"orvo exec -- true, beside secret-tool", cell(f.execBesideSecretToolMs, 2, " ms"),
       "secret-tool lookup && true " + cell(f.secretToolMs, 2, " ms"),
       cell(ratio(f.secretToolMs, f.execBesideSecretToolMs), 2, "x faster"), ""},
      {"orvo hook, 100 KiB of output, 100 keys", cell(f.hookMs, 2, " ms"),
       "the app's scan of it " + cell(f.scanMs, 2, " ms"),
       cell(ratio(f.hookMs, f.scanMs), 1, "x its time"), ""},
      {"the app's resident memory, 1,000 keys", cell(f.appMiB, 1, " MiB"),
       "gnome-keyring-daemon, same items " + cell(f.keyringMiB, 1, " MiB"),
       cell(ratio(f.appMiB, f.keyringMiB), 2, "x its memory"),
       "< 20 MiB: " + verdict(f.appMiB, [](double mib) { return mib < 20.0; })},
      {"masked output through orvo exec's relay", "orvo_exec_relay_bench",
       "script -qc and cat | cat", "of_script, of_pipe", ""},
  };
  std::printf("\nThe road, measured in this run:\n");
  std::printf("%-42s | %-22s | %-44s | %-20s | %s\n", "what", "figure", "peer, same run", "ratio",
              "goal");
  for (const Row& row : rows) {
    std::printf("%-42s | %-22s | %-44s | %-20s | %s\n", row.what.c_str(), row.figure.c_str(),
                row.peer.c_str(), row.ratio.c_str(), row.goal.c_str());
  }
}


}  // namespace

int main(int argc, char** argv) {
  return orvo::bench::road::runRoadBenchmarks("orvo-app-road-bench", argc, argv, printTable);
}
