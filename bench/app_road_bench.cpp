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
// The benchmark signs itself, as the broker benchmark does: run unsigned,
// it makes a throw-away team and signs copies of the broker and the app as
// their roles and of the client and itself as the helper, then becomes the
// helper copy. That copy writes a store of 100 keys and the remembered
// approval for the run above straight into a data folder of its own (no
// consent is asked in the run, so no polkit agent is needed), and starts
// the broker and the app on it.
//
//   build/bench/bench/orvo_app_road_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/signed_copies.hpp"
#include "orvo/agentservice/agent_xpc.hpp"
#include "orvo/base/date.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/platform/secrets/master_key.hpp"
#include "orvo/platform/secrets/store_files.hpp"
#include "orvo/protocol/agent_coding.hpp"
#include "orvo/store/key_store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace secrets = orvo::platform::secrets;
using namespace std::chrono_literals;

constexpr const char* kTeam = "ORVOROAD01";
constexpr const char* kFolderVariable = "ORVO_APP_ROAD_BENCH_FOLDER";
constexpr const char* kAnchorVariable = "ORVO_APP_ROAD_BENCH_ANCHOR";
constexpr int kKeys = 100;
constexpr std::size_t kOutputBytes = 100 * 1024;

const orvo::OrvoIdentity& identity() {
  static const orvo::OrvoIdentity benchIdentity{kTeam, ORVO_APP_BUNDLE_ID};
  return benchIdentity;
}

[[noreturn]] void die(const std::string& message) {
  std::cerr << "orvo_app_road_bench: " << message << "\n";
  std::exit(1);
}

fs::path folder() { return std::getenv(kFolderVariable); }

// Key i's value: 40 bytes that stand in no ordinary text.
std::string keyValue(int i) {
  std::string value = "sk_road_" + std::to_string(i) + "_";
  while (value.size() < 40) value += static_cast<char>('a' + (value.size() * 7 + i) % 26);
  return value;
}

[[noreturn]] void signAndBecomeTheHelper(char** argv) {
  const auto made = orvo::bench::signCopies(
      "orvo-app-road-bench", kTeam,
      {{fs::read_symlink("/proc/self/exe"), "helper", identity().helperID()},
       {ORVO_BROKER_PROGRAM, "orvo-broker", identity().brokerID()},
       {ORVO_APP_PROGRAM, "orvo-app", identity().appBundleID},
       {ORVO_CLIENT_PROGRAM, "orvo", identity().helperID()}});
  if (!made) die("cannot sign the copies");
  for (const char* sub : {"runtime", "data", "work"}) fs::create_directory(made->folder / sub);
  ::setenv("XDG_RUNTIME_DIR", (made->folder / "runtime").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (made->folder / "data").c_str(), 1);
  ::setenv(kFolderVariable, made->folder.c_str(), 1);
  ::setenv(kAnchorVariable, made->anchorFile.c_str(), 1);
  ::execv((made->folder / "helper").c_str(), argv);
  fs::remove(made->anchorFile);
  fs::remove_all(made->folder);
  die("cannot run the signed copy");
}

// Runs `arguments` in the work folder, standard input from `input` (or
// /dev/null), output to /dev/null, and gives its status and its wall time.
std::pair<int, double> run(const std::vector<std::string>& arguments, const fs::path& input = {}) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, (folder() / "work").c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return {-1, 0};
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seconds};
}

// What `orvo whoami` names as the caller, as the app keys an approval by it.
std::string caller() {
  const fs::path output = folder() / "whoami.txt";
  const std::string client = (folder() / "orvo").string();
  std::vector<char*> argv{const_cast<char*>(client.c_str()), const_cast<char*>("whoami"), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = -1;
  ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::waitpid(pid, nullptr, 0);
  std::ifstream in(output);
  std::string line, name, id;
  while (std::getline(in, line)) {
    if (line.starts_with("Name: ")) name = line.substr(6);
    if (line.starts_with("Identifier: ")) id = line.substr(12);
  }
  return name + " (" + id + ")";
}

// A store of kKeys keys with the approval for `orvo exec --env
// K=bench/key0 -- true` in the work folder, sealed under a key file.
void writeStore() {
  const auto files = secrets::StoreFiles::in(folder() / "data" / "orvo");
  fs::create_directories(files.store.parent_path());
  auto store =
      orvo::KeyStore::open(files, secrets::MasterKeys(files, secrets::SecretServiceUse::never));
  orvo::StoreContents contents;
  for (int i = 0; i < kKeys; ++i) {
    const std::string value = keyValue(i);
    contents.keys.push_back(orvo::StoredKey{"bench", "key" + std::to_string(i),
                                            orvo::SecretBytes(value.begin(), value.end()),
                                            std::nullopt, orvo::Date::now(), false});
  }
  contents.approvals.push_back(orvo::RememberedApproval{
      "true", (folder() / "work").string(),
      {orvo::OrvoReference{"bench", "key0"}.description()}, caller(),
      orvo::Date::fromTimePoint(std::chrono::system_clock::now() + 8h)});
  store.save(std::move(contents));
}

// Claude Code's PostToolUse of a command that printed kOutputBytes holding
// key 0, as the hook reads it.
std::string toolOutput() {
  std::string output;
  while (output.size() < kOutputBytes) output += "build step " + std::to_string(output.size()) + " ok\\n";
  output += "token=" + keyValue(0);
  return output;
}

struct Daemons {
  pid_t broker = -1;
  pid_t app = -1;
  fs::path hookInput;

  static Daemons& get() {
    static Daemons daemons = start();
    return daemons;
  }
  ~Daemons() {
    for (const pid_t pid : {app, broker}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

 private:
  static pid_t spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      die("cannot start " + arguments[0]);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static Daemons start() {
    writeStore();
    Daemons daemons;
    daemons.broker = spawn({(folder() / "orvo-broker").string()});
    daemons.app = spawn({(folder() / "orvo-app").string(), "serve"});
    daemons.hookInput = folder() / "hook.json";
    std::ofstream(daemons.hookInput)
        << R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"},)"
        << R"("tool_response":{"stdout":")" << toolOutput() << R"(","stderr":""},"cwd":"/tmp"})";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (run({(folder() / "orvo").string(), "status"}).first != 0) {
      if (std::chrono::steady_clock::now() > deadline) die("the app did not start");
      std::this_thread::sleep_for(50ms);
    }
    return daemons;
  }
};

double milliseconds(double seconds) { return seconds * 1e3; }

void BM_ExecTrue(benchmark::State& state) {
  const Daemons& daemons = Daemons::get();
  (void)daemons;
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
  const Daemons& daemons = Daemons::get();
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
    const auto [status, seconds] = run({orvo, "hook"}, daemons.hookInput);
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
  if (std::getenv(kFolderVariable) == nullptr) signAndBecomeTheHelper(argv);
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  const fs::path made = folder();
  std::error_code ignored;
  fs::remove(std::getenv(kAnchorVariable), ignored);
  fs::remove_all(made, ignored);
  return status;
}
