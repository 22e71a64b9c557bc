// Output throughput of exec's relay (orvo/platform/exec), with a filter
// that passes every byte, beside the programs a user would otherwise run
// the command with, timed in the same iterations:
//
// - through a pty: `cat FILE` under the relay in a pseudo-terminal, against
//   `script -qc 'cat FILE' /dev/null`, both with a pty of this program's as
//   their terminal, which it reads to the end;
// - through pipes: `cat FILE` under the relay without a terminal, against
//   `cat FILE | cat`, both writing into a pipe that this program reads.
//
// FILE is 64 MiB of text lines in a temporary folder. Counters: of_script
// and of_pipe are the relay's speed as a multiple of its peer's (above 1 is
// faster); MB/s for each side is the file's size over its time.
//
//   build/dev/bench/orvo_exec_relay_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvo/platform/exec/exec.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/testing/temporary_folder.hpp"

extern char** environ;

namespace {

namespace exec = orvo::platform::exec;
using Clock = std::chrono::steady_clock;
using orvo::platform::os::UniqueFd;

constexpr std::size_t fileSize = 64 << 20;

// Lines of 20 to 120 printable characters, as a build log might print.
const std::string& sampleFile() {
  static orvo::testing::TemporaryFolder folder{"orvo-exec-bench"};
  static const std::string path = [] {
    std::mt19937 random(7);
    std::string text;
    text.reserve(fileSize + 128);
    while (text.size() < fileSize) {
      const std::size_t length = 20 + random() % 100;
      for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('!' + random() % 94);
      text += '\n';
    }
    text.resize(fileSize);
    const std::string file = (folder / "output.txt").string();
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }();
  return path;
}

// `cat FILE` under the relay, in this (forked) process, as the client runs it.
[[noreturn]] void relayCat(const std::string& file) {
  exec::Command command{{"cat", file}, {}, {}};
  command.environment.set("PATH", "/usr/bin:/bin");
  exec::PassThrough output;
  exec::PassThrough error;
  try {
    const exec::RunResult result = exec::run(std::move(command), output, error);
    ::_exit(result.termination == orvo::platform::os::Termination::exited(0) ? 0 : 1);
  } catch (...) {
    ::_exit(2);
  }
}

[[noreturn]] void execute(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& word : arguments) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execve(argv[0], argv.data(), environ);
  ::_exit(127);
}

// Starts `body` in a child whose standard output (and, with a pty, its
// input and error, as the session's terminal) this process reads; reads
// all it prints and waits for it. Returns the time taken, or nothing when
// the child failed.
template <typename Body>
std::optional<Clock::duration> timeChild(bool inTerminal, Body body) {
  int reading = -1;
  int writing = -1;
  if (inTerminal) {
    const winsize size{50, 160, 0, 0};
    if (::openpty(&reading, &writing, nullptr, nullptr, &size) != 0) return std::nullopt;
  } else {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    reading = ends[0];
    writing = ends[1];
  }
  UniqueFd from(reading);
  UniqueFd to(writing);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    if (inTerminal) {
      ::setsid();
      ::ioctl(writing, TIOCSCTTY, 0);
      ::dup2(writing, 0);
      ::dup2(writing, 2);
    } else {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(writing, 1);
    ::close(reading);
    body();
  }
  to.reset();
  std::vector<char> buffer(1 << 16);
  while (::read(from.get(), buffer.data(), buffer.size()) > 0) {
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto taken = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return taken;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Times the relay and its peer alternately, each iteration once each.
template <typename Relay, typename Peer>
void measure(benchmark::State& state, bool inTerminal, const char* ratioName, Relay relay,
             Peer peer) {
  Clock::duration relayTime{};
  Clock::duration peerTime{};
  for (auto _ : state) {
    const std::optional<Clock::duration> relayed = timeChild(inTerminal, relay);
    const std::optional<Clock::duration> peered = timeChild(inTerminal, peer);
    if (!relayed || !peered) {
      state.SkipWithError("a child failed");
      return;
    }
    relayTime += *relayed;
    peerTime += *peered;
    state.SetIterationTime(seconds(*relayed));
  }
  const double bytes = static_cast<double>(fileSize) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters[ratioName] = seconds(peerTime) / seconds(relayTime);
  state.counters["relay_MB/s"] = bytes / seconds(relayTime) / 1e6;
  state.counters["peer_MB/s"] = bytes / seconds(peerTime) / 1e6;
}

void BM_RelayThroughPty(benchmark::State& state) {
  const std::string& file = sampleFile();
  measure(
      state, true, "of_script", [&file] { relayCat(file); },
      [&file] {
        execute({"/usr/bin/script", "-qc", "cat '" + file + "'", "/dev/null"});
      });
}
BENCHMARK(BM_RelayThroughPty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RelayThroughPipes(benchmark::State& state) {
  const std::string& file = sampleFile();
  measure(
      state, false, "of_pipe", [&file] { relayCat(file); },
      [&file] {
        execute({"/bin/sh", "-c", "cat '" + file + "' | cat"});
      });
}
BENCHMARK(BM_RelayThroughPipes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
