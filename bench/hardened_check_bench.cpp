// The hardened check of a peer process: by its groups, read from
// /proc/<pid>/status, in place of reading and hashing its file.
//
// The peer is /bin/sleep, started by this program; its role is given the
// group the peer runs with. Since the peer is not set-group-ID (that needs
// an install as root), it fails the check, on the same road a hardened peer
// passes: the status file is opened, read and parsed, and in
// VerifyProcessByGroup the pidfd is asked whether the process is alive, as
// for every check. Compare with orvo_peer_check_bench's warm check of a file.
//
//   build/bench/bench/orvo_hardened_check_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvo/platform/codesign/hardening.hpp"
#include "orvo/platform/codesign/peer_check.hpp"
#include "orvo/platform/os/unique_fd.hpp"

extern char** environ;

namespace {

namespace codesign = orvo::platform::codesign;

const std::string kIdentifier = "dev.orvo.bench.hardened";

// A sleeping child and its pidfd, for the whole run.
struct Peer {
  pid_t pid = -1;
  orvo::platform::os::UniqueFd pidfd;

  Peer() {
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) pid = -1;
    if (pid > 0) pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  ~Peer() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

Peer& peer() {
  static Peer* const started = new Peer;  // ended at the end of main
  return *started;
}

const codesign::Requirement& requirement() {
  static const codesign::Requirement parsed = *codesign::Requirement::parse(
      "anchor apple generic and certificate leaf[subject.OU] = \"BENCH\" and identifier \"" +
      kIdentifier + "\"");
  return parsed;
}

codesign::HardenedRole role() { return {{kIdentifier, "BENCH"}, "bench", ::getegid()}; }

void ReadAndParseStatus(benchmark::State& state) {
  if (peer().pid <= 0) state.SkipWithError("no peer");
  const codesign::HardenedRole checked = role();
  for (auto _ : state) {
    benchmark::DoNotOptimize(codesign::satisfiesByRole(peer().pid, checked, requirement()));
  }
}
BENCHMARK(ReadAndParseStatus);

void VerifyProcessByGroup(benchmark::State& state) {
  if (peer().pid <= 0) state.SkipWithError("no peer");
  codesign::Hardening::configure({role()});
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        codesign::verifyProcess(peer().pidfd.get(), peer().pid, requirement()));
  }
  codesign::Hardening::configure({});
}
BENCHMARK(VerifyProcessByGroup);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  peer();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &peer();
  return 0;
}
