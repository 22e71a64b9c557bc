// The set-up of the benchmarks that take the road a user and an agent take,
// through the real broker, app and client, each a separate process of the
// built programs (ORVO_BROKER_PROGRAM, ORVO_APP_PROGRAM, ORVO_CLIENT_PROGRAM).
//
// A benchmark run unsigned calls signAndBecomeTheHelper first: it makes a
// throw-away team and signs copies of the broker and the app as their roles
// and of the client and itself as the helper (signed_copies.hpp), then
// becomes the helper copy. That copy writes a store of kKeys keys and the
// remembered approval for `orvo exec --env K=bench/key0 -- true` in the work
// folder straight into a data folder of its own (no consent is asked in the
// run, so no polkit agent is needed), and starts the broker and the app on
// it (RoadDaemons::get). cleanUp removes it all when the run ends.
#pragma once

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
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/signed_copies.hpp"
#include "orvo/base/date.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/platform/secrets/master_key.hpp"
#include "orvo/platform/secrets/store_files.hpp"
#include "orvo/protocol/records.hpp"
#include "orvo/store/key_store.hpp"

extern char** environ;

namespace orvo::bench::road {

namespace fs = std::filesystem;

inline constexpr const char* kTeam = "ORVOROAD01";
inline constexpr const char* kFolderVariable = "ORVO_APP_ROAD_BENCH_FOLDER";
inline constexpr const char* kAnchorVariable = "ORVO_APP_ROAD_BENCH_ANCHOR";
inline constexpr int kKeys = 100;

inline const OrvoIdentity& identity() {
  static const OrvoIdentity benchIdentity{kTeam, ORVO_APP_BUNDLE_ID};
  return benchIdentity;
}

[[noreturn]] inline void die(const std::string& message) {
  std::cerr << fs::path(::program_invocation_name).filename().string() << ": " << message << "\n";
  std::exit(1);
}

// The folder of the signed copies, once the benchmark is the helper copy.
inline fs::path folder() { return std::getenv(kFolderVariable); }

// Key i's value: 40 bytes that stand in no ordinary text.
inline std::string keyValue(int i) {
  std::string value = "sk_road_" + std::to_string(i) + "_";
  while (value.size() < 40) value += static_cast<char>('a' + (value.size() * 7 + i) % 26);
  return value;
}

[[noreturn]] inline void signAndBecomeTheHelper(const std::string& folderPrefix, char** argv) {
  const auto made = signCopies(folderPrefix, kTeam,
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

// Removes the anchor and the folder of the signed copies.
inline void cleanUp() {
  const fs::path made = folder();
  std::error_code ignored;
  fs::remove(std::getenv(kAnchorVariable), ignored);
  fs::remove_all(made, ignored);
}

// Pointers to `variables`, ended by a null, for an exec's environment.
inline std::vector<char*> environmentPointers(const std::vector<std::string>& variables) {
  std::vector<char*> pointers;
  for (const auto& variable : variables) pointers.push_back(const_cast<char*>(variable.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Runs `arguments` (a program found on PATH when not a path) in the work
// folder, standard input from `input` (or /dev/null), output to /dev/null,
// in `environment` (or this process's), and gives its status and its wall
// time.
inline std::pair<int, double> run(const std::vector<std::string>& arguments,
                                  const fs::path& input = {},
                                  const std::optional<std::vector<std::string>>& environment = {}) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<char*> envp = environment ? environmentPointers(*environment) : std::vector<char*>{};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, (folder() / "work").c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                                    environment ? envp.data() : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return {-1, 0};
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seconds};
}

// The caller that the client names when this process starts it, as `orvo
// whoami` shows it, and as the app keys an approval by it.
inline CallerApp caller() {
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
  std::string line;
  CallerApp app;
  while (std::getline(in, line)) {
    if (line.starts_with("Name: ")) app.name = line.substr(6);
    if (line.starts_with("Identifier: ")) app.identifier = app.path = line.substr(12);
  }
  return app;
}

// The command, folder and key of the remembered approval.
inline constexpr const char* kApprovedCommand = "true";
inline const OrvoReference& approvedKey() {
  static const OrvoReference key{"bench", "key0"};
  return key;
}

// A store of `keys` keys in the data folder `data`, sealed under a key
// file, with `approvals`.
inline void writeStoreOf(const fs::path& data, int keys,
                         std::vector<RememberedApproval> approvals = {}) {
  namespace secrets = platform::secrets;
  const auto files = secrets::StoreFiles::in(data / "orvo");
  fs::create_directories(files.store.parent_path());
  auto store = KeyStore::open(files, secrets::MasterKeys(files, secrets::SecretServiceUse::never));
  StoreContents contents;
  for (int i = 0; i < keys; ++i) {
    const std::string value = keyValue(i);
    contents.keys.push_back(StoredKey{"bench", "key" + std::to_string(i),
                                      SecretBytes(value.begin(), value.end()), std::nullopt,
                                      Date::now(), false});
  }
  contents.approvals = std::move(approvals);
  store.save(std::move(contents));
}

// A store of kKeys keys with the approval for `orvo exec --env
// K=bench/key0 -- true` in the work folder.
inline void writeStore() {
  using namespace std::chrono_literals;
  const CallerApp helper = caller();
  writeStoreOf(folder() / "data", kKeys,
               {RememberedApproval{kApprovedCommand, (folder() / "work").string(),
                                   {approvedKey().description()},
                                   helper.name + " (" + helper.identifier + ")",
                                   Date::fromTimePoint(std::chrono::system_clock::now() + 8h)}});
}

// The broker and the app, started on the store once, and ended when the
// benchmark ends.
struct RoadDaemons {
  pid_t broker = -1;
  pid_t app = -1;

  static RoadDaemons& get() {
    static RoadDaemons daemons = start();
    return daemons;
  }
  ~RoadDaemons() {
    for (const pid_t pid : {app, broker}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // Starts a daemon, its standard error to /dev/null, in `environment` (or
  // this process's).
  static pid_t spawn(std::vector<std::string> arguments,
                     const std::optional<std::vector<std::string>>& environment = {}) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::vector<char*> envp =
        environment ? environmentPointers(*environment) : std::vector<char*>{};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                      environment ? envp.data() : environ) != 0) {
      die("cannot start " + arguments[0]);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

 private:

  static RoadDaemons start() {
    using namespace std::chrono_literals;
    writeStore();
    RoadDaemons daemons;
    daemons.broker = spawn({(folder() / "orvo-broker").string()});
    daemons.app = spawn({(folder() / "orvo-app").string(), "serve"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (run({(folder() / "orvo").string(), "status"}).first != 0) {
      if (std::chrono::steady_clock::now() > deadline) die("the app did not start");
      std::this_thread::sleep_for(50ms);
    }
    return daemons;
  }
};

// The main function of a road benchmark: signs and becomes the helper when
// run unsigned, runs the benchmarks asked for, then `afterward` (a summary
// of their figures, say), and cleans up.
inline int runRoadBenchmarks(const std::string& folderPrefix, int argc, char** argv,
                             const std::function<void()>& afterward = {}) {
  if (std::getenv(kFolderVariable) == nullptr) signAndBecomeTheHelper(folderPrefix, argv);
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    if (afterward) afterward();
  }
  benchmark::Shutdown();
  cleanUp();
  return status;
}

}  // namespace orvo::bench::road
