// Broker throughput: lookups over established helper connections, and the
// churn of publishers coming and going while helpers look up.
//
// The broker admits only signed peers, so the benchmark signs itself: run
// unsigned, it makes a throw-away anchor (trusted for the run in the build's
// trust-anchors folder), a team, and two copies of itself, one signed as the
// helper and one as the app, and becomes the helper copy. That process makes
// the broker in itself, starts the app copy, which publishes an endpoint, and
// measures; every key, copy and the anchor are removed when it ends. Each run
// has its own XDG_RUNTIME_DIR.
//
//   taskset -c 0,1 build/bench/bench/orvo_broker_bench     # two cores
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "orvo/base/uuid.hpp"
#include "orvo/broker/broker.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/protocol/agent_xpc.hpp"
#include "orvo/testing/temporary_folder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace codesign = orvo::platform::codesign;
namespace xpc = orvo::platform::xpc;
using namespace std::chrono_literals;

constexpr const char* kTeam = "ORVOBENCH1";
constexpr const char* kApp = "bench.orvo.app";
constexpr const char* kRoleVariable = "ORVO_BROKER_BENCH_ROLE";
constexpr const char* kFolderVariable = "ORVO_BROKER_BENCH_FOLDER";
constexpr const char* kAnchorVariable = "ORVO_BROKER_BENCH_ANCHOR";
constexpr auto kTimeout = 10s;

const orvo::OrvoIdentity& identity() {
  static const orvo::OrvoIdentity benchIdentity{kTeam, kApp};
  return benchIdentity;
}

[[noreturn]] void die(const std::string& message) {
  std::cerr << "orvo_broker_bench: " << message << "\n";
  std::exit(1);
}

// --- the unsigned start: sign two copies of this program, become the helper -----

[[noreturn]] void signAndBecomeTheHelper(char** argv) {
  // The folder outlives this process: the helper copy removes it when it ends.
  fs::path folder;
  try {
    folder = orvo::testing::makeTemporaryFolder("orvo-broker-bench", "/tmp");
  } catch (const std::system_error&) {
    die("cannot make a temporary folder");
  }

  auto anchor = codesign::SecretKey::generate();
  const fs::path anchors = codesign::TrustAnchors::configuredFolder();
  fs::create_directories(anchors);
  const fs::path anchorFile = anchors / ("bench-" + orvo::Uuid::random().string() + ".anchor");
  codesign::writeTrustAnchorFile(anchorFile, anchor.publicKey());
  auto teamKey = codesign::SecretKey::generate();
  auto certificate =
      codesign::issueCertificate(anchor, "Orvo benchmark team", kTeam, teamKey.publicKey());
  const codesign::TeamSigner signer{std::move(teamKey), std::move(certificate)};

  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const auto& [name, identifier] :
       {std::pair{"helper", identity().helperID()}, std::pair{"app", identity().appBundleID}}) {
    fs::copy_file(self, folder / name);
    codesign::signFile(folder / name, identifier, signer);
  }
  fs::create_directory(folder / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
  ::setenv(kRoleVariable, "helper", 1);
  ::setenv(kFolderVariable, folder.c_str(), 1);
  ::setenv(kAnchorVariable, anchorFile.c_str(), 1);
  ::execv((folder / "helper").c_str(), argv);
  fs::remove(anchorFile);
  fs::remove_all(folder);
  die("cannot run the signed copy");
}

// --- the app: publish, then serve until the helper goes away ---------------------

class SilentAgent final : public orvo::OrvoAgentXPC {
 public:
  void perform(orvo::Bytes, std::function<void(orvo::Bytes)> reply) override { reply({}); }
};

class AgentDelegate final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&,
                                 const std::shared_ptr<xpc::Connection>& connection) override {
    connection->setExportedInterface(orvo::OrvoAgentXPC::interface());
    connection->setExportedObject(std::make_shared<SilentAgent>());
    connection->resume();
    return true;
  }
};

bool published(orvo::BrokerPublishClient& client, const xpc::Endpoint& endpoint) {
  auto stored = client.publish(endpoint, kTimeout);
  return std::holds_alternative<bool>(stored) && std::get<bool>(stored);
}

// Reads commands on standard input: "hold" publishes over a connection that
// stays, "cycle" publishes over a new connection and ends it. Answers each
// with one line; ends with its input.
int runApp() {
  auto delegate = std::make_shared<AgentDelegate>();
  auto listener = xpc::Listener::anonymous();
  listener->setDelegate(delegate);
  listener->resume();
  std::unique_ptr<orvo::BrokerPublishClient> holder;
  std::string command;
  while (std::getline(std::cin, command)) {
    bool ok = false;
    if (command == "hold") {
      holder = std::make_unique<orvo::BrokerPublishClient>(identity());
      ok = published(*holder, listener->endpoint());
    } else if (command == "cycle") {
      orvo::BrokerPublishClient passing(identity());
      ok = published(passing, listener->endpoint());
    }
    std::cout << (ok ? "ok" : "failed") << std::endl;
  }
  return 0;
}

// --- the helper: the broker, the app and the measurements -------------------------

class AppProcess {
 public:
  explicit AppProcess(const fs::path& executable) {
    int toApp[2], fromApp[2];
    if (::pipe2(toApp, O_CLOEXEC) != 0 || ::pipe2(fromApp, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, toApp[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, fromApp[1], 1);
    ::setenv(kRoleVariable, "app", 1);
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      die("cannot start the app");
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::setenv(kRoleVariable, "helper", 1);
    ::close(toApp[0]);
    ::close(fromApp[1]);
    commands_ = ::fdopen(toApp[1], "w");
    answers_ = ::fdopen(fromApp[0], "r");
  }
  ~AppProcess() {
    std::fclose(commands_);
    std::fclose(answers_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool ask(const char* command) {
    std::fprintf(commands_, "%s\n", command);
    std::fflush(commands_);
    char line[64];
    return std::fgets(line, sizeof line, answers_) != nullptr && std::string(line) == "ok\n";
  }

 private:
  pid_t pid_ = -1;
  std::FILE* commands_ = nullptr;
  std::FILE* answers_ = nullptr;
};

std::shared_ptr<orvo::Broker>* broker = nullptr;
AppProcess* app = nullptr;

void lookupOnce(benchmark::State& state, orvo::BrokerLookupClient& client) {
  auto found = client.lookup(kTimeout);
  if (!std::holds_alternative<std::optional<xpc::Endpoint>>(found) ||
      !std::get<std::optional<xpc::Endpoint>>(found)) {
    state.SkipWithError("a lookup gave no endpoint");
  }
}

// Lookups per second, each benchmark thread with its own established
// connection to the lookup service.
void BM_LookupOverEstablishedConnections(benchmark::State& state) {
  orvo::BrokerLookupClient client(identity());
  lookupOnce(state, client);  // the connection is up and verified before timing
  for (auto _ : state) lookupOnce(state, client);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupOverEstablishedConnections)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// A publisher connects, publishes and goes away, and a helper looks up:
// cycles per second of the whole round.
void BM_PublishLookupChurn(benchmark::State& state) {
  orvo::BrokerLookupClient client(identity());
  for (auto _ : state) {
    if (!app->ask("cycle")) state.SkipWithError("the app could not publish");
    benchmark::DoNotOptimize(client.lookup(kTimeout));
  }
  if (!app->ask("hold")) state.SkipWithError("the app could not publish");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishLookupChurn)->UseRealTime();

void removeTheSetUp() {
  std::error_code ignored;
  if (const char* anchor = std::getenv(kAnchorVariable)) fs::remove(anchor, ignored);
  if (const char* folder = std::getenv(kFolderVariable)) fs::remove_all(folder, ignored);
}

int runHelper(int argc, char** argv) {
  std::atexit(removeTheSetUp);
  broker = new std::shared_ptr<orvo::Broker>(orvo::Broker::make(identity()));
  app = new AppProcess(fs::path(std::getenv(kFolderVariable)) / "app");
  if (!app->ask("hold")) die("the app could not publish its endpoint");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete app;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv(kRoleVariable);
  try {
    if (role == nullptr) signAndBecomeTheHelper(argv);
    if (std::string(role) == "app") return runApp();
    return runHelper(argc, argv);
  } catch (const std::exception& error) {
    removeTheSetUp();
    die(error.what());
  }
}
