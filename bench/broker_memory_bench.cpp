// The broker's memory beside dbus-daemon's, both measured in the same run:
// another per-user daemon that holds many small, mostly idle connections.
//
// The broker admits only signed peers, so the benchmark signs itself, as
// the broker benchmark does: run unsigned, it makes a throw-away anchor
// (trusted for the run in the build's trust-anchors folder) and a team,
// signs a copy of the built orvo-broker as the broker and of itself as the
// helper, and becomes the helper copy. That copy starts the broker and a
// private dbus-daemon (its session configuration, on a socket of the run's
// own) and measures each at the same moments:
//
//   Memory/idle
//       both started, each having served one client, then left alone for
//       longer than the broker's pool threads may wait for work;
//   Memory/connections:256
//       with 256 clients connected to each at once, opened from 32 threads
//       at a time: lookup connections that each made one lookup, and bus
//       connections that each completed their Hello;
//   Memory/afterChurn
//       after ten rounds of opening and closing 256 such clients, then idle
//       as above: what a burst leaves behind.
//
// For each: `broker_rss_kib` and `dbus_rss_kib` (resident, the figure `ps`
// shows), `broker_private_kib` and `dbus_private_kib` (resident and mapped
// by no other process: what the daemon itself costs the machine, without
// the pages of shared libraries that other programs map too),
// `broker_anon_kib` and `dbus_anon_kib` (resident anonymous memory: heap,
// stacks and written data, which no other process shares, while a page of
// the program file counts as private only while no other process maps that
// file: a system bus's dbus-daemon shares its program's pages with the
// session bus's, and one user's broker has no one to share with), the ratios
// `rss_ratio`, `private_ratio` and `anon_ratio` (broker / dbus-daemon, lower
// is better), and `broker_threads`.
//
//   build/bench/bench/orvo_broker_memory_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvo/base/uuid.hpp"
#include "orvo/broker/client.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "bench/signed_copies.hpp"
#include "orvo/testing/temporary_folder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace codesign = orvo::platform::codesign;
using namespace std::chrono_literals;

constexpr const char* kTeam = "ORVOMEMB01";
constexpr const char* kFolderVariable = "ORVO_BROKER_MEMORY_BENCH_FOLDER";
constexpr const char* kAnchorVariable = "ORVO_BROKER_MEMORY_BENCH_ANCHOR";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr auto kTimeout = 10s;
constexpr int kConnections = 256;
constexpr int kOpeningThreads = 32;
constexpr int kChurnRounds = 10;
// Longer than a pool thread of the broker may wait for work before it ends.
constexpr auto kSettle = 2500ms;

const orvo::OrvoIdentity& identity() {
  static const orvo::OrvoIdentity benchIdentity{kTeam, ORVO_APP_BUNDLE_ID};
  return benchIdentity;
}

[[noreturn]] void die(const std::string& message) {
  std::cerr << "orvo_broker_memory_bench: " << message << "\n";
  std::exit(1);
}

// --- the unsigned start: sign the two copies, become the helper ---------------

[[noreturn]] void signAndBecomeTheHelper(char** argv) {
  const auto made = orvo::bench::signCopies(
      "orvo-broker-memory-bench", kTeam,
      {{fs::read_symlink("/proc/self/exe"), "helper", identity().helperID()},
       {ORVO_BROKER_PROGRAM, "broker", identity().brokerID()}});
  if (!made) die("cannot sign the copies");
  const fs::path& folder = made->folder;
  const fs::path& anchorFile = made->anchorFile;
  fs::create_directory(folder / "runtime");
  ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
  ::setenv(kFolderVariable, folder.c_str(), 1);
  ::setenv(kAnchorVariable, anchorFile.c_str(), 1);
  ::execv((folder / "helper").c_str(), argv);
  fs::remove(anchorFile);
  fs::remove_all(folder);
  die("cannot run the signed copy");
}

// --- the daemons ------------------------------------------------------------

// A daemon this process started, killed and reaped when it goes.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) die("cannot start " + arguments[0]);
  }
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool waitForFile(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Memory {
  double rssKiB = 0;
  double privateKiB = 0;
  double anonymousKiB = 0;
  double threads = 0;
};

// The figure `name` of /proc/<pid>/<file>, in the unit the file gives.
double procFigure(pid_t pid, const char* file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  die("no " + name + " in /proc/" + std::to_string(pid) + "/" + file);
}

Memory memoryOf(pid_t pid) {
  return Memory{procFigure(pid, "smaps_rollup", "Rss"),
                procFigure(pid, "smaps_rollup", "Private_Clean") +
                    procFigure(pid, "smaps_rollup", "Private_Dirty"),
                procFigure(pid, "smaps_rollup", "Anonymous"), procFigure(pid, "status", "Threads")};
}

// --- the clients --------------------------------------------------------------

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

// A client of the private bus that has completed its Hello.
Bus connectToBus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) die("sd_bus_new failed");
  Bus bus(raw);
  const char* unique = nullptr;
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_start(raw) < 0 || sd_bus_get_unique_name(raw, &unique) < 0) {
    die("cannot connect to the private bus");
  }
  return bus;
}

std::unique_ptr<orvo::BrokerLookupClient> connectToBroker() {
  auto client = std::make_unique<orvo::BrokerLookupClient>(identity());
  auto found = client->lookup(kTimeout);
  if (!std::holds_alternative<std::optional<orvo::platform::xpc::Endpoint>>(found)) {
    die("a lookup failed");
  }
  return client;
}

// kConnections clients of each daemon, opened from kOpeningThreads threads
// at once, as a burst of clients would come.
struct Clients {
  std::vector<std::unique_ptr<orvo::BrokerLookupClient>> broker;
  std::vector<Bus> bus;

  static Clients open(const std::string& busAddress) {
    Clients clients;
    clients.broker.resize(kConnections);
    clients.bus.resize(kConnections);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kOpeningThreads; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < kConnections;) {
          const auto slot = static_cast<std::size_t>(i);
          clients.broker[slot] = connectToBroker();
          clients.bus[slot] = connectToBus(busAddress);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return clients;
  }
};

// --- the runs -----------------------------------------------------------------

struct Daemons {
  fs::path folder;
  std::unique_ptr<Daemon> broker;
  std::unique_ptr<Daemon> dbus;
  std::string busAddress;

  static Daemons& get() {
    static Daemons daemons = start();
    return daemons;
  }

 private:
  static Daemons start() {
    Daemons daemons;
    daemons.folder = std::getenv(kFolderVariable);
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    daemons.broker = std::make_unique<Daemon>(std::vector<std::string>{daemons.folder / "broker"});
    if (!waitForFile(runtime / "orvo" / identity().lookupService())) die("the broker did not start");
    const fs::path busSocket = daemons.folder / "bus";
    daemons.busAddress = "unix:path=" + busSocket.string();
    daemons.dbus = std::make_unique<Daemon>(std::vector<std::string>{
        kDbusDaemon, "--session", "--nofork", "--nopidfile", "--address=" + daemons.busAddress});
    if (!waitForFile(busSocket)) die("dbus-daemon did not start");
    connectToBroker();
    connectToBus(daemons.busAddress);
    return daemons;
  }
};

void show(benchmark::State& state) {
  const Daemons& daemons = Daemons::get();
  const Memory broker = memoryOf(daemons.broker->pid());
  const Memory dbus = memoryOf(daemons.dbus->pid());
  state.counters["broker_rss_kib"] = broker.rssKiB;
  state.counters["dbus_rss_kib"] = dbus.rssKiB;
  state.counters["rss_ratio"] = broker.rssKiB / dbus.rssKiB;
  state.counters["broker_private_kib"] = broker.privateKiB;
  state.counters["dbus_private_kib"] = dbus.privateKiB;
  state.counters["private_ratio"] = broker.privateKiB / dbus.privateKiB;
  state.counters["broker_anon_kib"] = broker.anonymousKiB;
  state.counters["dbus_anon_kib"] = dbus.anonymousKiB;
  state.counters["anon_ratio"] = broker.anonymousKiB / dbus.anonymousKiB;
  state.counters["broker_threads"] = broker.threads;
}

void BM_MemoryIdle(benchmark::State& state) {
  Daemons::get();
  for (auto _ : state) std::this_thread::sleep_for(kSettle);
  show(state);
}
BENCHMARK(BM_MemoryIdle)->Name("Memory/idle")->Iterations(1)->UseRealTime();

void BM_MemoryWithConnections(benchmark::State& state) {
  const Daemons& daemons = Daemons::get();
  std::optional<Clients> clients;
  for (auto _ : state) clients = Clients::open(daemons.busAddress);
  show(state);
}
BENCHMARK(BM_MemoryWithConnections)
    ->Name("Memory/connections:256")
    ->Iterations(1)
    ->UseRealTime();

void BM_MemoryAfterChurn(benchmark::State& state) {
  const Daemons& daemons = Daemons::get();
  for (auto _ : state) {
    for (int round = 0; round < kChurnRounds; ++round) Clients::open(daemons.busAddress);
    std::this_thread::sleep_for(kSettle);
  }
  show(state);
}
BENCHMARK(BM_MemoryAfterChurn)->Name("Memory/afterChurn")->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kFolderVariable) == nullptr) {
    if (::access(kDbusDaemon, X_OK) != 0) die("needs dbus-daemon (Debian's dbus-daemon)");
    signAndBecomeTheHelper(argv);
  }
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
  }
  const fs::path folder = std::getenv(kFolderVariable);
  std::error_code ignored;
  fs::remove(std::getenv(kAnchorVariable), ignored);
  fs::remove_all(folder, ignored);
  return status;
}
