// Speed of the XPC layer against the kernel's own limit.
//
//   RawSeqpacketRoundTrip     a 16-byte ping-pong between two threads over a
//                             SOCK_SEQPACKET socket pair: the physical limit;
//   InvocationRoundTrip       an invocation of echo:reply: with 16 bytes and
//                             its reply, over an established connection to a
//                             listener of this process: through a proxy whose
//                             reply a pool thread hands to the waiting
//                             caller, and through a synchronous proxy, whose
//                             caller reads the reply itself; each iteration also
//                             runs one raw ping-pong as above, timed apart,
//                             so that `raw_ns` and `ratio_to_raw` compare
//                             the two under the very same load, and
//                             `switches` and `raw_switches` count the
//                             context switches of each;
//   ConnectCheckFirstReply    a new connection to a named service whose
//                             listener checks the code signature, and its
//                             first reply: warm (the verifier has the
//                             executable cached) and cold (the executable's
//                             ctime is changed before each, so it is read and
//                             hashed again); and mutual, warm, where the
//                             connecting side also checks the serving process
//                             (setCodeSigningRequirement), as Orvo's clients do,
//                             and confirms that the checked process serves the
//                             socket before the first invocation goes out;
//                             that confirmation round trip is also timed alone,
//                             after the path, on raw connections to the same
//                             listener (`confirmation_ns`), so that
//                             `without_confirmation_ns` is the figure of the
//                             same path without it, from the same run;
//   ReceiveWithSenderCheck    one 16-byte packet sent and received by the
//                             layer's reader, with its credentials alone
//                             (the baseline), then with what holding the peer
//                             to its checked process adds: the checked pidfd
//                             polled (liveness, the way the layer takes), or
//                             the packet's own SCM_PIDFD compared with the
//                             checked pidfd by its pidfs inode (identity).
//                             `added_ns` is each one's cost beyond the
//                             baseline, measured in the same iterations.
//
// The signature check needs a signed client. The program therefore installs
// a trust anchor of its own in the build's trust-anchors folder, signs a copy
// of itself, and runs that copy; both are removed when it ends. It runs in a
// private XDG_RUNTIME_DIR.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/peer_check.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/platform/os/runtime_dir.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/wire.hpp"
#include "orvo/platform/xpc/xpc.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::xpc {
namespace {

constexpr std::string_view kTeam = "XPCBENCH";
constexpr std::string_view kIdentifier = "dev.orvo.xpc-bench";
constexpr const char* kSignedCopyVariable = "ORVO_XPC_BENCH_SIGNED_COPY";
constexpr const char* kAnchorVariable = "ORVO_XPC_BENCH_ANCHOR";

std::string requirement() {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(kTeam) +
         "\" and identifier \"" + std::string(kIdentifier) + "\"";
}

Interface echoInterface() { return Interface({{"echo:reply:", {Kind::bytes}, {Kind::bytes}}}); }

class Echo : public ExportedObject {
 public:
  void invoke(std::string_view, Values arguments, Reply reply) override {
    reply(std::move(arguments));
  }
};

class AcceptAll : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&,
                                 const std::shared_ptr<Connection>& connection) override {
    connection->setExportedInterface(echoInterface());
    connection->setExportedObject(std::make_shared<Echo>());
    connection->resume();
    return true;
  }
};

// A named echo service, optionally behind the signature requirement.
struct EchoService {
  std::string name;
  std::shared_ptr<AcceptAll> delegate = std::make_shared<AcceptAll>();
  std::shared_ptr<Listener> listener;

  EchoService(std::string serviceName, bool checked) : name(std::move(serviceName)) {
    listener = Listener::machService(name);
    if (checked) listener->setConnectionCodeSigningRequirement(requirement());
    listener->setDelegate(delegate);
    listener->resume();
  }
  ~EchoService() { listener->invalidate(); }
};

// One invocation and the wait for its outcome: true for a reply.
bool echoOnce(const std::shared_ptr<Connection>& connection, const Values& payload) {
  // Shared, since the callback may still be inside notify_one() when the
  // waiting thread has already seen the new value and gone on.
  auto outcome = std::make_shared<std::atomic<int>>(0);  // 0 waiting, 1 replied, 2 failed
  connection
      ->remoteObjectProxy([outcome] {
        *outcome = 2;
        outcome->notify_one();
      })
      .invoke("echo:reply:", payload, [outcome](Values) {
        *outcome = 1;
        outcome->notify_one();
      });
  outcome->wait(0);
  return *outcome == 1;
}

// The same through a synchronous proxy: the calling thread reads the reply.
bool echoWaiting(const std::shared_ptr<Connection>& connection, const Values& payload) {
  bool replied = false;
  connection->synchronousRemoteObjectProxy(std::chrono::seconds(10))
      .invoke("echo:reply:", payload, [&replied](Values) { replied = true; });
  return replied;
}

std::shared_ptr<Connection> connect(const std::string& name, bool checkServer = false) {
  auto connection = Connection::machService(name);
  if (checkServer) connection->setCodeSigningRequirement(requirement());
  connection->setRemoteObjectInterface(echoInterface());
  connection->resume();
  return connection;
}

const Values& payload() {
  static const Values value{Value(Bytes(16, 'p'))};
  return value;
}

// A thread that sends back every packet it receives on one end of a
// SOCK_SEQPACKET socket pair; the other end is the caller's.
class RawEcho {
 public:
  RawEcho() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    near_ = os::UniqueFd(pair[0]);
    far_ = os::UniqueFd(pair[1]);
    echo_ = std::thread([this] {
      char buffer[64];
      ssize_t got = 0;
      while ((got = ::recv(far_.get(), buffer, sizeof buffer, 0)) > 0) {
        if (::send(far_.get(), buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0) break;
      }
    });
  }
  ~RawEcho() {
    if (!echo_.joinable()) return;
    ::shutdown(near_.get(), SHUT_RDWR);
    echo_.join();
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  bool valid() const { return echo_.joinable(); }

  // One 16-byte packet there and back; false when the socket failed.
  bool once() {
    char buffer[64] = {};
    return ::send(near_.get(), buffer, 16, MSG_NOSIGNAL) == 16 &&
           ::recv(near_.get(), buffer, sizeof buffer, 0) == 16;
  }

 private:
  os::UniqueFd near_;
  os::UniqueFd far_;
  std::thread echo_;
};

void RawSeqpacketRoundTrip(benchmark::State& state) {
  RawEcho raw;
  if (!raw.valid()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  for (auto _ : state) {
    if (!raw.once()) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
}
BENCHMARK(RawSeqpacketRoundTrip)->UseRealTime();

// The context switches of this process so far, every thread's, voluntary
// (a thread waited) and involuntary alike.
std::uint64_t contextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
}

// Each iteration is one raw ping-pong and then one invocation, each timed on
// its own; the benchmark's time is the invocation's alone. The context
// switches of each are counted too (outside the timed parts): a wake-up
// costs more than anything else a round trip does.
void InvocationRoundTrip(benchmark::State& state, bool synchronous) {
  const auto invokeOnce = synchronous ? echoWaiting : echoOnce;
  using Clock = std::chrono::steady_clock;
  RawEcho raw;
  if (!raw.valid()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  EchoService service("dev.orvo.xpc-bench.round-trip", false);
  auto connection = connect(service.name);
  if (!echoOnce(connection, payload())) state.SkipWithError("the connection was not served");
  Clock::duration rawTime{};
  Clock::duration invocationTime{};
  std::uint64_t rawSwitches = 0;
  std::uint64_t invocationSwitches = 0;
  for (auto _ : state) {
    const std::uint64_t before = contextSwitches();
    const auto rawStart = Clock::now();
    const bool ponged = raw.once();
    const auto rawEnd = Clock::now();
    const std::uint64_t between = contextSwitches();
    const auto start = Clock::now();
    const bool replied = invokeOnce(connection, payload());
    const auto end = Clock::now();
    const std::uint64_t after = contextSwitches();
    if (!ponged || !replied) {
      state.SkipWithError(ponged ? "invocation failed" : "ping-pong failed");
      break;
    }
    rawTime += rawEnd - rawStart;
    invocationTime += end - start;
    rawSwitches += between - before;
    invocationSwitches += after - between;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  connection->invalidate();
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["raw_ns"] = std::chrono::duration<double, std::nano>(rawTime).count() / iterations;
  state.counters["ratio_to_raw"] = std::chrono::duration<double>(invocationTime).count() /
                                   std::max(std::chrono::duration<double>(rawTime).count(), 1e-12);
  state.counters["switches"] = static_cast<double>(invocationSwitches) / iterations;
  state.counters["raw_switches"] = static_cast<double>(rawSwitches) / iterations;
}
BENCHMARK_CAPTURE(InvocationRoundTrip, proxy, false)->UseManualTime();
BENCHMARK_CAPTURE(InvocationRoundTrip, synchronousProxy, true)->UseManualTime();

// Changing the mode bits to what they are moves the file's ctime, which the
// verifier's cache key includes: the next check reads and hashes it again.
void forgetVerification() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  struct stat status {};
  ::stat(self.c_str(), &status);
  ::chmod(self.c_str(), status.st_mode & 07777);
}

// A raw connection to the service `name`, admitted: it has the ready packet.
os::UniqueFd admittedRawConnection(const std::string& name) {
  os::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = os::servicePath(name).string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::array<std::uint8_t, 64> buffer{};
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::recv(socket.get(), buffer.data(), buffer.size(), 0) !=
          static_cast<ssize_t>(wire::kReadyPacket.size())) {
    return os::UniqueFd();
  }
  return socket;
}

// The confirmation round trip alone, as a connecting side makes it: the
// request with a nonce, and the listener's confirmation.
std::optional<std::chrono::steady_clock::duration> timeConfirmation(int socket) {
  const auto request = wire::confirmationPacket(wire::Confirmation::request, wire::Nonce{1});
  std::array<std::uint8_t, 64> buffer{};
  const auto start = std::chrono::steady_clock::now();
  if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()) ||
      ::recv(socket, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now() - start;
}

void ConnectCheckFirstReply(benchmark::State& state, bool cold, bool mutual) {
  EchoService service(cold     ? "dev.orvo.xpc-bench.cold"
                      : mutual ? "dev.orvo.xpc-bench.mutual"
                               : "dev.orvo.xpc-bench.warm",
                      true);
  auto& verifier = codesign::Verifier::shared();
  if (!cold) {
    // Once the program has settled since it was last changed, as an
    // installed one has, its verdict is kept.
    std::this_thread::sleep_for(codesign::VerdictCache::kSettleTime);
    connect(service.name, mutual)->invalidate();  // warms the cache
  }
  const std::uint64_t inspectedBefore = verifier.filesInspected();
  std::chrono::steady_clock::duration pathTime{};
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      forgetVerification();
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    auto connection = connect(service.name, mutual);
    const bool replied = echoOnce(connection, payload());
    connection->invalidate();
    pathTime += std::chrono::steady_clock::now() - start;
    if (!replied) {
      state.SkipWithError("the signed connection was not served");
      break;
    }
  }
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (mutual) {
    // Timed apart, after the path, so that it does not disturb the path.
    const auto samples = std::min<benchmark::IterationCount>(state.iterations(), 1000);
    std::chrono::steady_clock::duration confirmationTime{};
    for (benchmark::IterationCount i = 0; i < samples; ++i) {
      const os::UniqueFd raw = admittedRawConnection(service.name);
      const auto confirmation = raw ? timeConfirmation(raw.get()) : std::nullopt;
      if (!confirmation) {
        state.SkipWithError("the raw connection was not confirmed");
        return;
      }
      confirmationTime += *confirmation;
    }
    const double confirmationNs =
        std::chrono::duration<double, std::nano>(confirmationTime).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(samples, 1));
    state.counters["confirmation_ns"] = confirmationNs;
    state.counters["without_confirmation_ns"] =
        std::chrono::duration<double, std::nano>(pathTime).count() / iterations - confirmationNs;
  }
  state.counters["files_hashed_per_connect"] = benchmark::Counter(
      static_cast<double>(verifier.filesInspected() - inspectedBefore) / iterations);
}
BENCHMARK_CAPTURE(ConnectCheckFirstReply, warm, false, false)->UseRealTime();
BENCHMARK_CAPTURE(ConnectCheckFirstReply, cold, true, false)->UseRealTime();
BENCHMARK_CAPTURE(ConnectCheckFirstReply, mutual_warm, false, true)->UseRealTime();

enum class SenderCheck { liveness, identity };

// A socket pair whose receiving end passes credentials, and pidfds when
// `pidfds`; packets are sent and received on this thread, so that the time
// is the system calls' alone.
struct CheckedPair {
  os::UniqueFd sending;
  os::UniqueFd receiving;
  os::UniqueFd checked = codesign::openPidfd(::getpid());
  ino_t checkedInode = 0;

  explicit CheckedPair(bool pidfds) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    sending = os::UniqueFd(pair[0]);
    receiving = os::UniqueFd(pair[1]);
    const int on = 1;
    ::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (pidfds) ::setsockopt(pair[1], SOL_SOCKET, wire::kPassPidfdOption, &on, sizeof on);
    struct stat status {};
    if (::fstat(checked.get(), &status) == 0) checkedInode = status.st_ino;
  }

  // One packet there, received by the layer's reader; whether it passed
  // `check` (none for the baseline).
  bool once(std::optional<SenderCheck> check) {
    std::array<std::uint8_t, 16> buffer{};
    if (::send(sending.get(), buffer.data(), buffer.size(), MSG_NOSIGNAL) != 16) return false;
    const wire::ReceivedPacket packet = wire::receivePacket(receiving.get(), buffer);
    if (packet.status != wire::IoStatus::done || !packet.credentials ||
        packet.credentials->pid != ::getpid()) {
      return false;
    }
    if (!check) return true;
    if (*check == SenderCheck::liveness) return !codesign::hasExited(checked.get());
    struct stat status {};
    return packet.senderPidfd && ::fstat(packet.senderPidfd.get(), &status) == 0 &&
           status.st_ino == checkedInode;
  }
};

void ReceiveWithSenderCheck(benchmark::State& state, SenderCheck check) {
  using Clock = std::chrono::steady_clock;
  CheckedPair baseline(false);
  CheckedPair checked(check == SenderCheck::identity);
  if (!baseline.receiving || !checked.receiving || !checked.checked) {
    state.SkipWithError("socketpair or pidfd_open failed");
    return;
  }
  Clock::duration baselineTime{};
  Clock::duration checkedTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool plain = baseline.once(std::nullopt);
    const auto between = Clock::now();
    const bool passed = checked.once(check);
    const auto end = Clock::now();
    if (!plain || !passed) {
      state.SkipWithError("the packet did not pass");
      break;
    }
    baselineTime += between - start;
    checkedTime += end - between;
    state.SetIterationTime(std::chrono::duration<double>(end - between).count());
  }
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["baseline_ns"] =
      std::chrono::duration<double, std::nano>(baselineTime).count() / iterations;
  state.counters["added_ns"] =
      std::chrono::duration<double, std::nano>(checkedTime - baselineTime).count() / iterations;
}
BENCHMARK_CAPTURE(ReceiveWithSenderCheck, liveness, SenderCheck::liveness)->UseManualTime();
BENCHMARK_CAPTURE(ReceiveWithSenderCheck, identity, SenderCheck::identity)->UseManualTime();

// Runs a signed copy of this program in place of this one, with a trust
// anchor installed for it. Gives only when it cannot.
void becomeSigned(char** argv) {
  const auto folder = codesign::TrustAnchors::configuredFolder();
  std::filesystem::create_directories(folder);
  const auto anchorFile = folder / ("xpc-bench-" + std::to_string(::getpid()));
  const codesign::SecretKey anchor = codesign::SecretKey::generate();
  codesign::writeTrustAnchorFile(anchorFile, anchor.publicKey());

  codesign::TeamSigner signer{codesign::SecretKey::generate(), {}};
  signer.certificate =
      codesign::issueCertificate(anchor, "XPC Bench", kTeam, signer.key.publicKey());
  const auto copy =
      std::filesystem::temp_directory_path() / ("orvo-xpc-bench-" + std::to_string(::getpid()));
  std::filesystem::copy_file("/proc/self/exe", copy,
                             std::filesystem::copy_options::overwrite_existing);
  codesign::signFile(copy, kIdentifier, signer);

  ::setenv(kSignedCopyVariable, copy.c_str(), 1);
  ::setenv(kAnchorVariable, anchorFile.c_str(), 1);
  ::execv(copy.c_str(), argv);
}

}  // namespace
}  // namespace orvo::platform::xpc

int main(int argc, char** argv) {
  using namespace orvo::platform::xpc;
  ::signal(SIGPIPE, SIG_IGN);
  if (std::getenv(kSignedCopyVariable) == nullptr) {
    becomeSigned(argv);
    return 1;
  }
  std::optional<orvo::testing::TemporaryFolder> runtime;
  try {
    runtime.emplace("orvo-xpc-bench-run", "/tmp");
  } catch (const std::system_error&) {
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  runtime.reset();
  std::error_code ignored;
  std::filesystem::remove(std::getenv(kSignedCopyVariable), ignored);
  std::filesystem::remove(std::getenv(kAnchorVariable), ignored);
  // The XPC threads are still running: leave without running destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
