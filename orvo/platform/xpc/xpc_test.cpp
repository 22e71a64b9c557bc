// Tests of XPC listeners, endpoints and connections between real processes.
//
// The peers are this test program itself, started again in a helper mode
// (`<program> --xpc-helper <mode> <arguments...>`), as LLVM's ProgramTest
// does; signed copies of it stand in for signed Orvo executables. Every test
// gets its own XDG_RUNTIME_DIR. Helpers report on standard output, one line
// per event, and the tests wait for those lines with a time limit.
#include "orvo/platform/xpc/connection.hpp"
#include "orvo/platform/xpc/xpc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/platform/os/runtime_dir.hpp"
#include "orvo/platform/xpc/internal/access.hpp"
#include "orvo/platform/xpc/listener.hpp"
#include "orvo/platform/xpc/testdata/calls.hpp"
#include "orvo/platform/xpc/wire.hpp"
#include "orvo/testing/descriptors.hpp"
#include "orvo/testing/pid_namespace.hpp"
#include "orvo/testing/temporary_folder.hpp"

extern char** environ;

namespace orvo::platform::xpc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHelperFlag = "--xpc-helper";
using testing::call;
using testing::kPatience;

constexpr std::string_view kTeam = "XPCTESTA";
constexpr std::string_view kOtherTeam = "XPCTESTB";
constexpr std::string_view kIdentifier = "dev.orvo.xpc-test.peer";
constexpr std::string_view kOtherIdentifier = "dev.orvo.xpc-test.other";
const std::string kRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"" +
                                 std::string(kTeam) + "\" and identifier \"" +
                                 std::string(kIdentifier) + "\"";

// ---------------------------------------------------------------------------
// The interface that the test services answer.

Interface serviceInterface() {
  return Interface({
      {"echo:reply:", {Kind::bytes}, {Kind::bytes}},
      {"whoami:reply:", {}, {Kind::bytes}},
      {"count:reply:", {Kind::bytes}, {Kind::bytes}},
      {"publish:reply:", {Kind::endpoint}, {Kind::boolean}},
      {"lookup:reply:", {}, {Kind::nullableEndpoint}},
      {"hold:reply:", {}, {}},
      {"big:reply:", {}, {Kind::bytes}},
  });
}

// What callers may believe the service answers, for calls it must refuse.
Interface callerInterface(std::string_view variant) {
  if (variant == "unknown-selector")
    return Interface({{"nonexistent:reply:", {Kind::bytes}, {Kind::bytes}}});
  if (variant == "wrong-kind") return Interface({{"echo:reply:", {Kind::boolean}, {Kind::bytes}}});
  if (variant == "wrong-count")
    return Interface({{"echo:reply:", {Kind::bytes, Kind::bytes}, {Kind::bytes}}});
  if (variant == "wrong-reply-kind") return Interface({{"whoami:reply:", {}, {Kind::boolean}}});
  return serviceInterface();
}

Values callerArguments(std::string_view variant) {
  if (variant == "wrong-kind") return {Value(true)};
  if (variant == "wrong-count") return {Value(toBytes("a")), Value(toBytes("b"))};
  if (variant == "wrong-reply-kind" || variant == "whoami") return {};
  return {Value(toBytes("hello"))};
}

std::string callerSelector(std::string_view variant) {
  if (variant == "unknown-selector") return "nonexistent:reply:";
  if (variant == "wrong-reply-kind" || variant == "whoami") return "whoami:reply:";
  return "echo:reply:";
}

std::string textOf(const Value& value) { return toString(std::get<Bytes>(value)); }

std::shared_ptr<Connection> resumed(std::shared_ptr<Connection> connection,
                                    Interface remote = serviceInterface()) {
  connection->setRemoteObjectInterface(std::move(remote));
  connection->resume();
  return connection;
}

// ---------------------------------------------------------------------------
// The server side: an exported object and a delegate that record what they
// see. All state is shared, because connections may outlive a test's frame.

struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  bool accept = true;
  int asked = 0;
  int live = 0;
  int maxLive = 0;
  int invocations = 0;
  int inFlight = 0;
  bool overlapped = false;
  std::vector<std::string> counts;
  std::map<int, int> invalidations;  // connection number -> handler runs
  std::optional<Endpoint> published;
  std::vector<Reply> held;
  std::vector<bool> bigRepliesSent;
  std::map<int, std::optional<InvalidationReason>> reasons;  // connection number -> why it ended
  std::vector<std::weak_ptr<Connection>> accepted;
  std::vector<std::future<void>> replies;

  template <class Predicate>
  bool waitUntil(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, predicate);
  }
  template <class Change>
  void update(Change change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
};

class Service : public ExportedObject {
 public:
  explicit Service(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  void invoke(std::string_view selector, Values arguments, Reply reply) override {
    record_->update([&] {
      ++record_->invocations;
      if (++record_->inFlight > 1) record_->overlapped = true;
    });
    answer(selector, std::move(arguments), reply);
    record_->update([&] { --record_->inFlight; });
  }

 private:
  void answer(std::string_view selector, Values arguments, const Reply& reply) {
    if (selector == "echo:reply:") {
      reply({arguments[0]});
    } else if (selector == "whoami:reply:") {
      reply({Value(toBytes(std::to_string(::getpid())))});
    } else if (selector == "count:reply:") {
      countAndReply(arguments[0], reply);
    } else if (selector == "publish:reply:") {
      record_->update(
          [&] { record_->published = std::get<std::optional<Endpoint>>(arguments[0]); });
      reply({Value(true)});
    } else if (selector == "lookup:reply:") {
      std::optional<Endpoint> endpoint;
      record_->update([&] { endpoint = record_->published; });
      reply({Value(endpoint)});
    } else if (selector == "hold:reply:") {
      record_->update([&] { record_->held.push_back(reply); });
    } else if (selector == "big:reply:") {
      // One byte more than a message may hold, with its framing.
      const bool sent = reply({Value(Bytes(kMaxMessageBytes, 'b'))});
      record_->update([&] { record_->bigRepliesSent.push_back(sent); });
    }
  }

  // Every other reply is sent from a thread of its own, so that replies
  // from threads other than the delivering one are exercised.
  void countAndReply(const Value& number, const Reply& reply) {
    record_->update([&] {
      record_->counts.push_back(textOf(number));
      if (record_->counts.size() % 2 == 0) {
        reply({number});
      } else {
        record_->replies.push_back(
            std::async(std::launch::async, [reply, number] { reply({number}); }));
      }
    });
  }

  std::shared_ptr<Record> record_;
};

class Delegate : public ListenerDelegate {
 public:
  explicit Delegate(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  bool shouldAcceptNewConnection(Listener&,
                                 const std::shared_ptr<Connection>& connection) override {
    int number = 0;
    bool accept = false;
    record_->update([&] {
      number = ++record_->asked;
      accept = record_->accept;
      if (accept) {
        record_->maxLive = std::max(record_->maxLive, ++record_->live);
        record_->accepted.push_back(connection);
      }
    });
    if (!accept) return false;
    connection->setExportedInterface(serviceInterface());
    connection->setExportedObject(std::make_shared<Service>(record_));
    connection->setInvalidationHandler(
        [record = record_, number, weak = std::weak_ptr<Connection>(connection)] {
          const auto ended = weak.lock();
          record->update([&] {
            ++record->invalidations[number];
            --record->live;
            record->reasons[number] = ended ? ended->invalidationReason() : std::nullopt;
          });
        });
    connection->resume();
    return true;
  }

 private:
  std::shared_ptr<Record> record_;
};

struct Server {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>(record);
  std::shared_ptr<Listener> listener;

  explicit Server(std::shared_ptr<Listener> made, std::optional<std::string> requirement = {})
      : listener(std::move(made)) {
    if (requirement) listener->setConnectionCodeSigningRequirement(*requirement);
    listener->setDelegate(delegate);
    listener->resume();
  }
  ~Server() { listener->invalidate(); }

  int asked() {
    std::lock_guard lock(record->mutex);
    return record->asked;
  }
  int invocations() {
    std::lock_guard lock(record->mutex);
    return record->invocations;
  }
  // Whether every connection that ended ran its invalidation handler once.
  bool eachInvalidatedOnce() {
    std::lock_guard lock(record->mutex);
    for (const auto& [number, runs] : record->invalidations) {
      if (runs != 1) return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Helper processes.

// A started helper: this program in a helper mode, with pipes on its
// standard input and output. Killed and reaped when the object goes.
class Child {
 public:
  static constexpr std::size_t kMaxPassedDescriptors = 8;

  struct Launch {
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> arguments;            // the mode and its arguments
    std::vector<std::pair<int, int>> descriptors;  // (ours, the number it gets)
    std::vector<std::string> environment;          // NAME=value, on top of ours
    bool listenPid = false;                        // LISTEN_PID=<its own pid>, as systemd sets
  };

  explicit Child(Launch launch) {
    std::vector<std::string> argv{launch.program.string(), std::string(kHelperFlag)};
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) envp.emplace_back(*entry);
    for (const std::string& extra : launch.environment) envp.push_back(extra);
    if (launch.listenPid) envp.push_back("LISTEN_PID=" + std::string(20, '\0'));
    std::vector<char*> argPointers, envPointers;
    for (auto& a : argv) argPointers.push_back(a.data());
    argPointers.push_back(nullptr);
    for (auto& e : envp) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);
    char* listenPidDigits =
        launch.listenPid ? envp.back().data() + std::strlen("LISTEN_PID=") : nullptr;

    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ == 0)
      becomeHelper(launch, input[0], output[1], listenPidDigits, argPointers, envPointers);
    ::close(input[0]);
    ::close(output[1]);
    input_.reset(input[1]);
    output_.reset(output[0]);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  pid_t pid() const { return pid_; }

  // The next line the helper prints, or "(none)" when it ends or is silent
  // for longer than kPatience.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{output_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
        return "(none)";
      char chunk[512];
      const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
      if (got <= 0) return "(none)";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void tell(std::string_view text) {
    const std::string line = std::string(text) + "\n";
    (void)!::write(input_.get(), line.data(), line.size());
  }

  // Waits until the helper has ended; its wait status, or -1 after kPatience.
  int wait() {
    if (pid_ <= 0) return status_;
    os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    pollfd entry{pidfd.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0)
      return -1;
    reap();
    return status_;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  [[noreturn]] static void becomeHelper(const Launch& launch, int input, int output,
                                        char* listenPidDigits, const std::vector<char*>& argv,
                                        const std::vector<char*>& envp) {
    // Only async-signal-safe calls from here to execve: the parent has threads.
    ::dup2(input, 0);
    ::dup2(output, 1);
    // Lifted out of the way first, so that no target number overwrites a
    // source still to be placed.
    int lifted[kMaxPassedDescriptors];
    const std::size_t count = std::min(launch.descriptors.size(), kMaxPassedDescriptors);
    for (std::size_t i = 0; i < count; ++i) {
      lifted[i] = ::fcntl(launch.descriptors[i].first, F_DUPFD_CLOEXEC, 200);
    }
    for (std::size_t i = 0; i < count; ++i) ::dup2(lifted[i], launch.descriptors[i].second);
    if (listenPidDigits != nullptr) writeDecimal(listenPidDigits, ::getpid());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  static void writeDecimal(char* out, pid_t value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = '\0';
  }

  void reap() {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  os::UniqueFd input_;
  os::UniqueFd output_;
  std::string buffer_;
};

Child::Launch helper(
    std::vector<std::string> arguments,
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe")) {
  Child::Launch launch;
  launch.program = std::move(program);
  launch.arguments = std::move(arguments);
  return launch;
}

// A socket of `type` bound at the path of the service `name`, and listening
// when `listening`: what a service manager makes and passes, or what a
// process that ended leaves behind. Throws std::system_error on failure.
os::UniqueFd socketAtServicePath(const std::string& name, int type, bool listening) {
  os::UniqueFd socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, os::servicePath(name).c_str());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(socket.get(), 16) != 0)) {
    throw std::system_error(errno, std::generic_category(), "bind and listen " + name);
  }
  return socket;
}

// The helper started as a service manager starts a service on the socket
// it made: `passed` as descriptor 3, named `name` in LISTEN_FDNAMES.
Child::Launch activatedHelper(
    const std::string& name, const os::UniqueFd& passed,
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe")) {
  Child::Launch launch = helper({"activated", name}, std::move(program));
  launch.descriptors = {{passed.get(), 3}};
  launch.environment = {"LISTEN_FDS=1", "LISTEN_FDNAMES=" + name};
  launch.listenPid = true;
  return launch;
}

// ---------------------------------------------------------------------------
// Signed copies of this program, and the trust anchor that vouches for them.

enum class Signing { team, otherTeam, otherIdentifier, adHoc, untrustedAnchor, none };

// The anchor key, installed for this process in the trust-anchors folder of
// the build. Tests of this process share it; other test processes install
// their own under other names.
struct Anchor {
  codesign::SecretKey key = codesign::SecretKey::generate();
  std::filesystem::path file;
};

Anchor& anchor() {
  static Anchor* installed = [] {
    auto made = new Anchor();
    const auto folder = codesign::TrustAnchors::configuredFolder();
    std::filesystem::create_directories(folder);
    made->file = folder / ("xpc-test-" + std::to_string(::getpid()));
    std::filesystem::remove(made->file);
    codesign::writeTrustAnchorFile(made->file, made->key.publicKey());
    return made;
  }();
  return *installed;
}

codesign::TeamSigner teamSigner(const codesign::SecretKey& anchorKey, std::string_view team) {
  codesign::SecretKey key = codesign::SecretKey::generate();
  codesign::Certificate certificate =
      codesign::issueCertificate(anchorKey, "XPC Test Team", team, key.publicKey());
  return codesign::TeamSigner{std::move(key), std::move(certificate)};
}

// The signed copies of this program, made on first use in a folder of this
// process's own.
struct Programs {
  std::mutex mutex;
  std::unique_ptr<orvo::testing::TemporaryFolder> folder;
  std::map<Signing, std::filesystem::path> made;
};

Programs& programs() {
  static Programs* all = new Programs();
  return *all;
}

void sign(const std::filesystem::path& path, Signing signing) {
  switch (signing) {
    case Signing::team:
      codesign::signFile(path, kIdentifier, teamSigner(anchor().key, kTeam));
      break;
    case Signing::otherTeam:
      codesign::signFile(path, kIdentifier, teamSigner(anchor().key, kOtherTeam));
      break;
    case Signing::otherIdentifier:
      codesign::signFile(path, kOtherIdentifier, teamSigner(anchor().key, kTeam));
      break;
    case Signing::adHoc:
      codesign::signFileAdHoc(path, kIdentifier);
      break;
    case Signing::untrustedAnchor:
      codesign::signFile(path, kIdentifier, teamSigner(codesign::SecretKey::generate(), kTeam));
      break;
    case Signing::none:
      break;
  }
}

// This program, as it is (unsigned) or in a copy signed as `signing` says.
std::filesystem::path program(Signing signing) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  if (signing == Signing::none) return self;
  Programs& all = programs();
  std::lock_guard lock(all.mutex);
  if (auto found = all.made.find(signing); found != all.made.end()) return found->second;
  if (!all.folder) {
    all.folder = std::make_unique<orvo::testing::TemporaryFolder>("orvo-xpc-programs", "/tmp");
  }
  const auto path = *all.folder / ("peer-" + std::to_string(static_cast<int>(signing)));
  std::filesystem::copy_file(self, path, std::filesystem::copy_options::overwrite_existing);
  sign(path, signing);
  all.made.emplace(signing, path);
  return path;
}

// Installs the anchor before any test runs, so that the process-wide
// verifier, which reads the anchors once, sees it; and removes it at the end.
class AnchorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { anchor(); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(anchor().file, ignored);
    std::lock_guard lock(programs().mutex);
    programs().folder.reset();
  }
};

// ---------------------------------------------------------------------------
// The fixture: a private runtime folder per test.

class Xpc : public ::testing::Test {
 protected:
  // Under /tmp rather than $TMPDIR, which may be too long for a socket path.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }

  // A service name unique to this test.
  static std::string serviceName() {
    static std::atomic<int> next{0};
    return "dev.orvo.xpc-test." + std::to_string(::getpid()) + "." + std::to_string(next++);
  }

  orvo::testing::TemporaryFolder runtime_{"orvo-xpc-rt", "/tmp"};
};

using orvo::testing::openDescriptorCount;

// ---------------------------------------------------------------------------
// The requirement and the delegate.

// While it lives, this process names its peers as a kernel before Linux 6.5
// does, by their pid alone, when `pidAlone`: the connecting side the ready
// packet's sender, a listener the peer that connected.
class PeersNamedBy {
 public:
  explicit PeersNamedBy(bool pidAlone) { internal::askForPeerPidfds(!pidAlone); }
  ~PeersNamedBy() { internal::askForPeerPidfds(true); }
  PeersNamedBy(const PeersNamedBy&) = delete;
  PeersNamedBy& operator=(const PeersNamedBy&) = delete;
};

TEST_F(Xpc, RequirementIsCheckedBeforeTheDelegateIsAsked) {
  struct Case {
    const char* what;
    Signing signing;
    std::optional<std::string> requirement;
    bool admitted;
  };
  const Case cases[] = {
      {"signed by the team with the identifier", Signing::team, kRequirement, true},
      {"unsigned", Signing::none, kRequirement, false},
      {"signed by another team", Signing::otherTeam, kRequirement, false},
      {"signed with another identifier", Signing::otherIdentifier, kRequirement, false},
      {"signed ad hoc", Signing::adHoc, kRequirement, false},
      {"certified by an untrusted anchor", Signing::untrustedAnchor, kRequirement, false},
      {"a requirement that does not parse", Signing::team, "anchor apple generic or else", false},
      {"no requirement at all", Signing::none, std::nullopt, true},
  };
  for (const bool pidAlone : {false, true}) {
    const PeersNamedBy named(pidAlone);
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (pidAlone ? ", by pid alone" : "");
      const std::string name = serviceName();
      Server server(Listener::machService(name), c.requirement);
      Child peer(helper({"call", name, "echo"}, program(c.signing)));
      EXPECT_EQ(peer.line(), c.admitted ? "reply hello" : "failed") << what;
      EXPECT_EQ(peer.wait(), 0) << what;
      EXPECT_EQ(server.asked(), c.admitted ? 1 : 0) << what;
    }
  }
}

// The serving side, as the connecting side sees it: a connection with a
// requirement sends nothing to a process that fails it, whoever bound the
// name or holds the endpoint, and says why it ended.
struct ServerCase {
  const char* what;
  Signing signing;
  std::string requirement;
  bool trusted;
};

const ServerCase kServerCases[] = {
    {"signed by the team with the identifier", Signing::team, kRequirement, true},
    {"unsigned", Signing::none, kRequirement, false},
    {"signed by another team", Signing::otherTeam, kRequirement, false},
    {"signed with another identifier", Signing::otherIdentifier, kRequirement, false},
    {"signed ad hoc", Signing::adHoc, kRequirement, false},
    {"certified by an untrusted anchor", Signing::untrustedAnchor, kRequirement, false},
    {"a requirement that does not parse", Signing::team, "identifier", false},
};

void expectOutcome(const ServerCase& c, const std::shared_ptr<Connection>& connection) {
  const auto answer = call(connection, "echo:reply:", {Value(toBytes("secret"))});
  EXPECT_EQ(answer.has_value(), c.trusted) << c.what;
  if (c.trusted) {
    EXPECT_EQ(connection->invalidationReason(), std::nullopt) << c.what;
  } else {
    EXPECT_EQ(connection->invalidationReason(), InvalidationReason::untrustedPeer) << c.what;
  }
}

TEST_F(Xpc, ConnectionToANamedServiceChecksTheServingProcessFirst) {
  for (const bool pidAlone : {false, true}) {
    const PeersNamedBy named(pidAlone);
    for (const ServerCase& c : kServerCases) {
      const std::string what = std::string(c.what) + (pidAlone ? ", by pid alone" : "");
      const std::string name = serviceName();
      Child server(helper({"serve", name}, program(c.signing)));
      ASSERT_EQ(server.line(), "serving") << what;
      auto connection = Connection::machService(name);
      connection->setCodeSigningRequirement(c.requirement);
      expectOutcome(c, resumed(connection));
      server.tell("report");
      EXPECT_EQ(server.line(), c.trusted ? "invoked 1" : "invoked 0") << what;
    }
  }
}

TEST_F(Xpc, ConnectionThroughAnEndpointChecksTheServingProcessFirst) {
  for (const bool pidAlone : {false, true}) {
    const PeersNamedBy named(pidAlone);
    for (const ServerCase& c : kServerCases) {
      const std::string broker = serviceName();
      Server server(Listener::machService(broker));
      Child publisher(helper({"publisher", broker}, program(c.signing)));
      ASSERT_EQ(publisher.line(), "published true") << c.what;
      std::optional<Endpoint> stored;
      server.record->update([&] { stored = server.record->published; });
      ASSERT_TRUE(stored) << c.what;
      auto connection = Connection::make(*stored);
      connection->setCodeSigningRequirement(c.requirement);
      expectOutcome(c, resumed(connection));
    }
  }
}

// An impostor's child sends the ready packet and execs the signed program,
// which passes the check but does not serve the socket; the impostor answers
// from the copy it kept, or had the child queue a forged reply behind the
// ready packet. The connection is resumed only once the exec is done, so
// that the check passes for certain: only the confirmation tells.
TEST_F(Xpc, AServerThatSentTheReadyPacketBeforeAnExecIsNotTrustedWithoutItsConfirmation) {
  for (const std::string how : {"queued", "kept-copy"}) {
    const std::string name = serviceName();
    Child impostor(helper({"impostor", name, how, program(Signing::team).string()}));
    ASSERT_EQ(impostor.line(), "listening") << how;
    auto connection = Connection::machService(name);
    ASSERT_EQ(impostor.line(), "exec done") << how;
    connection->setCodeSigningRequirement(kRequirement);
    EXPECT_FALSE(call(resumed(connection), "echo:reply:", {Value(toBytes("secret"))})) << how;
    EXPECT_EQ(connection->invalidationReason(), InvalidationReason::untrustedPeer) << how;
    EXPECT_EQ(impostor.line(), "read 0 requests") << how;
  }
}

TEST_F(Xpc, ConnectionWithoutARequirementTalksToAnyServerOfTheUser) {
  const std::string name = serviceName();
  Child server(helper({"serve", name}));
  ASSERT_EQ(server.line(), "serving");
  auto connection = resumed(Connection::machService(name));
  EXPECT_TRUE(call(connection, "echo:reply:", {Value(toBytes("x"))}));
  connection->invalidate();
  EXPECT_EQ(connection->invalidationReason(), InvalidationReason::invalidated);
}

// A process that was killed leaves its socket file; connecting to it is
// refused, and that is what tells it from a service that ended a connection.
TEST_F(Xpc, IsServiceListeningOnlyWhileAProcessServes) {
  const std::string name = serviceName();
  EXPECT_FALSE(isServiceListening(name));
  Child server(helper({"serve", name}));
  ASSERT_EQ(server.line(), "serving");
  EXPECT_TRUE(isServiceListening(name));
  {
    // Turning every connection away is listening all the same.
    const std::string other = serviceName();
    Server refusing(Listener::machService(other));
    refusing.record->update([&] { refusing.record->accept = false; });
    EXPECT_TRUE(isServiceListening(other));
  }
  server.kill();
  EXPECT_TRUE(std::filesystem::exists(runtime_.path() / "orvo" / name));
  EXPECT_FALSE(isServiceListening(name));

  const std::string notASocket = serviceName();
  std::ofstream(runtime_.path() / "orvo" / notASocket) << "x";
  EXPECT_FALSE(isServiceListening(notASocket));
  EXPECT_FALSE(isServiceListening("not/a/service"));
}

TEST_F(Xpc, DelegateThatRefusesClosesTheConnection) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  server.record->update([&] { server.record->accept = false; });
  auto connection = resumed(Connection::machService(name));
  EXPECT_FALSE(call(connection, "echo:reply:", {Value(toBytes("x"))}));
  EXPECT_EQ(server.asked(), 1);
  EXPECT_EQ(server.invocations(), 0);
}

TEST_F(Xpc, DelegateIsHeldWeakly) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  server.delegate.reset();  // the listener's reference alone must not keep it
  auto connection = resumed(Connection::machService(name));
  EXPECT_FALSE(call(connection, "echo:reply:", {Value(toBytes("x"))}));
  EXPECT_EQ(server.asked(), 0);
}

TEST_F(Xpc, AnAcceptedConnectionGivesAPidfdOfTheProcessItIsHeldTo) {
  Server server(Listener::anonymous());
  auto connection = resumed(Connection::make(server.listener->endpoint()));
  ASSERT_TRUE(call(connection, "echo:reply:", {Value(toBytes("x"))}));
  std::shared_ptr<Connection> accepted;
  server.record->update([&] { accepted = server.record->accepted.at(0).lock(); });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->processIdentifier(), ::getpid());
  const os::UniqueFd pidfd = accepted->processDescriptor();
  ASSERT_TRUE(pidfd.valid());
  // The kernel's own word on whom the descriptor names.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
  std::stringstream text;
  text << info.rdbuf();
  EXPECT_NE(text.str().find("Pid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos)
      << text.str();
  EXPECT_FALSE(connection->processDescriptor().valid()) << "a connection this process made";
  accepted->invalidate();
  EXPECT_FALSE(accepted->processDescriptor().valid()) << "an ended connection";
}

TEST_F(Xpc, PeerOfAnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a peer of another user";
  Server server(Listener::anonymous());
  const int endpoint = internal::Access::descriptor(server.listener->endpoint());
  for (const bool otherUser : {true, false}) {
    Child::Launch launch = helper({"endpoint-call", otherUser ? "65534" : "same"});
    launch.descriptors = {{endpoint, 3}};
    Child peer(std::move(launch));
    EXPECT_EQ(peer.line(), otherUser ? "failed" : "reply hello");
  }
  EXPECT_EQ(server.asked(), 1);
}

// ---------------------------------------------------------------------------
// Endpoints.

TEST_F(Xpc, EndpointHandedOnReachesItsListenerUntilItsProcessEnds) {
  const std::string broker = serviceName();
  Server server(Listener::machService(broker));

  Child publisher(helper({"publisher", broker}));
  ASSERT_EQ(publisher.line(), "published true");

  Child caller(helper({"lookup-and-call", broker}));
  EXPECT_EQ(caller.line(), "called " + std::to_string(publisher.pid()));

  publisher.kill();
  EXPECT_EQ(caller.line(), "open connection invalidated");
  caller.tell("again");
  EXPECT_EQ(caller.line(), "new connection failed");

  // The broker's own copy of the endpoint fails the same way.
  std::optional<Endpoint> stored;
  server.record->update([&] { stored = server.record->published; });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(call(resumed(Connection::make(*stored)), "whoami:reply:", {}));
}

TEST_F(Xpc, EndpointKeepsItsIdentityThroughMessages) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto agent = Listener::anonymous();
  auto connection = resumed(Connection::machService(name));
  ASSERT_TRUE(
      call(connection, "publish:reply:", {Value(std::optional<Endpoint>(agent->endpoint()))}));
  const auto answer = call(connection, "lookup:reply:", {});
  ASSERT_TRUE(answer);
  const auto& endpoint = std::get<std::optional<Endpoint>>((*answer)[0]);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(*endpoint, agent->endpoint());
  EXPECT_FALSE(*endpoint == Listener::anonymous()->endpoint());
}

TEST_F(Xpc, LookupWithoutPublishGivesTheNullEndpoint) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  const auto answer = call(resumed(Connection::machService(name)), "lookup:reply:", {});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(std::get<std::optional<Endpoint>>((*answer)[0]));
}

TEST_F(Xpc, InvalidatedListenerRefusesEveryConnectionAtOnce) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  const Endpoint endpoint = server.listener->endpoint();
  ASSERT_TRUE(call(resumed(Connection::make(endpoint)), "echo:reply:", {Value(toBytes("up"))}));

  server.listener->invalidate();
  EXPECT_FALSE(std::filesystem::exists(os::runtimeDirectory() / name));
  EXPECT_FALSE(call(resumed(Connection::make(endpoint)), "echo:reply:", {Value(toBytes("x"))}));
  EXPECT_FALSE(call(resumed(Connection::machService(name)), "echo:reply:", {Value(toBytes("x"))}));
  EXPECT_EQ(server.asked(), 1);
}

// ---------------------------------------------------------------------------
// Named services.

TEST_F(Xpc, NameServedByALiveListenerCannotBeTaken) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  try {
    Listener::machService(name);
    ADD_FAILURE() << "a second listener took a live name";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
  EXPECT_TRUE(call(resumed(Connection::machService(name)), "echo:reply:", {Value(toBytes("x"))}));
}

TEST_F(Xpc, SocketLeftByAProcessThatEndedIsReplaced) {
  const std::string name = serviceName();
  socketAtServicePath(name, SOCK_SEQPACKET, false);
  Server server(Listener::machService(name));
  EXPECT_TRUE(call(resumed(Connection::machService(name)), "echo:reply:", {Value(toBytes("x"))}));
}

TEST_F(Xpc, InvalidServiceNamesAreRefused) {
  for (const char* name : {"", "../escape", "a/b"}) {
    EXPECT_THROW(Listener::machService(name), std::system_error) << name;
    EXPECT_FALSE(
        call(resumed(Connection::machService(name)), "echo:reply:", {Value(toBytes("x"))}));
  }
}

TEST_F(Xpc, SocketActivationServesThePassedSocket) {
  const std::string name = serviceName();
  const os::UniqueFd passed = socketAtServicePath(name, SOCK_SEQPACKET, true);
  Child service(activatedHelper(name, passed));
  ASSERT_EQ(service.line(), "serving, environment cleared");

  const auto answer = call(resumed(Connection::machService(name)), "whoami:reply:", {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(textOf((*answer)[0]), std::to_string(service.pid()));
}

// A socket that the service manager made and passed names the manager as
// the one who listens (SO_PEERCRED); the check of the serving process looks
// at the sender of the ready packet instead, the program that serves. Here
// this unsigned test program plays the manager.
TEST_F(Xpc, ThePassedSocketsServerIsCheckedByItsReadyPacketNotByWhoMadeTheSocket) {
  for (const Signing signing : {Signing::team, Signing::none}) {
    const std::string name = serviceName();
    const os::UniqueFd passed = socketAtServicePath(name, SOCK_SEQPACKET, true);
    Child service(activatedHelper(name, passed, program(signing)));
    ASSERT_EQ(service.line(), "serving, environment cleared");

    auto connection = Connection::machService(name);
    connection->setCodeSigningRequirement(kRequirement);
    const auto answer = call(resumed(connection), "whoami:reply:", {});
    if (signing == Signing::team) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(textOf((*answer)[0]), std::to_string(service.pid()));
    } else {
      EXPECT_FALSE(answer);
      EXPECT_EQ(connection->invalidationReason(), InvalidationReason::untrustedPeer);
    }
  }
}

TEST_F(Xpc, SocketActivationRefusesASocketOfTheWrongType) {
  const std::string name = serviceName();
  const os::UniqueFd stream = socketAtServicePath(name, SOCK_STREAM, true);
  Child service(activatedHelper(name, stream));
  EXPECT_EQ(service.line(), "refused EPROTOTYPE");
}

// ---------------------------------------------------------------------------
// Delivery.

TEST_F(Xpc, MessagesArriveInOrderOneAtATime) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  Child peer(helper({"count", name, "300"}));
  EXPECT_EQ(peer.line(), "every reply matched 300");
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back(std::to_string(i));
  std::lock_guard lock(server.record->mutex);
  EXPECT_EQ(server.record->counts, expected);
  EXPECT_FALSE(server.record->overlapped);
}

TEST_F(Xpc, UnknownSelectorsAndWrongKindsNeverReachTheObject) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  for (const char* variant : {"unknown-selector", "wrong-kind", "wrong-count"}) {
    Child peer(helper({"call", name, variant}));
    EXPECT_EQ(peer.line(), "failed") << variant;
  }
  EXPECT_EQ(server.invocations(), 0);
  EXPECT_EQ(server.asked(), 3);
  Child good(helper({"call", name, "echo"}));
  EXPECT_EQ(good.line(), "reply hello");
}

TEST_F(Xpc, ReplyOfTheWrongKindEndsTheCallersConnection) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  Child peer(helper({"call", name, "wrong-reply-kind"}));
  EXPECT_EQ(peer.line(), "failed");
  EXPECT_EQ(server.invocations(), 1);
}

// One way a test ends a connection, and its name for the test's messages.
struct ConnectionEnding {
  const char* what;
  std::function<void(const std::shared_ptr<Connection>&)> end;
};

TEST_F(Xpc, InvalidationHandlerRunsExactlyOnce) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  const ConnectionEnding endings[] = {
      {"invalidated twice",
       [](const auto& c) {
         c->invalidate();
         c->invalidate();
       }},
      {"invalidated from many threads at once",
       [](const auto& c) {
         std::vector<std::thread> threads;
         for (int i = 0; i < 8; ++i) threads.emplace_back([c] { c->invalidate(); });
         for (auto& t : threads) t.join();
       }},
      {"dropped by the service for a bad message",
       [](const auto& c) { EXPECT_FALSE(call(c, "nonexistent:reply:", {})); }},
      {"invalidated by the service",
       [&](const auto&) {
         std::lock_guard lock(server.record->mutex);
         server.record->accepted.back().lock()->invalidate();
       }},
  };
  for (const ConnectionEnding& ending : endings) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto errors = std::make_shared<std::atomic<int>>(0);
    auto connection = Connection::machService(name);
    connection->setRemoteObjectInterface(Interface({
        {"echo:reply:", {Kind::bytes}, {Kind::bytes}},
        {"hold:reply:", {}, {}},
        {"nonexistent:reply:", {}, {}},
    }));
    std::weak_ptr<Connection> weak = connection;
    connection->setInvalidationHandler([runs, weak] {
      ++*runs;
      if (auto self = weak.lock()) self->invalidate();  // another ending, from inside
    });
    connection->resume();
    ASSERT_TRUE(call(connection, "echo:reply:", {Value(toBytes("up"))}));
    // An invocation that the service holds unanswered: its error handler
    // must run exactly once as well.
    connection->remoteObjectProxy([errors] { ++*errors; }).invoke("hold:reply:", {}, [](Values) {});
    ASSERT_TRUE(server.record->waitUntil([&] { return server.record->held.size() == 1; }));
    ending.end(connection);
    ASSERT_TRUE(server.record->waitUntil([&] { return server.record->live == 0; })) << ending.what;
    connection->invalidate();  // after everything: still no second run
    // A round trip on the same connection cannot happen any more; its
    // failure arrives after every earlier callback of the connection.
    EXPECT_FALSE(call(connection, "echo:reply:", {Value(toBytes("x"))}));
    EXPECT_EQ(*runs, 1) << ending.what;
    EXPECT_EQ(*errors, 1) << ending.what;
    server.record->update([&] { server.record->held.clear(); });
  }
  EXPECT_TRUE(server.eachInvalidatedOnce());
}

// ---------------------------------------------------------------------------
// Replies and proxies.

TEST_F(Xpc, ReplyIsSentOnceWhicheverThreadsCallIt) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto connection = resumed(Connection::machService(name));
  auto replies = std::make_shared<std::atomic<int>>(0);
  connection->remoteObjectProxy().invoke("hold:reply:", {}, [replies](Values) { ++*replies; });
  ASSERT_TRUE(server.record->waitUntil([&] { return server.record->held.size() == 1; }));
  Reply reply = server.record->held[0];

  EXPECT_THROW(reply({Value(true)}), std::invalid_argument);  // hold:reply: takes no arguments
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { sent += reply({}) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent, 1);

  // A round trip after the reply: its delivery has happened by then.
  ASSERT_TRUE(call(connection, "echo:reply:", {Value(toBytes("after"))}));
  EXPECT_EQ(*replies, 1);
}

TEST_F(Xpc, ReplyAfterTheConnectionEndedSendsNothing) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto connection = resumed(Connection::machService(name));
  connection->remoteObjectProxy().invoke("hold:reply:", {}, [](Values) {});
  ASSERT_TRUE(server.record->waitUntil([&] { return server.record->held.size() == 1; }));
  connection->invalidate();
  ASSERT_TRUE(server.record->waitUntil([&] { return server.record->live == 0; }));
  EXPECT_FALSE(server.record->held[0]({}));
}

// The reply cannot be sent: the connection ends on both sides, each told
// why, and the serving process (this one) goes on serving.
TEST_F(Xpc, AReplyBeyondTheSizeLimitEndsItsConnectionOnBothSidesWithTheReason) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  Child peer(helper({"call-big", name}));
  EXPECT_EQ(peer.line(), "failed replyTooLarge");
  EXPECT_EQ(peer.line(), "reply after");
  // The helper made the connection of the large reply first.
  ASSERT_TRUE(server.record->waitUntil([&] { return server.record->reasons.contains(1); }));
  std::lock_guard lock(server.record->mutex);
  EXPECT_EQ(server.record->bigRepliesSent, std::vector<bool>{false});
  EXPECT_EQ(server.record->reasons[1], InvalidationReason::replyTooLarge);
}

TEST_F(Xpc, ProxyRefusesWhatTheRemoteInterfaceDoesNotDeclare) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto connection = resumed(Connection::machService(name));
  auto proxy = connection->remoteObjectProxy();
  EXPECT_THROW(proxy.invoke("nonexistent:reply:", {}, [](Values) {}), std::invalid_argument);
  EXPECT_THROW(proxy.invoke("echo:reply:", {Value(true)}, [](Values) {}), std::invalid_argument);
  EXPECT_THROW(proxy.invoke("echo:reply:", {}, [](Values) {}), std::invalid_argument);
  EXPECT_THROW(proxy.invoke("publish:reply:", {Value(std::optional<Endpoint>())}, [](Values) {}),
               std::invalid_argument);  // an endpoint argument is never null
  EXPECT_THROW(proxy.invoke("echo:reply:", {Value(Bytes(kMaxMessageBytes, 'x'))}, [](Values) {}),
               std::invalid_argument);
  EXPECT_TRUE(call(connection, "echo:reply:", {Value(toBytes("still fine"))}));
  EXPECT_EQ(server.invocations(), 1);
}

TEST_F(Xpc, InvocationOnAnEndedConnectionFails) {
  auto connection = resumed(Connection::machService(serviceName()));  // nobody serves it
  EXPECT_FALSE(call(connection, "echo:reply:", {Value(toBytes("x"))}));
}

// ---------------------------------------------------------------------------
// Synchronous proxies.

// What one synchronous invocation led to, and on which thread.
struct Waited {
  std::optional<Values> reply;
  bool failed = false;
  std::set<std::thread::id> threads;
};

Waited invokeWaiting(const std::shared_ptr<Connection>& connection, std::string_view selector,
                     Values arguments, std::chrono::milliseconds wait = kPatience) {
  Waited waited;
  connection
      ->synchronousRemoteObjectProxy(wait,
                                     [&] {
                                       waited.failed = true;
                                       waited.threads.insert(std::this_thread::get_id());
                                     })
      .invoke(selector, std::move(arguments), [&](Values reply) {
        waited.reply = std::move(reply);
        waited.threads.insert(std::this_thread::get_id());
      });
  return waited;
}

TEST_F(Xpc, SynchronousProxyRunsTheOutcomeOnTheCallingThreadBeforeReturning) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  const std::set<std::thread::id> caller{std::this_thread::get_id()};
  // The first call goes out before the listener has sent the ready packet.
  auto connection = resumed(Connection::machService(name));
  for (int i = 0; i < 50; ++i) {
    const Waited waited =
        invokeWaiting(connection, "echo:reply:", {Value(toBytes("n" + std::to_string(i)))});
    ASSERT_TRUE(waited.reply) << i;
    EXPECT_EQ(textOf((*waited.reply)[0]), "n" + std::to_string(i));
    EXPECT_FALSE(waited.failed);
    EXPECT_EQ(waited.threads, caller);
  }

  auto unserved = resumed(Connection::machService(serviceName()));
  const Waited refused = invokeWaiting(unserved, "echo:reply:", {Value(toBytes("x"))});
  EXPECT_TRUE(refused.failed);
  EXPECT_FALSE(refused.reply);
  EXPECT_EQ(refused.threads, caller);
  // Checked as the asynchronous proxy checks.
  EXPECT_THROW(invokeWaiting(connection, "echo:reply:", {Value(true)}), std::invalid_argument);
}

TEST_F(Xpc, SynchronousProxyEndsItsWaitWhenTheConnectionEnds) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  const ConnectionEnding endings[] = {
      {"invalidated by the caller's side", [](const auto& c) { c->invalidate(); }},
      {"invalidated by the service",
       [&](const auto&) {
         std::lock_guard lock(server.record->mutex);
         server.record->accepted.back().lock()->invalidate();
       }},
  };
  for (const ConnectionEnding& ending : endings) {
    auto connection = resumed(Connection::machService(name));
    // Its own time is far beyond the test's patience: only the end stops it.
    auto waited = std::async(std::launch::async,
                             [&] { return invokeWaiting(connection, "hold:reply:", {}, 24h); });
    ASSERT_TRUE(server.record->waitUntil([&] { return server.record->held.size() == 1; }));
    ending.end(connection);
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready) << ending.what;
    const Waited outcome = waited.get();
    EXPECT_TRUE(outcome.failed) << ending.what;
    EXPECT_FALSE(outcome.reply) << ending.what;
    ASSERT_TRUE(server.record->waitUntil([&] { return server.record->live == 0; }));
    server.record->update([&] { server.record->held.clear(); });
  }
}

Interface pingInterface() { return Interface({Method{"ping:reply:", {}, {}}}); }

// A listener whose delegate keeps each connection and calls the peer back
// through it: what the caller's side receives once its own calls are done.
class CallingBack : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&,
                                 const std::shared_ptr<Connection>& connection) override {
    connection->setExportedInterface(serviceInterface());
    connection->setExportedObject(std::make_shared<Service>(std::make_shared<Record>()));
    connection->setRemoteObjectInterface(pingInterface());
    connection->resume();
    accepted.set_value(connection);
    return true;
  }
  std::promise<std::shared_ptr<Connection>> accepted;
};

class Pinged : public ExportedObject {
 public:
  void invoke(std::string_view, Values, Reply reply) override {
    reply({});
    pinged.set_value();
  }
  std::promise<void> pinged;
};

TEST_F(Xpc, MessagesAndTheEndStillArriveAfterSynchronousCalls) {
  const std::string name = serviceName();
  auto delegate = std::make_shared<CallingBack>();
  auto listener = Listener::machService(name);
  listener->setDelegate(delegate);
  listener->resume();
  auto ended = std::make_shared<std::promise<void>>();
  auto pinged = std::make_shared<Pinged>();
  auto connection = Connection::machService(name);
  connection->setExportedInterface(pingInterface());
  connection->setExportedObject(pinged);
  connection->setInvalidationHandler([ended] { ended->set_value(); });
  resumed(connection);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(invokeWaiting(connection, "echo:reply:", {Value(toBytes("x"))}).reply);
  }
  // Reading was the caller's; it is handed back to the layer's threads, so
  // that what the peer sends unasked, and its end, still arrive.
  const auto served = delegate->accepted.get_future().get();
  served->remoteObjectProxy().invoke("ping:reply:", {}, [](Values) {});
  EXPECT_EQ(pinged->pinged.get_future().wait_for(kPatience), std::future_status::ready);
  served->invalidate();
  EXPECT_EQ(ended->get_future().wait_for(kPatience), std::future_status::ready);
  listener->invalidate();
}

// Between calls, a connection goes quiet for longer than a thread of the
// serving process waits on it alone: whether the next call comes through the
// synchronous proxy or the ordinary one, it must still be read and answered.
TEST_F(Xpc, CallsAfterQuietSpellsAreStillServed) {
  const std::string name = serviceName();
  Child server(helper({"serve", name}));
  ASSERT_EQ(server.line(), "serving");
  auto connection = resumed(Connection::machService(name));
  for (int i = 0; i < 6; ++i) {
    const std::string text = std::to_string(i);
    if (i % 2 == 0) {
      const Waited waited = invokeWaiting(connection, "echo:reply:", {Value(toBytes(text))});
      ASSERT_TRUE(waited.reply) << "call " << i;
      EXPECT_EQ(textOf((*waited.reply)[0]), text);
    } else {
      const auto answer = call(connection, "echo:reply:", {Value(toBytes(text))});
      ASSERT_TRUE(answer) << "call " << i;
      EXPECT_EQ(textOf((*answer)[0]), text);
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Peers that keep their connections busy, more of them than threads may
// stay with a connection at once: the threads of the serving process that
// stay with some of them must not leave the others, or a newcomer, without
// a thread to read them.
TEST_F(Xpc, BusyConnectionsDoNotStarveAnotherConnection) {
  constexpr int kBusy = 24;
  const std::string name = serviceName();
  Child server(helper({"serve", name}));
  ASSERT_EQ(server.line(), "serving");
  std::atomic<bool> stop{false};
  std::atomic<int> busyFailures{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kBusy; ++i) {
    peers.emplace_back([&, connection = resumed(Connection::machService(name)), i] {
      const std::string text = "busy " + std::to_string(i);
      while (!stop) {
        // Through the synchronous proxy, whose caller reads its reply itself,
        // so that this process's threads are not what keeps the server going.
        const Waited waited = invokeWaiting(connection, "echo:reply:", {Value(toBytes(text))}, 10s);
        if (!waited.reply || textOf((*waited.reply)[0]) != text) ++busyFailures;
      }
    });
  }
  const auto fresh = resumed(Connection::machService(name));
  std::vector<std::string> answered;
  for (int i = 0; i < 20; ++i) {
    const auto answer =
        call(fresh, "echo:reply:", {Value(toBytes("fresh " + std::to_string(i)))}, 10s);
    if (!answer) break;
    answered.push_back(textOf((*answer)[0]));
    std::this_thread::sleep_for(10ms);  // long enough for a staying thread to leave it
  }
  stop = true;
  for (auto& peer : peers) peer.join();
  ASSERT_EQ(answered.size(), 20U) << "a call went unserved beside " << kBusy << " busy connections";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answered[i], "fresh " + std::to_string(i));
  EXPECT_EQ(busyFailures.load(), 0);
}

TEST_F(Xpc, SynchronousProxyThatRunsOutOfTimeDropsTheLateReply) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto connection = resumed(Connection::machService(name));
  const Waited waited = invokeWaiting(connection, "hold:reply:", {}, 100ms);
  EXPECT_FALSE(waited.reply);
  EXPECT_FALSE(waited.failed);
  ASSERT_TRUE(server.record->waitUntil([&] { return server.record->held.size() == 1; }));
  EXPECT_TRUE(server.record->held[0]({}));
  // The late reply is no violation: the connection goes on serving.
  const Waited after = invokeWaiting(connection, "echo:reply:", {Value(toBytes("after"))});
  ASSERT_TRUE(after.reply);
  EXPECT_EQ(textOf((*after.reply)[0]), "after");
}

TEST_F(Xpc, SynchronousCallKeepsToItsOwnWaitAfterALongerOne) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto connection = resumed(Connection::machService(name));
  ASSERT_TRUE(invokeWaiting(connection, "echo:reply:", {Value(toBytes("long"))}, 60s).reply);
  // The wait of the call before must not carry over to this one.
  const auto start = std::chrono::steady_clock::now();
  const Waited waited = invokeWaiting(connection, "hold:reply:", {}, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(waited.reply);
  EXPECT_FALSE(waited.failed);
  ASSERT_TRUE(server.record->waitUntil([&] { return server.record->held.size() == 1; }));
  EXPECT_TRUE(server.record->held[0]({}));
}

TEST_F(Xpc, SynchronousCallsShareAConnectionWithOtherDeliveries) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto connection = resumed(Connection::machService(name));
  const auto caller = std::this_thread::get_id();
  // Replies for the ordinary proxy, more than may wait for delivery at once
  // and each delivered slowly, arrive while synchronous callers wait: they
  // must still be delivered in order, one at a time, on the layer's threads.
  constexpr int kOrdinary = 3 * static_cast<int>(kMaxUndeliveredMessages);
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> texts;
    bool onCaller = false;
  };
  auto seen = std::make_shared<Seen>();
  for (int i = 0; i < kOrdinary; ++i) {
    connection->remoteObjectProxy().invoke(
        "echo:reply:", {Value(toBytes(std::to_string(i)))}, [seen, caller](Values reply) {
          std::this_thread::sleep_for(1ms);
          std::lock_guard lock(seen->mutex);
          seen->texts.push_back(textOf(reply[0]));
          seen->onCaller = seen->onCaller || std::this_thread::get_id() == caller;
        });
  }
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [connection, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string text = std::to_string(t) + "/" + std::to_string(i);
        const Waited waited = invokeWaiting(connection, "echo:reply:", {Value(toBytes(text))});
        if (!waited.reply || textOf((*waited.reply)[0]) != text) return false;
        if (waited.threads != std::set{std::this_thread::get_id()}) return false;
      }
      return true;
    }));
  }
  const Waited mine = invokeWaiting(connection, "echo:reply:", {Value(toBytes("mine"))});
  ASSERT_TRUE(mine.reply);
  EXPECT_EQ(textOf((*mine.reply)[0]), "mine");
  for (auto& each : callers) EXPECT_TRUE(each.get());
  // A round trip through the ordinary proxy comes after all of them.
  ASSERT_TRUE(call(connection, "echo:reply:", {Value(toBytes("last"))}));
  std::vector<std::string> expected;
  for (int i = 0; i < kOrdinary; ++i) expected.push_back(std::to_string(i));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->texts, expected);
  EXPECT_FALSE(seen->onCaller);
}

TEST_F(Xpc, LargeMessagesCrossInFragments) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto connection = resumed(Connection::machService(name));
  Bytes large(kMaxMessageBytes - 64);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i % 251);
  const auto answer = call(connection, "echo:reply:", {Value(large)});
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Bytes>((*answer)[0]), large);
}

// A first message larger than the socket takes goes out while the caller
// waits for its reply: the rest of it waits for room, and must be sent when
// room comes, whichever thread read the server's confirmation.
TEST_F(Xpc, ALargeFirstMessageOfAWaitingCallerIsSentWhole) {
  const std::string name = serviceName();
  Child server(helper({"serve", name}, program(Signing::team)));
  ASSERT_EQ(server.line(), "serving");
  Bytes large(kMaxMessageBytes - 64);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i % 251);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto connection = Connection::machService(name);
    connection->setCodeSigningRequirement(kRequirement);
    const Waited waited = invokeWaiting(resumed(connection), "echo:reply:", {Value(large)});
    ASSERT_TRUE(waited.reply) << attempt;
    EXPECT_EQ(std::get<Bytes>((*waited.reply)[0]), large);
  }
}

TEST(XpcInterface, RefusesMalformedDeclarations) {
  EXPECT_THROW(Interface(std::vector<Method>{{"a:", {}, {}}, {"a:", {}, {}}}),
               std::invalid_argument);
  EXPECT_THROW(Interface(std::vector<Method>{{"", {}, {}}}), std::invalid_argument);
  EXPECT_THROW(Interface(std::vector<Method>{{std::string(kMaxSelectorBytes + 1, 's'), {}, {}}}),
               std::invalid_argument);
  EXPECT_THROW(
      Interface(std::vector<Method>{{"a:", std::vector<Kind>(kMaxArguments + 1, Kind::bytes), {}}}),
      std::invalid_argument);
  EXPECT_NO_THROW(
      Interface(std::vector<Method>{{"a:", std::vector<Kind>(kMaxArguments, Kind::bytes), {}}}));
}

TEST(XpcKinds, ValuesFitOnlyTheirKinds) {
  const Endpoint endpoint = Listener::anonymous()->endpoint();
  const Value bytes = toBytes("b"), flag = true, present = std::optional<Endpoint>(endpoint),
              null = std::optional<Endpoint>();
  const std::tuple<Kind, const Value*, bool> cases[] = {
      {Kind::bytes, &bytes, true},
      {Kind::bytes, &flag, false},
      {Kind::boolean, &flag, true},
      {Kind::boolean, &bytes, false},
      {Kind::endpoint, &present, true},
      {Kind::endpoint, &null, false},
      {Kind::nullableEndpoint, &present, true},
      {Kind::nullableEndpoint, &null, true},
      {Kind::nullableEndpoint, &bytes, false},
  };
  for (const auto& [kind, value, expected] : cases) {
    EXPECT_EQ(fits(kind, *value), expected) << static_cast<int>(kind) << " " << value->index();
  }
}

// ---------------------------------------------------------------------------
// The sender check and the limits.

TEST_F(Xpc, PeerThatHandsItsSocketToAChildIsDroppedWhenTheChildSpeaks) {
  const std::string name = serviceName();
  Server server(Listener::machService(name), kRequirement);
  Child peer(helper({"fork-speak", name}, program(Signing::team)));
  EXPECT_EQ(peer.line(), "admitted");
  EXPECT_EQ(peer.line(), "dropped");
  EXPECT_EQ(server.invocations(), 1);
}

// A pid outlives an exec: a program could queue an invocation and then exec
// a trusted program before the listener looks at it. The listener is
// resumed only once the exec is done, so the signature check passes for
// certain; what was queued before must still never reach the object.
TEST_F(Xpc, MessagesQueuedBeforeAnExecIntoASignedProgramAreRefused) {
  for (const bool sendsFirst : {true, false}) {
    const std::string name = serviceName();
    auto listener = Listener::machService(name);
    listener->setConnectionCodeSigningRequirement(kRequirement);
    Child peer(helper(
        {"queue-then-exec", name, sendsFirst ? "send" : "quiet", program(Signing::team).string()}));
    ASSERT_EQ(peer.line(), "exec done");
    Server server(std::move(listener));
    if (sendsFirst) {
      EXPECT_EQ(peer.line(), "dropped");
      EXPECT_EQ(server.asked(), 0);
      EXPECT_EQ(server.invocations(), 0);
    } else {
      EXPECT_EQ(peer.line(), "admitted");
      EXPECT_TRUE(server.record->waitUntil([&] { return server.record->asked == 1; }));
    }
  }
}

// A raw socket connected to the service `name`, not yet told it may send.
os::UniqueFd rawSocketTo(const std::string& name) {
  os::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, os::servicePath(name).c_str());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return socket;
}

void sendRaw(int socket, BytesView packet, std::span<const int> descriptors = {}) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)]{};
  iovec part{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (!descriptors.empty()) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    if (rights == nullptr || descriptors.size() > 16)
      throw std::runtime_error("no room for descriptors");
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
  }
  if (::sendmsg(socket, &header, MSG_NOSIGNAL) < 0) throw std::runtime_error("sendmsg failed");
}

// The next packet on the raw `socket`, waiting at most kPatience; nothing
// when none comes.
std::optional<Bytes> nextRawPacket(int socket) {
  std::array<std::uint8_t, kMaxFragmentBytes> buffer{};
  pollfd entry{socket, POLLIN, 0};
  ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  const wire::ReceivedPacket packet = wire::receivePacket(socket, buffer);
  if (packet.status != wire::IoStatus::done) return std::nullopt;
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(packet.size));
}

// A raw socket connected to the service `name` and admitted: the listener
// has sent the ready packet, and has confirmed as a server must.
os::UniqueFd rawConnection(const std::string& name) {
  os::UniqueFd socket = rawSocketTo(name);
  const std::optional<Bytes> ready = nextRawPacket(socket.get());
  if (!ready || !wire::isReadyPacket(*ready)) throw std::runtime_error("not admitted");
  const wire::Nonce nonce{7, 1, 2, 3};
  sendRaw(socket.get(), wire::confirmationPacket(wire::Confirmation::request, nonce));
  const std::optional<Bytes> confirmation = nextRawPacket(socket.get());
  if (!confirmation || wire::confirmationNonce(*confirmation, wire::Confirmation::reply) != nonce)
    throw std::runtime_error("not confirmed");
  return socket;
}

// The packets of a well-formed message.
std::vector<Bytes> packetsOf(const wire::Message& message) {
  const Bytes body = wire::encode(message).body;
  std::vector<Bytes> packets;
  for (std::size_t offset = 0; offset < body.size();) {
    const wire::Fragment fragment = wire::fragmentAt(body, offset);
    Bytes packet(fragment.header.begin(), fragment.header.begin() + fragment.headerSize);
    packet.insert(packet.end(), fragment.payload.begin(), fragment.payload.end());
    packets.push_back(std::move(packet));
    offset += fragment.payload.size();
  }
  return packets;
}

wire::Message echo(Bytes payload) {
  return wire::Message{
      wire::MessageType::invocation, 1, "echo:reply:", {Value(std::move(payload))}};
}

// Whether the other end closes `socket` within kPatience.
bool isDropped(int socket) {
  pollfd entry{socket, POLLIN, 0};
  const int ready =
      ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  if (ready <= 0) return false;
  char byte;
  return ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

// The server's pid comes round too: the impostor's child that passed the
// check is killed once the client has asked for the confirmation, and a
// child that gets its pid answers. The process checked has exited, so the
// answer is not its own. The client and the impostor run in a private PID
// namespace, where the pid comes round within a few hundred forks.
TEST_F(Xpc, AConfirmationFromAPidThatCameRoundIsNotTheCheckedServers) {
  Child client(helper(
      {"in-pid-namespace", "reused-client", serviceName(), program(Signing::team).string()}));
  const std::string outcome = client.line();
  if (outcome == "no namespace") GTEST_SKIP() << "a private PID namespace needs root";
  EXPECT_EQ(outcome, "untrusted");
  EXPECT_EQ(client.line(), "read 0 requests");
  EXPECT_EQ(client.wait(), 0);
}

// The accepting side of the confirmation: the peer must ask for it before
// anything else, from the very process that was checked, with nothing
// attached; otherwise it is dropped and the object hears nothing.
TEST_F(Xpc, APeerMustAskForTheConfirmationFirstAndFromTheCheckedProcess) {
  const wire::Nonce nonce{1, 2, 3};
  const auto request = wire::confirmationPacket(wire::Confirmation::request, nonce);
  const struct {
    const char* what;
    std::function<void(int)> misstep;
  } cases[] = {
      {"an invocation in its place", [](int s) { sendRaw(s, packetsOf(echo(toBytes("x")))[0]); }},
      {"a confirmation in its place",
       [&](int s) { sendRaw(s, wire::confirmationPacket(wire::Confirmation::reply, nonce)); }},
      {"a request with a descriptor",
       [&](int s) {
         const int attached[] = {s};
         sendRaw(s, request, attached);
       }},
      {"a request from a child that holds the socket",
       [&](int s) {
         const pid_t child = ::fork();
         if (child == 0) {
           sendRaw(s, request);
           ::_exit(0);
         }
         while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
         }
       }},
  };
  for (const auto& c : cases) {
    const std::string name = serviceName();
    Server server(Listener::machService(name));
    const os::UniqueFd socket = rawSocketTo(name);
    const std::optional<Bytes> ready = nextRawPacket(socket.get());
    ASSERT_TRUE(ready && wire::isReadyPacket(*ready)) << c.what;
    c.misstep(socket.get());
    EXPECT_TRUE(isDropped(socket.get())) << c.what;
    EXPECT_EQ(server.invocations(), 0) << c.what;
  }
}

TEST_F(Xpc, BadPeersAreDroppedAloneWithoutLeavingDescriptors) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  auto good = resumed(Connection::machService(name));
  ASSERT_TRUE(call(good, "echo:reply:", {Value(toBytes("before"))}));
  const std::size_t descriptorsBefore = openDescriptorCount();

  auto firstPacketOf = [](wire::Message message) { return packetsOf(message)[0]; };
  auto withLength = [](Bytes packet, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return packet;
  };
  struct Case {
    const char* what;
    std::function<void(int)> misbehave;
  };
  const Case cases[] = {
      {"a garbage packet", [](int s) { sendRaw(s, asBytes("this is no message")); }},
      {"a message over the size limit",
       [&](int s) {
         const auto packets = packetsOf(echo(Bytes(2 * kMaxFragmentBytes, 'x')));
         sendRaw(s, withLength(packets[0], kMaxMessageBytes + 1));
       }},
      {"too many descriptors",
       [&](int s) {
         std::vector<os::UniqueFd> owned;
         std::vector<int> raw;
         for (std::size_t i = 0; i < kMaxDescriptorsPerMessage + 1; ++i) {
           owned.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
           raw.push_back(owned.back().get());
         }
         sendRaw(s, firstPacketOf(echo(toBytes("x"))), raw);
       }},
      {"a descriptor where no endpoint is declared",
       [&](int s) {
         os::UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
         const int raw[] = {passed.get()};
         sendRaw(s, firstPacketOf(echo(toBytes("x"))), raw);
       }},
      {"an endpoint that is not a socket",
       [&](int s) {
         os::UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
         const int raw[] = {passed.get()};
         const Endpoint endpoint = Listener::anonymous()->endpoint();
         sendRaw(s,
                 firstPacketOf(wire::Message{wire::MessageType::invocation,
                                             1,
                                             "publish:reply:",
                                             {Value(std::optional<Endpoint>(endpoint))}}),
                 raw);
       }},
      {"a packet larger than a fragment",
       [](int s) { sendRaw(s, Bytes(kMaxFragmentBytes + 1, 'x')); }},
      {"a reply nobody asked for",
       [&](int s) {
         sendRaw(s, firstPacketOf(wire::Message{wire::MessageType::reply, 99, "", {}}));
       }},
      {"a message never finished",
       [&](int s) { sendRaw(s, packetsOf(echo(Bytes(2 * kMaxFragmentBytes, 'x')))[0]); }},
  };
  for (const Case& c : cases) {
    os::UniqueFd socket = rawConnection(name);
    c.misbehave(socket.get());
    EXPECT_TRUE(isDropped(socket.get())) << c.what;
  }
  ASSERT_TRUE(server.record->waitUntil([&] { return server.record->live == 1; }));
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(server.invocations(), 1);
  EXPECT_TRUE(call(good, "echo:reply:", {Value(toBytes("after"))}));
  EXPECT_TRUE(server.eachInvalidatedOnce());
}

// Whether the other end hangs up `socket` within kPatience, even with
// packets still waiting to be read on it.
bool isHungUp(int socket) {
  pollfd entry{socket, POLLRDHUP, 0};
  const int ready =
      ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  return ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST_F(Xpc, PeerThatDoesNotReadWhatItIsSentIsDropped) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  os::UniqueFd socket = rawConnection(name);
  // Three replies of nearly kMaxMessageBytes each: more than kMaxUnsentBytes
  // once the socket's own buffer is full, since this peer reads none.
  const Bytes large(kMaxMessageBytes - 64, 'u');
  for (int i = 0; i < 3; ++i) {
    for (const Bytes& packet : packetsOf(echo(large))) sendRaw(socket.get(), packet);
  }
  EXPECT_TRUE(isHungUp(socket.get()));
  EXPECT_TRUE(server.record->waitUntil([&] { return server.record->live == 0; }));
  EXPECT_EQ(server.invocations(), 3);
}

// Small replies, each counted with what it costs beyond its body, fill the
// queue long before their bodies add up to kMaxUnsentBytes.
TEST_F(Xpc, PeerThatNeverReadsItsSmallRepliesIsDropped) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  os::UniqueFd socket = rawConnection(name);
  const Bytes packet = packetsOf(echo(toBytes("x")))[0];
  const std::size_t attempts = 4 * kMaxUnsentMessages;
  ASSERT_LT(attempts * (packet.size() + kUnsentMessageOverheadBytes), kMaxUnsentBytes);
  std::size_t sent = 0;
  while (sent<attempts&& ::send(socket.get(), packet.data(), packet.size(), MSG_NOSIGNAL)> 0) {
    ++sent;
  }
  EXPECT_TRUE(isHungUp(socket.get()));
  EXPECT_TRUE(server.record->waitUntil([&] { return server.record->live == 0; }));
  EXPECT_LT(server.invocations(), static_cast<int>(attempts));
}

TEST_F(Xpc, ServesTwoHundredConcurrentConnections) {
  const std::string name = serviceName();
  Server server(Listener::machService(name), kRequirement);
  Child peer(helper({"many", name, "200"}, program(Signing::team)));
  EXPECT_EQ(peer.line(), "served 200");
  EXPECT_EQ(server.asked(), 200);
  std::lock_guard lock(server.record->mutex);
  EXPECT_EQ(server.record->maxLive, 200);
}

TEST_F(Xpc, ConnectionsBeyondTheListenersLimitAreClosedAtOnceWhenEveryOneIsBusy) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  const int limit = static_cast<int>(kMaxConnectionsPerListener);
  Child peer(helper({"many", name, std::to_string(limit), "busy"}));
  EXPECT_EQ(peer.line(), "sent " + std::to_string(limit));
  ASSERT_TRUE(server.record->waitUntil(
      [&] { return server.record->held.size() == kMaxConnectionsPerListener; }));
  peer.tell("one-more");
  EXPECT_EQ(peer.line(), "one more failed");
  EXPECT_EQ(peer.line(), "ended");
  EXPECT_EQ(server.asked(), limit);
  peer.tell("release");
  EXPECT_EQ(peer.line(), "one more served");
}

TEST_F(Xpc, AFullListenerLetsTheConnectionIdleLongestMakeRoom) {
  const std::string name = serviceName();
  Server server(Listener::machService(name));
  const int limit = static_cast<int>(kMaxConnectionsPerListener);
  Child peer(helper({"many", name, std::to_string(limit)}));
  EXPECT_EQ(peer.line(), "served " + std::to_string(limit));
  peer.tell("one-more");
  EXPECT_EQ(peer.line(), "one more served");
  EXPECT_EQ(peer.line(), "ended 0");
  EXPECT_EQ(server.asked(), limit + 1);
  // One connection made room; the listener still keeps no more than its limit.
  EXPECT_TRUE(server.record->waitUntil(
      [&] { return server.record->live == limit && server.record->invalidations.size() == 1; }));
  EXPECT_TRUE(server.eachInvalidatedOnce());
}

// ---------------------------------------------------------------------------
// The helper modes.

void say(const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string line = text + "\n";
  (void)!::write(1, line.data(), line.size());
}

std::string readCommand() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int helperCall(const std::string& name, const std::string& variant) {
  auto connection = resumed(Connection::machService(name), callerInterface(variant));
  const auto answer = call(connection, callerSelector(variant), callerArguments(variant));
  say(answer ? "reply " + textOf((*answer)[0]) : "failed");
  return 0;
}

std::string nameOf(std::optional<InvalidationReason> reason) {
  if (!reason) return "none";
  switch (*reason) {
    case InvalidationReason::invalidated:
      return "invalidated";
    case InvalidationReason::peerGone:
      return "peerGone";
    case InvalidationReason::protocolViolation:
      return "protocolViolation";
    case InvalidationReason::untrustedPeer:
      return "untrustedPeer";
    case InvalidationReason::replyTooLarge:
      return "replyTooLarge";
  }
  return "unknown";
}

// Asks for a reply larger than a message may be; then, on a new connection,
// for an echo.
int helperCallBig(const std::string& name) {
  auto connection = resumed(Connection::machService(name));
  const auto answer = call(connection, "big:reply:", {});
  say(answer ? "replied" : "failed " + nameOf(connection->invalidationReason()));
  const auto echoed =
      call(resumed(Connection::machService(name)), "echo:reply:", {Value(toBytes("after"))});
  say(echoed ? "reply " + textOf((*echoed)[0]) : "failed");
  return 0;
}

int helperEndpointCall(const std::string& user) {
  const Endpoint endpoint = internal::Access::makeEndpoint(os::UniqueFd(3));
  if (user != "same") {
    const auto uid = static_cast<uid_t>(std::stoul(user));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
  }
  const auto answer =
      call(resumed(Connection::make(endpoint)), "echo:reply:", {Value(toBytes("hello"))});
  say(answer ? "reply " + textOf((*answer)[0]) : "failed");
  return 0;
}

int helperPublisher(const std::string& broker) {
  Server agent(Listener::anonymous());
  auto connection = resumed(Connection::machService(broker));
  const auto answer = call(
      connection, "publish:reply:", {Value(std::optional<Endpoint>(agent.listener->endpoint()))});
  say(answer && std::get<bool>((*answer)[0]) ? "published true" : "published false");
  readCommand();  // serves until the test ends it
  return 0;
}

int helperLookupAndCall(const std::string& broker) {
  const auto answer = call(resumed(Connection::machService(broker)), "lookup:reply:", {});
  if (!answer || !std::get<std::optional<Endpoint>>((*answer)[0])) {
    say("no endpoint");
    return 1;
  }
  const Endpoint endpoint = *std::get<std::optional<Endpoint>>((*answer)[0]);
  auto open = Connection::make(endpoint);
  open->setInvalidationHandler([] { say("open connection invalidated"); });
  const auto who = call(resumed(open), "whoami:reply:", {});
  say(who ? "called " + textOf((*who)[0]) : "call failed");
  if (readCommand() != "again") return 1;
  const auto again = call(resumed(Connection::make(endpoint)), "whoami:reply:", {});
  say(again ? "new connection answered" : "new connection failed");
  return 0;
}

int helperCount(const std::string& name, int count) {
  auto connection = resumed(Connection::machService(name));
  struct Tally {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> seen;
    bool mismatch = false;
  };
  auto tally = std::make_shared<Tally>();
  auto proxy = connection->remoteObjectProxy();
  for (int i = 0; i < count; ++i) {
    proxy.invoke("count:reply:", {Value(toBytes(std::to_string(i)))}, [tally, i](Values reply) {
      std::lock_guard lock(tally->mutex);
      if (textOf(reply[0]) != std::to_string(i)) tally->mismatch = true;
      tally->seen.push_back(i);
      tally->done.notify_all();
    });
  }
  std::unique_lock lock(tally->mutex);
  tally->done.wait_for(lock, kPatience,
                       [&] { return tally->seen.size() == static_cast<std::size_t>(count); });
  std::set<int> distinct(tally->seen.begin(), tally->seen.end());
  const bool good = !tally->mismatch && distinct.size() == static_cast<std::size_t>(count) &&
                    tally->seen.size() == static_cast<std::size_t>(count);
  say(good ? "every reply matched " + std::to_string(count) : "replies did not match");
  return 0;
}

// Opens `count` connections, all kept open. Idle, each is served one echo
// ("served N"), then all but the first another, so that the first is the
// one idle longest. Busy, each sends a hold that is never answered ("sent
// N"). Then it answers commands: "one-more" tries one more connection;
// "release" invalidates the first connection and tries again until served.
int helperMany(const std::string& name, int count, bool busy) {
  struct Tally {
    std::mutex mutex;
    std::condition_variable done;
    int replies = 0;
    int failures = 0;
    std::set<int> ended;
  };
  auto tally = std::make_shared<Tally>();
  std::vector<std::shared_ptr<Connection>> connections;
  const auto echoAll = [&](int from) {
    const int expected = [&] {
      std::lock_guard lock(tally->mutex);
      return tally->replies + tally->failures + (count - from);
    }();
    for (int i = from; i < count; ++i) {
      const std::string payload = "payload " + std::to_string(i);
      connections[static_cast<std::size_t>(i)]
          ->remoteObjectProxy([tally] {
            std::lock_guard lock(tally->mutex);
            ++tally->failures;
            tally->done.notify_all();
          })
          .invoke("echo:reply:", {Value(toBytes(payload))}, [tally, payload](Values reply) {
            std::lock_guard lock(tally->mutex);
            if (textOf(reply[0]) == payload) ++tally->replies;
            tally->done.notify_all();
          });
    }
    std::unique_lock lock(tally->mutex);
    tally->done.wait_for(lock, kPatience,
                         [&] { return tally->replies + tally->failures == expected; });
    return tally->failures == 0;
  };
  for (int i = 0; i < count; ++i) {
    auto connection = Connection::machService(name);
    connection->setInvalidationHandler([tally, i] {
      std::lock_guard lock(tally->mutex);
      tally->ended.insert(i);
      tally->done.notify_all();
    });
    connections.push_back(resumed(connection));
  }
  if (busy) {
    for (auto& connection : connections) {
      connection->remoteObjectProxy().invoke("hold:reply:", {}, [](Values) {});
    }
    say("sent " + std::to_string(count));
  } else {
    const bool served = echoAll(0);
    say(served ? "served " + std::to_string(tally->replies) : "some failed");
    if (count > 1 && !echoAll(1)) say("some failed");
  }
  const auto oneMore = [&] {
    return call(resumed(Connection::machService(name)), "echo:reply:", {Value(toBytes("x"))})
        .has_value();
  };
  for (std::string command = readCommand(); !command.empty(); command = readCommand()) {
    if (command == "one-more") {
      say(oneMore() ? "one more served" : "one more failed");
      std::unique_lock lock(tally->mutex);
      tally->done.wait_for(lock, 1s, [&] { return !tally->ended.empty(); });
      std::string ended = "ended";
      for (int i : tally->ended) ended += " " + std::to_string(i);
      say(ended);
    } else if (command == "release") {
      connections.front()->invalidate();
      // The listener counts the slot free once the ending has been handled;
      // the first attempts may still find it taken.
      bool served = false;
      for (int attempt = 0; attempt < 100 && !served; ++attempt) served = oneMore();
      say(served ? "one more served" : "one more failed again");
    }
  }
  return 0;
}

// Connects with a raw socket, is served once, then lets a forked child send
// a well-formed invocation on the same socket.
int helperForkSpeak(const std::string& name) {
  os::UniqueFd socket = rawConnection(name);
  const Bytes packet = packetsOf(echo(toBytes("from the parent")))[0];
  sendRaw(socket.get(), packet);
  std::array<std::uint8_t, kMaxFragmentBytes> buffer{};
  pollfd entry{socket.get(), POLLIN, 0};
  ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  if (wire::receivePacket(socket.get(), buffer).status != wire::IoStatus::done) {
    say("not admitted");
    return 1;
  }
  say("admitted");
  const Bytes childPacket = packetsOf(echo(toBytes("from the child")))[0];
  const pid_t child = ::fork();
  if (child == 0) {
    sendRaw(socket.get(), childPacket);
    ::_exit(0);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  say(isDropped(socket.get()) ? "dropped" : "still open");
  return 0;
}

// Connects with a raw socket, optionally queues an invocation at once, then
// execs the signed `program` with the socket kept open across the exec.
int helperQueueThenExec(const std::string& name, const std::string& how,
                        const std::string& program) {
  os::UniqueFd socket = rawSocketTo(name);
  if (how == "send") sendRaw(socket.get(), packetsOf(echo(toBytes("queued")))[0]);
  const int kept = ::fcntl(socket.get(), F_DUPFD, 10);  // without close-on-exec
  const std::string descriptor = std::to_string(kept);
  ::execl(program.c_str(), program.c_str(), std::string(kHelperFlag).c_str(), "exec-done",
          descriptor.c_str(), static_cast<char*>(nullptr));
  return 127;
}

// Runs in the signed program after the exec: reports, then watches the
// socket it was left, as the trusted program it is would not touch it.
int helperExecDone(const std::string& descriptor) {
  os::UniqueFd socket(std::stoi(descriptor));
  say("exec done");
  pollfd entry{socket.get(), POLLIN, 0};
  ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  std::array<std::uint8_t, 16> buffer{};
  const wire::ReceivedPacket packet = wire::receivePacket(socket.get(), buffer);
  const bool ready = packet.status == wire::IoStatus::done &&
                     wire::isReadyPacket(BytesView(buffer.data(), packet.size));
  say(ready ? "admitted" : "dropped");
  return 0;
}

// Binds the service `name` as an impostor would, and has a child send the
// ready packet to the first client (and, when `how` is "queued", a forged
// reply to its first call behind it) and then exec the signed `program`.
// Answers from its own copy of the socket whatever the client sends, and
// reports what it read once the client has gone. When `how` is "reused",
// the confirmation is answered instead from a child that got the pid of the
// signed program, killed once the client has asked for it.
int helperImpostor(const std::string& name, const std::string& how, const std::string& program) {
  if (how == "reused" && !orvo::testing::forkUntilThePidsWrap()) return 1;
  const os::UniqueFd listening = socketAtServicePath(name, SOCK_SEQPACKET, true);
  say("listening");
  const os::UniqueFd client(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const Bytes forged =
      packetsOf(wire::Message{wire::MessageType::reply, 1, "", {Value(toBytes("forged"))}})[0];
  int notice[2];
  if (!client || ::pipe2(notice, O_CLOEXEC) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    sendRaw(client.get(), wire::kReadyPacket);
    if (how == "queued") sendRaw(client.get(), forged);
    ::execl(program.c_str(), program.c_str(), std::string(kHelperFlag).c_str(), "idle",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(notice[1]);
  char byte;
  while (::read(notice[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(notice[0]);
  say("exec done");
  int requests = 0;
  while (const std::optional<Bytes> packet = nextRawPacket(client.get())) {
    // The client may have gone by the time the answer is sent.
    const auto answer = [&](BytesView bytes) {
      (void)::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
    if (const auto nonce = wire::confirmationNonce(*packet, wire::Confirmation::request)) {
      const auto confirmation = wire::confirmationPacket(wire::Confirmation::reply, *nonce);
      if (how != "reused") {
        answer(confirmation);
        continue;
      }
      ::kill(server, SIGKILL);
      orvo::testing::waitForExit(server);
      const auto answered = orvo::testing::forkAsPid(server, [&] {
        answer(confirmation);
        return 0;
      });
      if (!answered) say("the pid did not come round");
    } else {
      ++requests;
      answer(forged);
    }
  }
  ::kill(server, SIGKILL);
  while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
  }
  say("read " + std::to_string(requests) + " requests");
  return 0;
}

// In a private PID namespace: connects to an impostor that answers the
// confirmation from the pid of the signed program it killed, and tells what
// became of the call and what the impostor read.
int helperReusedClient(const std::string& name, const std::string& program) {
  Child impostor(helper({"impostor", name, "reused", program}));
  if (impostor.line() != "listening") return 1;
  auto connection = Connection::machService(name);
  if (impostor.line() != "exec done") return 1;
  connection->setCodeSigningRequirement(kRequirement);
  const bool answered =
      call(resumed(connection), "echo:reply:", {Value(toBytes("secret"))}).has_value();
  const bool untrusted = connection->invalidationReason() == InvalidationReason::untrustedPeer;
  say(answered ? "answered" : untrusted ? "untrusted" : "ended otherwise");
  connection->invalidate();
  say(impostor.line());
  return 0;
}

// Runs the helper mode `arguments` in a private PID namespace.
int helperInPidNamespace(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string(),
                                std::string(kHelperFlag)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const int status = orvo::testing::runInPrivatePidNamespace(orvo::testing::kSmallPidMax,
                                                             pointers.data(), [] { return true; });
  if (status == 71) say("no namespace");
  return status;
}

int helperActivated(const std::string& name) {
  try {
    Server service(Listener::machService(name));
    say(std::getenv("LISTEN_FDS") == nullptr ? "serving, environment cleared"
                                             : "serving, environment kept");
    readCommand();
  } catch (const std::system_error& error) {
    say(error.code().value() == EPROTOTYPE ? "refused EPROTOTYPE"
                                           : "refused " + std::to_string(error.code().value()));
  }
  return 0;
}

// Serves `name` to anyone of the user, and on "report" tells what it saw.
int helperServe(const std::string& name) {
  Server service(Listener::machService(name));
  say("serving");
  while (readCommand() == "report") {
    say("invoked " + std::to_string(service.invocations()));
  }
  return 0;
}

int runHelper(const std::vector<std::string>& a) {
  const std::string& mode = a.at(0);
  if (mode == "serve") return helperServe(a.at(1));
  if (mode == "call") return helperCall(a.at(1), a.at(2));
  if (mode == "call-big") return helperCallBig(a.at(1));
  if (mode == "endpoint-call") return helperEndpointCall(a.at(1));
  if (mode == "publisher") return helperPublisher(a.at(1));
  if (mode == "lookup-and-call") return helperLookupAndCall(a.at(1));
  if (mode == "count") return helperCount(a.at(1), std::stoi(a.at(2)));
  if (mode == "many") return helperMany(a.at(1), std::stoi(a.at(2)), a.size() > 3);
  if (mode == "fork-speak") return helperForkSpeak(a.at(1));
  if (mode == "activated") return helperActivated(a.at(1));
  if (mode == "queue-then-exec") return helperQueueThenExec(a.at(1), a.at(2), a.at(3));
  if (mode == "exec-done") return helperExecDone(a.at(1));
  if (mode == "impostor") return helperImpostor(a.at(1), a.at(2), a.at(3));
  if (mode == "reused-client") return helperReusedClient(a.at(1), a.at(2));
  if (mode == "in-pid-namespace") return helperInPidNamespace({a.begin() + 1, a.end()});
  if (mode == "idle") {
    readCommand();
    return 0;
  }
  return 64;
}

}  // namespace
}  // namespace orvo::platform::xpc

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::string_view(argv[1]) == orvo::platform::xpc::kHelperFlag) {
    const int status =
        orvo::platform::xpc::runHelper(std::vector<std::string>(argv + 2, argv + argc));
    // The XPC threads are still running: leave without running destructors.
    std::fflush(stdout);
    std::_Exit(status);
  }
  if (const char* shortcuts = std::getenv("ORVO_XPC_SHORTCUTS");
      shortcuts != nullptr && std::string_view(shortcuts) == "off") {
    orvo::platform::xpc::internal::takeShortcuts(false);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new orvo::platform::xpc::AnchorEnvironment);
  return RUN_ALL_TESTS();
}
