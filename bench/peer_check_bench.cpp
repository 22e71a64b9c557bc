// The check of a peer process by code signature, cold and warm.
//
// The peer is a copy of /bin/sleep grown to 0.5 MB (the size of a small
// Orvo tool) and signed by a team of a throw-away anchor, which a private
// verifier trusts. It connects to a socket of this process and then execs
// that copy, so the connection's peer runs the signed file. A cold check
// reads and hashes the whole file: before each one the file's ctime is moved
// on (outside the timing), so the verifier's cache has no verdict for it. A
// warm check, once the file has settled, finds the verdict cached and hashes
// nothing.
//
//   build/bench/bench/orvo_peer_check_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/peer_check.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace codesign = orvo::platform::codesign;
using orvo::platform::os::UniqueFd;

constexpr std::string_view kIdentifier = "dev.orvo.bench.peer";
constexpr std::uintmax_t kExecutableBytes = 512 * 1024;

// The signed peer program, a connected peer running it, and a verifier
// that trusts its anchor; torn down at the end of the run.
struct PeerSetup {
  orvo::testing::TemporaryFolder folder{"orvo-peer-check-bench", "/tmp"};
  codesign::SecretKey anchor = codesign::SecretKey::generate();
  codesign::Verifier verifier{codesign::TrustAnchors({anchor.publicKey()})};
  codesign::Requirement requirement = *codesign::Requirement::parse(
      "anchor apple generic and certificate leaf[subject.OU] = \"BENCH\" and identifier \"" +
      std::string(kIdentifier) + "\"");
  fs::path program = folder / "peer";
  pid_t pid = -1;
  UniqueFd connection;

  PeerSetup() {
    fs::copy_file("/bin/sleep", program);
    fs::resize_file(program, kExecutableBytes);
    codesign::SecretKey team = codesign::SecretKey::generate();
    codesign::Certificate certificate =
        codesign::issueCertificate(anchor, "Bench Team", "BENCH", team.publicKey());
    codesign::signFile(program, kIdentifier, codesign::TeamSigner{std::move(team), certificate});
    connection = connectedPeer();
  }

  ~PeerSetup() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Moves the file's ctime on, so that no cached verdict fits it.
  void forget() const { ::chmod(program.c_str(), 0700); }

 private:
  UniqueFd connectedPeer() {
    const fs::path path = folder / "socket";
    UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 1) != 0) {
      throw std::runtime_error("cannot listen");
    }
    pid = ::fork();
    if (pid == 0) {
      const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // kept across the exec
      if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(1);
      ::execl(program.c_str(), "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The peer must have become the signed program before it is checked.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 1000 && fs::read_symlink(exe) != fs::canonical(program); ++i)
      ::usleep(1000);
    return accepted;
  }
};

// Made on first use; at exit the peer is killed and its folder removed.
PeerSetup& setup() {
  static PeerSetup made;
  return made;
}

void PeerCheck(benchmark::State& state, bool cold) {
  PeerSetup& peer = setup();
  // A verdict is kept only for a file that has settled since it was last
  // changed, as an installed program has.
  if (!cold) std::this_thread::sleep_for(codesign::VerdictCache::kSettleTime);
  const std::uint64_t inspectedBefore = peer.verifier.filesInspected();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      peer.forget();
      state.ResumeTiming();
    }
    if (!codesign::verifyPeer(peer.connection.get(), peer.requirement, peer.verifier)) {
      state.SkipWithError("the signed peer did not pass");
      break;
    }
  }
  state.counters["files_hashed_per_check"] = benchmark::Counter(
      static_cast<double>(peer.verifier.filesInspected() - inspectedBefore) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
  state.SetBytesProcessed(cold ? state.iterations() * static_cast<std::int64_t>(kExecutableBytes)
                               : 0);
}
BENCHMARK_CAPTURE(PeerCheck, cold, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(PeerCheck, warm, false)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a cold check costs in itself: reading the file, decoding its
// signature, checking the certificate and the team signature, and hashing,
// on this thread and with no cache.
void InspectFile(benchmark::State& state) {
  PeerSetup& peer = setup();
  const UniqueFd file(::open(peer.program.c_str(), O_RDONLY | O_CLOEXEC));
  for (auto _ : state) {
    if (codesign::inspectDescriptor(file.get(), peer.verifier.anchors()).status !=
        codesign::Inspection::Status::valid) {
      state.SkipWithError("the signed file did not verify");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kExecutableBytes));
}
BENCHMARK(InspectFile)->Unit(benchmark::kMicrosecond);

// The same cold check as the XPC listener asks for it: answered from one of
// the verifier's own threads, waited for here.
void PeerCheckOnCheckThreads(benchmark::State& state) {
  PeerSetup& peer = setup();
  std::mutex mutex;
  std::condition_variable answered;
  for (auto _ : state) {
    state.PauseTiming();
    peer.forget();
    state.ResumeTiming();
    std::optional<std::optional<pid_t>> verdict;
    codesign::verifyPeerAsync(peer.connection.get(), peer.requirement, peer.verifier,
                              [&](std::optional<pid_t> pid) {
                                std::lock_guard lock(mutex);
                                verdict = pid;
                                answered.notify_one();
                              });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return verdict.has_value(); });
    if (!*verdict) {
      state.SkipWithError("the signed peer did not pass");
      break;
    }
  }
}
BENCHMARK(PeerCheckOnCheckThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
