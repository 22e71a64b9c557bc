// Broker throughput against a separate orvo-broker process: lookups over
// established helper connections, and the churn of a publisher coming and
// going while a helper looks up.
//
// The broker admits only signed peers, so the benchmark signs itself: run
// unsigned, it makes a throw-away anchor (trusted for the run in the build's
// trust-anchors folder), a team, and three copies: the built orvo-broker
// signed as the broker, and this program signed as the helper and as the
// app. It then becomes the helper copy, which starts the broker and the app
// copy (the app publishes the endpoint of a listener of its own) and
// measures. Every key, copy and the anchor are removed when it ends, and
// removing the broker's copy also ends the broker. Each run has its own
// XDG_RUNTIME_DIR.
//
//   LookupOverEstablishedConnections/threads:N
//       lookups per second, N benchmark threads each with a connection of
//       its own; every lookup must give the app's endpoint (the same
//       listener, compared by the kernel's identity of its socket). The
//       CPU time and the context switches of the helper (this process) and
//       of the broker are shown per lookup: `helper_cpu_us`, `broker_cpu_us`,
//       `helper_switches`, `broker_switches`; and the part of that CPU time
//       spent in user space, the layers' own work beside the kernel's that
//       the raw echoes below measure: `helper_user_us`, `broker_user_us`;
//   LookupBesideRawRoundTrip/threads:N
//       the same lookups, each iteration also timing a raw SOCK_SEQPACKET
//       round trip of 16 bytes between this process and the app, once
//       plain and once with a descriptor passed back, as a lookup's reply
//       passes one: `lookup_ns`, `raw_ns`, `raw_fd_ns`, and the ratios
//       `ratio_to_raw` and `ratio_to_raw_fd`, all under the same load;
//   RawRoundTripWithDescriptor/echoThreadEach/threads:N
//       raw round trips alone, as above with a descriptor passed back, N
//       threads each on a socket of its own, as the broker's threads serve
//       the busy connections they stay with: what the kernel's part of a
//       lookup costs at the same number of connections;
//   RawRoundTripWithDescriptor/echoPool/threads:N
//       the same, the app echoing every socket the way the broker serves the
//       connections that no thread stays with: two threads on one epoll set,
//       each socket one-shot and armed again after each packet. Beside the
//       above, what that way of serving costs by itself;
//   RawRoundTripWithDescriptor/{echoThreadEachChecked,echoPoolChecked}/threads:N
//       either echo with the kernel's part of the checks around a lookup:
//       every packet the app receives carries its sender's credentials, as
//       every packet to the broker must, and the helper asks the descriptor
//       it gets back for its domain and type and its identity (fstat), as
//       taking and comparing an endpoint does. A lookup served either way
//       can be no faster;
//   RawRoundTripPlain/threads:N
//       the floor: a thread per socket as above, plain packets both ways,
//       with no descriptor and no checks: two wake-ups and nothing else;
//   every echo shows what a round trip costs as the lookups show it, in the
//       helper and in the app: `helper_cpu_us`, `app_cpu_us`,
//       `helper_user_us`, `app_user_us`, `helper_switches`, and for the
//       pooled echoes, whose threads outlive their sockets, `app_switches`.
//       With both cores busy, the CPU time a lookup costs beyond a checked
//       echo's round trip is what keeps it below the echo's rate;
//   for the lookups and the echoes above, `items_per_second` is the rate
//       while all N threads are at work, from their common start to the
//       moment the first of them is done, and the costs are per round of
//       that span; the time column is Google Benchmark's, the mean of the
//       threads' own times, which is shorter than the span when they end
//       unevenly;
//   PublishLookupChurn
//       cycles per second of: the app connects and publishes, the helper
//       looks up and must find the app's endpoint, the app ends its
//       connection, and the helper looks up until the broker has forgotten
//       the endpoint (each of those lookups gives the endpoint or nothing).
//       `lookups_per_cycle` counts the lookups of a cycle.
//
//   taskset -c 0,1 build/bench/bench/orvo_broker_bench     # two cores
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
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
#include "orvo/agentservice/agent_xpc.hpp"
#include "bench/signed_copies.hpp"
#include "orvo/testing/temporary_folder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace codesign = orvo::platform::codesign;
namespace xpc = orvo::platform::xpc;
using namespace std::chrono_literals;

constexpr const char* kTeam = "ORVOBENCH1";
constexpr const char* kRoleVariable = "ORVO_BROKER_BENCH_ROLE";
constexpr const char* kFolderVariable = "ORVO_BROKER_BENCH_FOLDER";
constexpr const char* kAnchorVariable = "ORVO_BROKER_BENCH_ANCHOR";
constexpr auto kTimeout = 10s;
// The app's descriptor of the socket over which the helper hands it raw
// sockets to echo on.
constexpr int kRawControl = 3;

// The app bundle identifier the built orvo-broker derives from its own
// bundle identifier, so that its services are the ones this identity names.
const orvo::OrvoIdentity& identity() {
  static const orvo::OrvoIdentity benchIdentity{kTeam, ORVO_APP_BUNDLE_ID};
  return benchIdentity;
}

[[noreturn]] void die(const std::string& message) {
  std::cerr << "orvo_broker_bench: " << message << "\n";
  std::exit(1);
}

// --- the unsigned start: sign the three copies, become the helper ----------------

[[noreturn]] void signAndBecomeTheHelper(char** argv) {
  // The folder outlives this process: the helper copy removes it when it ends.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto made = orvo::bench::signCopies("orvo-broker-bench", kTeam,
                                            {{self, "helper", identity().helperID()},
                                             {self, "app", identity().appBundleID},
                                             {ORVO_BROKER_PROGRAM, "broker", identity().brokerID()}});
  if (!made) die("cannot sign the copies");
  const fs::path& folder = made->folder;
  const fs::path& anchorFile = made->anchorFile;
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

// --- raw round trips between the helper and the app, the physical peer -------------

// Sends `size` bytes, with the descriptor `fd` attached unless it is -1.
bool sendPacket(int socket, const void* data, std::size_t size, int fd) {
  iovec part{const_cast<void*>(data), size};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(message), &fd, sizeof fd);
  }
  return ::sendmsg(socket, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Receives one packet: its size (0 at the end, negative on failure) and the
// descriptor that came with it, or -1.
ssize_t receivePacket(int socket, void* data, std::size_t size, int& fd, int flags = 0) {
  iovec part{data, size};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Room for credentials too, on a socket that passes them.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  fd = -1;
  const ssize_t got = ::recvmsg(socket, &header, flags | MSG_CMSG_CLOEXEC);
  for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&fd, CMSG_DATA(message), sizeof fd);
    }
  }
  return got;
}

// The app's echo of one raw socket: every packet goes back as it came, with
// `passed` attached when it begins with 'd'.
void echoRaw(int socket, int passed) {
  char buffer[64];
  int fd = -1;
  ssize_t got = 0;
  while ((got = receivePacket(socket, buffer, sizeof buffer, fd)) > 0) {
    if (fd >= 0) ::close(fd);
    if (!sendPacket(socket, buffer, static_cast<std::size_t>(got), buffer[0] == 'd' ? passed : -1))
      break;
  }
  ::close(socket);
}

// The app's echo of raw sockets served the way the broker serves the
// connections no thread stays with, without anything else: two threads
// wait on one epoll set in which each socket is registered one-shot, and
// the thread that takes a socket's packet echoes it and arms the socket
// again.
class PooledEchoes {
 public:
  explicit PooledEchoes(int passed) : passed_(passed), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < 2; ++i) std::thread([this] { serve(); }).detach();
  }

  void add(int socket) { arm(socket, EPOLL_CTL_ADD); }

 private:
  void arm(int socket, int operation) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = socket;
    if (::epoll_ctl(epoll_, operation, socket, &event) != 0) ::close(socket);
  }

  [[noreturn]] void serve() {
    char buffer[64];
    for (;;) {
      epoll_event event{};
      if (::epoll_wait(epoll_, &event, 1, -1) != 1) continue;
      const int socket = event.data.fd;
      int fd = -1;
      const ssize_t got = receivePacket(socket, buffer, sizeof buffer, fd, MSG_DONTWAIT);
      if (fd >= 0) ::close(fd);
      const bool echoed = got > 0 && sendPacket(socket, buffer, static_cast<std::size_t>(got),
                                                buffer[0] == 'd' ? passed_ : -1);
      if (echoed || (got < 0 && errno == EAGAIN)) {
        arm(socket, EPOLL_CTL_MOD);
      } else {
        ::close(socket);
      }
    }
  }

  const int passed_;
  const int epoll_;
};

// How the app echoes a raw socket, as the byte that asks for it: by a
// thread of its own or by the pooled echoes, and checked or not. On a
// checked socket every packet the app receives carries its sender's
// credentials, and the helper examines the descriptor that comes back.
enum class Echo : char {
  threadEach = 'r',
  threadEachChecked = 'R',
  pool = 'e',
  poolChecked = 'E',
};

bool isPooled(Echo echo) { return echo == Echo::pool || echo == Echo::poolChecked; }
bool isChecked(Echo echo) { return echo == Echo::threadEachChecked || echo == Echo::poolChecked; }

bool passCredentials(int socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// Takes the raw sockets the helper hands over and echoes each as it asks.
// The descriptor passed back is a socket of the kind an endpoint is made of.
void serveRawEchoes() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  std::thread([passed = pair[0]] {
    // Kept until the app ends, as its threads are.
    auto* pooled = new PooledEchoes(passed);
    char byte = 0;
    int fd = -1;
    while (receivePacket(kRawControl, &byte, 1, fd) > 0) {
      if (fd < 0) continue;
      const auto echo = static_cast<Echo>(byte);
      if (isChecked(echo) && !passCredentials(fd)) {
        ::close(fd);
      } else if (isPooled(echo)) {
        pooled->add(fd);
      } else {
        std::thread(echoRaw, fd, passed).detach();
      }
    }
  }).detach();
}

// The helper's end of one raw socket to the app, echoed as `echo` says.
class RawPeer {
 public:
  explicit RawPeer(int control, Echo echo = Echo::threadEach) : checked_(isChecked(echo)) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    const char byte = static_cast<char>(echo);
    if (sendPacket(control, &byte, 1, pair[1])) socket_ = pair[0];
    ::close(pair[1]);
    if (socket_ < 0) ::close(pair[0]);
  }
  ~RawPeer() {
    if (socket_ >= 0) ::close(socket_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // One 16-byte packet there and back, with a descriptor back when asked
  // for, which is closed at once; false when anything else came.
  bool roundTrip(bool withDescriptor) {
    char buffer[64] = {withDescriptor ? 'd' : 'p'};
    if (socket_ < 0 || !sendPacket(socket_, buffer, 16, -1)) return false;
    int fd = -1;
    const ssize_t got = receivePacket(socket_, buffer, sizeof buffer, fd);
    const bool taken = fd < 0 || !checked_ || isEndpointSocket(fd);
    if (fd >= 0) ::close(fd);
    return got == 16 && (fd >= 0) == withDescriptor && taken;
  }

 private:
  // The system calls with which an endpoint is taken and compared.
  static bool isEndpointSocket(int fd) {
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
      return false;
    }
    int type = 0;
    size = sizeof type;
    struct stat identity {};
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET &&
           ::fstat(fd, &identity) == 0;
  }

  bool checked_ = false;
  int socket_ = -1;
};

int rawControl = -1;  // the helper's end of the app's kRawControl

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

// A publish connection that has stored the endpoint, or nothing.
std::unique_ptr<orvo::BrokerPublishClient> publish(const xpc::Endpoint& endpoint) {
  auto client = std::make_unique<orvo::BrokerPublishClient>(identity());
  auto stored = client->publish(endpoint, kTimeout);
  if (!std::holds_alternative<bool>(stored) || !std::get<bool>(stored)) return nullptr;
  return client;
}

// Reads commands on standard input: "publish" publishes the endpoint over a
// new connection that stays open, "leave" ends that connection. Answers
// each with one line; ends with its input.
int runApp() {
  serveRawEchoes();
  auto delegate = std::make_shared<AgentDelegate>();
  auto listener = xpc::Listener::anonymous();
  listener->setDelegate(delegate);
  listener->resume();
  std::unique_ptr<orvo::BrokerPublishClient> publisher;
  std::string command;
  while (std::getline(std::cin, command)) {
    bool ok = false;
    if (command == "publish") {
      publisher = publish(listener->endpoint());
      ok = publisher != nullptr;
    } else if (command == "leave") {
      ok = publisher != nullptr;
      publisher.reset();
    }
    std::cout << (ok ? "ok" : "failed") << std::endl;
  }
  return 0;
}

// --- the helper: the broker, the app and the measurements -------------------------

// A child process running `executable`: this program's copy in `role`, its
// standard input and output on pipes, or without a role, on /dev/null.
class Child {
 public:
  // `passed`, unless -1, becomes the child's descriptor kRawControl.
  Child(const fs::path& executable, const char* role, int passed = -1) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (role != nullptr) {
      ::posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
      ::posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    } else {
      ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (passed >= 0) ::posix_spawn_file_actions_adddup2(&actions, passed, kRawControl);
    if (role != nullptr) ::setenv(kRoleVariable, role, 1);
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::setenv(kRoleVariable, "helper", 1);
    if (failed != 0) die("cannot start " + program);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    commands_ = ::fdopen(toChild[1], "w");
    answers_ = ::fdopen(fromChild[0], "r");
  }
  ~Child() {
    std::fclose(commands_);
    std::fclose(answers_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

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

Child* app = nullptr;
pid_t brokerPid = -1;
const xpc::Endpoint* appEndpoint = nullptr;

// The CPU time, the part of it spent in user space, and the context
// switches of one process so far.
struct Usage {
  double cpuSeconds = 0;
  double userSeconds = 0;
  double switches = 0;
};

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

// This process's, every thread's, those that have ended included: the
// benchmark's threads end before thread 0 may read it.
Usage ownUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime),
          static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// Another process's, as /proc shows it: its CPU time includes threads that
// have ended, its switches only those of the threads still running, which
// for the broker are the pool's, kept while it serves.
Usage usageOf(pid_t pid) {
  Usage usage;
  const fs::path process = "/proc/" + std::to_string(pid);
  std::ifstream stat(process / "stat");
  std::string line;
  std::getline(stat, line);
  // After the parenthesised name: state is field 3, utime and stime 14 and 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() > 12) {
    const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    usage.userSeconds = std::stod(values[11]) / ticks;
    usage.cpuSeconds = usage.userSeconds + std::stod(values[12]) / ticks;
  }
  std::error_code error;
  for (const auto& task : fs::directory_iterator(process / "task", error)) {
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        usage.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return usage;
}

// The rounds one benchmark thread has done so far, on a cache line of its
// own.
struct alignas(64) Progress {
  std::atomic<std::uint64_t> rounds{0};
};

// A moment of a run: all threads' rounds so far and what both sides have
// used by then.
struct Snapshot {
  std::chrono::steady_clock::time_point time;
  double rounds = 0;
  Usage own;
  Usage peer;
};

// The account of one run of all the benchmark's threads, kept by thread 0
// over the span in which every thread is at work: from their common start
// to the moment the first of them has done its rounds. Google Benchmark's
// own rate divides all threads' rounds by the mean of their times, which
// overstates it when threads end unevenly, as a thread per socket makes
// them; and the span to the last end would take in a tail with fewer
// connections at work. Shown: `items_per_second` over that span and, per
// round of it, each side's CPU time and the part of it spent in user space,
// and this process's context switches. The peer's switches are shown only
// when its threads last through the run (`peerThreadsLast`), as /proc
// counts those of its running threads alone.
class RunAccount {
 public:
  RunAccount(const benchmark::State& state, pid_t peer, std::string peerName, bool peerThreadsLast)
      : keeps_(state.thread_index() == 0),
        progress_(progress[static_cast<std::size_t>(state.thread_index())].rounds),
        peer_(peer),
        peerName_(std::move(peerName)),
        peerThreadsLast_(peerThreadsLast) {
    if (state.threads() > kMaxThreads) die("more benchmark threads than the account can follow");
    // No thread begins its rounds before thread 0 has got past here.
    if (keeps_) {
      for (auto& slot : progress) slot.rounds.store(0, std::memory_order_relaxed);
      someoneFinished.store(false);
    }
  }

  // Calls `round` until the benchmark has enough of them, or until one
  // fails, which skips the run with `failure`; then shows the account.
  template <typename Round>
  void run(benchmark::State& state, Round round, const char* failure) {
    // A range-for spelt out: every thread waits in end() until all have
    // started, and the span begins once thread 0 is past it.
    auto rounds = state.begin();
    const auto last = state.end();
    if (keeps_) start_ = snapshot();
    std::uint64_t done = 0;
    for (; rounds != last; ++rounds) {
      if (!round()) {
        state.SkipWithError(failure);
        break;
      }
      progress_.store(++done, std::memory_order_relaxed);
      if (done == static_cast<std::uint64_t>(state.max_iterations) &&
          !someoneFinished.exchange(true)) {
        atFirstFinish = snapshot();
      }
    }
    // Every thread has passed the loop's closing wait by now.
    if (keeps_ && someoneFinished.load()) show(state);
  }

 private:
  static constexpr int kMaxThreads = 64;

  Snapshot snapshot() const {
    Snapshot taken;
    for (const auto& slot : progress) {
      taken.rounds += static_cast<double>(slot.rounds.load(std::memory_order_relaxed));
    }
    taken.time = std::chrono::steady_clock::now();
    taken.own = ownUsage();
    taken.peer = usageOf(peer_);
    return taken;
  }

  void show(benchmark::State& state) const {
    const Snapshot& end = atFirstFinish;
    const double rounds = std::max(1.0, end.rounds - start_.rounds);
    const auto microseconds = [rounds](double after, double before) {
      return (after - before) * 1e6 / rounds;
    };
    state.counters["items_per_second"] =
        rounds / std::chrono::duration<double>(end.time - start_.time).count();
    state.counters["helper_cpu_us"] = microseconds(end.own.cpuSeconds, start_.own.cpuSeconds);
    state.counters[peerName_ + "_cpu_us"] =
        microseconds(end.peer.cpuSeconds, start_.peer.cpuSeconds);
    state.counters["helper_user_us"] = microseconds(end.own.userSeconds, start_.own.userSeconds);
    state.counters[peerName_ + "_user_us"] =
        microseconds(end.peer.userSeconds, start_.peer.userSeconds);
    state.counters["helper_switches"] = (end.own.switches - start_.own.switches) / rounds;
    if (peerThreadsLast_) {
      state.counters[peerName_ + "_switches"] = (end.peer.switches - start_.peer.switches) / rounds;
    }
  }

  // Shared by the threads of a run; one run goes at a time.
  static inline std::array<Progress, kMaxThreads> progress;
  static inline std::atomic<bool> someoneFinished{false};
  static inline Snapshot atFirstFinish;

  bool keeps_;
  std::atomic<std::uint64_t>& progress_;
  pid_t peer_;
  std::string peerName_;
  bool peerThreadsLast_;
  Snapshot start_;
};

using Found = std::optional<xpc::Endpoint>;

// One lookup; nothing when the call failed.
std::optional<Found> lookup(orvo::BrokerLookupClient& client) {
  auto found = client.lookup(kTimeout);
  if (!std::holds_alternative<Found>(found)) return std::nullopt;
  return std::get<Found>(std::move(found));
}

bool foundTheApp(const std::optional<Found>& found) {
  return found && *found && **found == *appEndpoint;
}

// Waits until the broker answers lookups, and gives what it holds.
std::optional<Found> firstLookup() {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    orvo::BrokerLookupClient client(identity());
    if (auto found = lookup(client)) return found;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Publishes the app's endpoint and learns it by a lookup, which it checks
// by performing a request on it: the app is the one that answers.
void publishAndLearnTheEndpoint() {
  if (!firstLookup()) die("the broker does not answer lookups");
  if (!app->ask("publish")) die("the app could not publish its endpoint");
  orvo::BrokerLookupClient client(identity());
  auto found = lookup(client);
  if (!found || !*found) die("the broker holds no endpoint after the app published");
  const auto answer = orvo::performAgentRequest(
      **found, identity().requirement(identity().appBundleID), orvo::Bytes{'{', '}'}, kTimeout);
  if (!std::holds_alternative<orvo::Bytes>(answer)) die("the endpoint found does not answer");
  appEndpoint = new xpc::Endpoint(**found);
}

void BM_LookupOverEstablishedConnections(benchmark::State& state) {
  orvo::BrokerLookupClient client(identity());
  // The connection is up and verified before timing.
  if (!foundTheApp(lookup(client))) state.SkipWithError("the first lookup missed the endpoint");
  // The broker's threads are the pool's, kept while it serves.
  RunAccount account(state, brokerPid, "broker", true);
  account.run(
      state, [&] { return foundTheApp(lookup(client)); },
      "a lookup did not give the app's endpoint");
}
// The numbers of connections that lookups and raw echoes are timed at, each
// by a benchmark thread of its own, in real time.
void atOneEightAndSixtyFourConnections(benchmark::internal::Benchmark* benchmark) {
  benchmark->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
}
BENCHMARK(BM_LookupOverEstablishedConnections)->Apply(atOneEightAndSixtyFourConnections);

void BM_LookupBesideRawRoundTrip(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  orvo::BrokerLookupClient client(identity());
  RawPeer raw(rawControl);
  if (!foundTheApp(lookup(client)) || !raw.roundTrip(false)) {
    state.SkipWithError("the first lookup or raw round trip failed");
  }
  Clock::duration lookupTime{}, rawTime{}, rawWithDescriptorTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool plain = raw.roundTrip(false);
    const auto between = Clock::now();
    const bool withDescriptor = raw.roundTrip(true);
    const auto before = Clock::now();
    const bool found = foundTheApp(lookup(client));
    const auto end = Clock::now();
    if (!plain || !withDescriptor || !found) {
      state.SkipWithError(found ? "a raw round trip failed" : "a lookup missed the endpoint");
      break;
    }
    rawTime += between - start;
    rawWithDescriptorTime += before - between;
    lookupTime += end - before;
  }
  const auto nanoseconds = [&](Clock::duration total) {
    return std::chrono::duration<double, std::nano>(total).count() /
           std::max(1.0, static_cast<double>(state.iterations()));
  };
  const auto perThread = [](double value) {
    return benchmark::Counter(value, benchmark::Counter::kAvgThreads);
  };
  state.counters["lookup_ns"] = perThread(nanoseconds(lookupTime));
  state.counters["raw_ns"] = perThread(nanoseconds(rawTime));
  state.counters["raw_fd_ns"] = perThread(nanoseconds(rawWithDescriptorTime));
  state.counters["ratio_to_raw"] =
      perThread(nanoseconds(lookupTime) / std::max(nanoseconds(rawTime), 1.0));
  state.counters["ratio_to_raw_fd"] =
      perThread(nanoseconds(lookupTime) / std::max(nanoseconds(rawWithDescriptorTime), 1.0));
}
BENCHMARK(BM_LookupBesideRawRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

// The kernel's share alone: raw round trips that pass a descriptor back, as
// a lookup's reply does, each thread on a socket of its own to the app.
void BM_RawRoundTripWithDescriptor(benchmark::State& state, Echo echo) {
  RawPeer raw(rawControl, echo);
  // An echo thread ends with its socket, which another benchmark thread
  // may already have closed.
  RunAccount account(state, app->pid(), "app", isPooled(echo));
  account.run(
      state, [&] { return raw.roundTrip(true); }, "a raw round trip failed");
}
BENCHMARK_CAPTURE(BM_RawRoundTripWithDescriptor, echoThreadEach, Echo::threadEach)
    ->Apply(atOneEightAndSixtyFourConnections);
BENCHMARK_CAPTURE(BM_RawRoundTripWithDescriptor, echoThreadEachChecked, Echo::threadEachChecked)
    ->Apply(atOneEightAndSixtyFourConnections);
BENCHMARK_CAPTURE(BM_RawRoundTripWithDescriptor, echoPool, Echo::pool)
    ->Apply(atOneEightAndSixtyFourConnections);
BENCHMARK_CAPTURE(BM_RawRoundTripWithDescriptor, echoPoolChecked, Echo::poolChecked)
    ->Apply(atOneEightAndSixtyFourConnections);

// The floor beneath those: plain packets both ways, no descriptor and no
// checks, a thread per socket, each round trip two wake-ups and nothing
// else.
void BM_RawRoundTripPlain(benchmark::State& state) {
  RawPeer raw(rawControl);
  RunAccount account(state, app->pid(), "app", false);
  account.run(
      state, [&] { return raw.roundTrip(false); }, "a raw round trip failed");
}
BENCHMARK(BM_RawRoundTripPlain)->Apply(atOneEightAndSixtyFourConnections);

void BM_PublishLookupChurn(benchmark::State& state) {
  orvo::BrokerLookupClient client(identity());
  if (!app->ask("leave")) state.SkipWithError("the app held no publisher");
  std::uint64_t lookups = 0;
  for (auto _ : state) {
    if (!app->ask("publish")) {
      state.SkipWithError("the app could not publish");
      break;
    }
    ++lookups;
    if (!foundTheApp(lookup(client))) {
      state.SkipWithError("a lookup after publishing did not give the app's endpoint");
      break;
    }
    if (!app->ask("leave")) {
      state.SkipWithError("the app could not leave");
      break;
    }
    // The broker forgets the endpoint once it has seen the connection end.
    std::optional<Found> found;
    do {
      ++lookups;
      found = lookup(client);
    } while (foundTheApp(found));
    if (!found || *found) {
      state.SkipWithError("a lookup after leaving gave neither the endpoint nor nothing");
      break;
    }
  }
  if (!app->ask("publish")) state.SkipWithError("the app could not publish again");
  state.SetItemsProcessed(state.iterations());
  state.counters["lookups_per_cycle"] = benchmark::Counter(
      static_cast<double>(lookups) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}
BENCHMARK(BM_PublishLookupChurn)->UseRealTime();

void removeTheSetUp() {
  std::error_code ignored;
  if (const char* anchor = std::getenv(kAnchorVariable)) fs::remove(anchor, ignored);
  if (const char* folder = std::getenv(kFolderVariable)) fs::remove_all(folder, ignored);
}

int runHelper(int argc, char** argv) {
  std::atexit(removeTheSetUp);
  const fs::path folder = std::getenv(kFolderVariable);
  auto broker = std::make_unique<Child>(folder / "broker", nullptr);
  brokerPid = broker->pid();
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) die("socketpair");
  app = new Child(folder / "app", "app", control[1]);
  ::close(control[1]);
  rawControl = control[0];
  publishAndLearnTheEndpoint();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete app;
  broker.reset();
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
