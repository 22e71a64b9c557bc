// Attacks by programs of the same user, tried for real against running Orvo
// programs, and turned.
//
// Every attacker, and every Orvo program under attack, is a separate process
// running as an unprivileged user: the test user when this test runs as root
// (as CI runs it), dropped to in each child, otherwise the user running it.
//
// The unhardened tests use the built orvo-probe and the test peer, signed for
// each test. The hardened tests need root: they install hardened copies of
// orvo-broker and orvo-probe, built with a test identity and test groups of
// their own (orvo/broker/CMakeLists.txt), with the installer configured for
// them, and then attack those; without root they skip, saying why.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvo/broker/hardening.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/accounts.hpp"
#include "orvo/broker/testing/hardened_programs.hpp"
#include "orvo/broker/testing/harness.hpp"
#include "orvo/testing/pid_namespace.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Account;
using testing::Child;
using testing::Finished;
using testing::RuntimeFolder;
using testing::TemporaryFolder;
using testing::TestTeam;

constexpr int kUnavailable = 69;  // orvo-probe's status for a service it cannot use
constexpr const char* kListRequest = R"({"list":{"_0":{"client":{"via":"attack-test"}}}})";

// The test user, or nothing when the children run as this process does.
const std::optional<Account>& account() {
  static const std::optional<Account> made = testing::unprivilegedAccount();
  return made;
}

class AttackTest : public ::testing::Test {
 protected:
  AttackTest(std::string team, std::string appBundleID)
      : team_(team), identity_{std::move(team), std::move(appBundleID)} {}

  void SetUp() override {
    testing::handOver(runtime_.path(), account());
    // The copies are root's, in a folder only root writes and anyone may
    // search, as installed programs are.
    fs::permissions(programs_.path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    if (account()) {
      if (auto why = testing::whyHardenedTestsCannotRun(
              {ORVO_TRUST_ANCHORS_DIR, programs_.path(), runtime_.path()})) {
        GTEST_SKIP() << *why;
      }
    }
  }

  // A copy of `source` signed as `identifier` by the test team, that every
  // user may run.
  fs::path signedCopy(const fs::path& source, const std::string& name,
                      const std::string& identifier) {
    const fs::path copy = programs_.path() / name;
    testing::signForEveryone(team_, source, copy, identifier);
    return copy;
  }

  fs::path copyOfAnotherTeam(const fs::path& source, const std::string& name,
                             const std::string& identifier) {
    const fs::path copy = programs_.path() / name;
    team_.signAsOtherTeam(source, copy, identifier, "ORVOOTHER9");
    fs::permissions(copy, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    return copy;
  }

  fs::path unsignedCopy(const fs::path& source, const std::string& name) {
    const fs::path copy = programs_.path() / name;
    testing::copyExecutable(source, copy);
    fs::permissions(copy, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    return copy;
  }

  // How a child of this test starts: as the test user, on the private
  // runtime folder, with `extra` in its environment.
  Child::Options as(const fs::path& program, std::vector<std::string> arguments,
                    std::map<std::string, std::string> extra = {}) {
    arguments.insert(arguments.begin(), program.string());
    extra["XDG_RUNTIME_DIR"] = runtime_.path().string();
    return Child::Options{std::move(arguments), testing::environmentWith(extra), {}, account()};
  }

  std::unique_ptr<Child> start(const fs::path& program, std::vector<std::string> arguments,
                               std::map<std::string, std::string> extra = {}) {
    return std::make_unique<Child>(program, as(program, std::move(arguments), std::move(extra)));
  }

  Finished run(const fs::path& program, std::vector<std::string> arguments,
               std::map<std::string, std::string> extra = {}) {
    return testing::runToEnd(program, as(program, std::move(arguments), std::move(extra)));
  }

  bool serves(const std::string& service) const {
    return testing::waitUntil([&] { return fs::exists(runtime_.servicePath(service)); });
  }

  RuntimeFolder runtime_{"orvo-attack-rt", "/tmp"};
  // The installer takes programs only from folders that root alone may
  // write, from / down, which /tmp is not; /run is, and root may make one
  // there.
  TemporaryFolder programs_{"orvo-attack-programs", testing::runningAsRoot() ? "/run" : "/tmp"};
  TestTeam team_;
  OrvoIdentity identity_;
};

// ---------------------------------------------------------------------------
// Impostors on the broker's names, against an unhardened build.

class ImpostorTest : public AttackTest {
 protected:
  ImpostorTest() : AttackTest("ORVOATK001", ORVO_APP_BUNDLE_ID) {}

  // The test peer, signed as `signing` says, serving `service` and counting
  // what it receives.
  // Each copy has a name of its own: a file that a process just ran may
  // still be busy for a moment after it was reaped.
  std::unique_ptr<Child> impostor(const std::string& signing, const std::string& service) {
    const fs::path peer = testing::builtTool("orvo_broker_test_peer");
    const std::string name = "impostor-" + std::to_string(++impostors_);
    fs::path copy;
    if (signing == "unsigned") copy = unsignedCopy(peer, name);
    if (signing == "another team") copy = copyOfAnotherTeam(peer, name, identity_.brokerID());
    if (signing == "the app") copy = signedCopy(peer, name, identity_.appBundleID);
    auto child = start(copy, {identity_.teamID, identity_.appBundleID});
    EXPECT_EQ(child->ask("impersonate " + service), "ok") << signing;
    return child;
  }

  int impostors_ = 0;
};

TEST_F(ImpostorTest, ASocketBoundByAnImpostorGetsNothingAndTheClientSaysItIsNotOrvos) {
  const fs::path probe = testing::builtTool("orvo-probe");
  const fs::path helper = signedCopy(probe, "orvo-probe-helper", identity_.helperID());
  const fs::path app = signedCopy(probe, "orvo-probe-app", identity_.appBundleID);
  const struct {
    std::string service;
    fs::path client;
    std::string command;
  } services[] = {
      {identity_.lookupService(), helper, "lookup"},
      {identity_.publishService(), app, "serve"},
  };
  for (const auto& service : services) {
    for (const std::string signing : {"unsigned", "another team", "the app"}) {
      const std::string what = service.command + " against an impostor signed as " + signing;
      auto impostor = this->impostor(signing, service.service);
      const Finished client = run(service.client, {service.command});
      EXPECT_EQ(client.status, kUnavailable) << what;
      EXPECT_NE(client.errors.find("the service " + service.service + " is not Orvo's"),
                std::string::npos)
          << what << ": " << client.errors;
      EXPECT_NE(client.errors.find("nothing was sent to it"), std::string::npos) << what;
      EXPECT_EQ(impostor->ask("report"), "received 0") << what;
    }
  }
}

// ---------------------------------------------------------------------------
// Hardened programs.

using testing::hardenedEnvironment;

class HardenedTest : public AttackTest {
 protected:
  HardenedTest() : AttackTest(testing::kHardenedTeam, testing::kHardenedAppBundleID) {}

  void SetUp() override {
    if (auto why = testing::whyHardenedTestsCannotRun({})) GTEST_SKIP() << *why;
    AttackTest::SetUp();
    if (IsSkipped()) return;
    groups_ = testing::ensureTestGroups();
    broker_ = signedCopy(ORVO_HARDENED_BROKER, "orvo-broker", identity_.brokerID());
    app_ = signedCopy(ORVO_HARDENED_PROBE, "orvo-probe-app", identity_.appBundleID);
    helper_ = signedCopy(ORVO_HARDENED_PROBE, "orvo-probe-helper", identity_.helperID());
    const Finished installed = harden(
        {"broker=" + broker_.string(), "app=" + app_.string(), "helper=" + helper_.string()});
    ASSERT_EQ(installed.status, 0) << installed.errors;
  }

  static Finished harden(std::vector<std::string> arguments) {
    return testing::hardenTestPrograms(std::move(arguments));
  }

  std::unique_ptr<Child> startBroker() {
    auto broker = start(broker_, {}, hardenedEnvironment());
    EXPECT_TRUE(serves(identity_.lookupService()) && serves(identity_.publishService()));
    return broker;
  }

  std::unique_ptr<Child> startApp() {
    auto app = start(app_, {"serve"}, hardenedEnvironment());
    const auto line = app->readLine(10s);
    EXPECT_EQ(line, "orvo-probe: serving; the agent endpoint is published to the broker")
        << app->allErrors(1s);
    return app;
  }

  Finished runHelper(const fs::path& helper, std::vector<std::string> arguments,
                     std::map<std::string, std::string> extra = {}) {
    return run(helper, std::move(arguments), hardenedEnvironment(std::move(extra)));
  }

  std::string attack(const std::string& mode, pid_t pid) {
    return testing::attack(mode, pid, account());
  }

  testing::InstalledGroups groups_;
  fs::path broker_, app_, helper_;
};

TEST_F(HardenedTest, TheInstallerMakesEachProgramRootsAndSetGroupIDToItsRole) {
  const struct {
    fs::path program;
    gid_t group;
  } installed[] = {{broker_, groups_.broker}, {app_, groups_.app}, {helper_, groups_.helper}};
  for (const auto& entry : installed) {
    struct stat status {};
    ASSERT_EQ(::stat(entry.program.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << entry.program;
    EXPECT_EQ(status.st_gid, entry.group) << entry.program;
    EXPECT_EQ(status.st_mode & 07777, 02755u) << entry.program;
  }
}

TEST_F(HardenedTest, TheInstallerChangesNothingWhenASignatureFails) {
  const fs::path good = signedCopy(ORVO_HARDENED_PROBE, "good-helper", identity_.helperID());
  const fs::path wrongRole = signedCopy(ORVO_HARDENED_PROBE, "wrong-role", identity_.helperID());
  const fs::path other = copyOfAnotherTeam(ORVO_HARDENED_PROBE, "other", identity_.appBundleID);
  const fs::path plain = unsignedCopy(ORVO_HARDENED_PROBE, "plain");
  for (const fs::path& bad : {wrongRole, other, plain}) {
    const std::string role = bad == wrongRole ? "broker=" : "app=";
    const Finished refused = harden({"helper=" + good.string(), role + bad.string()});
    EXPECT_NE(refused.status, 0) << bad;
    EXPECT_NE(refused.errors.find("nothing was changed"), std::string::npos) << refused.errors;
    for (const fs::path& program : {good, bad}) {
      struct stat status {};
      ASSERT_EQ(::stat(program.c_str(), &status), 0);
      EXPECT_EQ(status.st_gid, 0u) << program;
      EXPECT_EQ(status.st_mode & 07000, 0u) << program;
    }
  }
}

TEST_F(HardenedTest, TheInstallerRefusesAProgramThatOthersCouldReplace) {
  TemporaryFolder open{"orvo-attack-open", "/tmp"};
  fs::permissions(open.path(), fs::perms::all);
  const fs::path program = open.path() / "orvo-probe-helper";
  fs::copy_file(helper_, program);
  const Finished refused = harden({"helper=" + program.string()});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.errors.find("writable by others than root"), std::string::npos)
      << refused.errors;
}

// The user owns a folder in which root installs, as in a checkout of the
// user's under root's folders: in it a root-owned folder with
// the signed helper, beside one of the user's with the user's own copy of
// another program under the same name. The user swaps the two folders
// (RENAME_EXCHANGE) as fast as it can, through every step of the
// installer, round after round. An installer that checks and then acts by
// path gives the user's copy the helper's group once a swap falls between
// its check and its change, which happens within a few dozen rounds; this
// one opens the program once and refuses the folder the user may write.
TEST_F(HardenedTest, TheInstallerGivesNoGroupToAFileItDidNotVerifyWhileTheUserSwapsFolders) {
  // Enough rounds that an installer acting by path is caught: the one that
  // did was caught in each of 40 runs, within 39 rounds at the most (half
  // of them within 5). Bounded, so that the test stays short.
  constexpr int kRounds = 150;
  const fs::path owned = programs_.path() / "users-folder";
  const fs::path installed = owned / "installed";
  const fs::path swapped = owned / "swapped";
  fs::create_directories(installed);
  fs::create_directory(swapped);
  fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(helper_, installed / "orvo-probe-helper");
  ASSERT_EQ(::chmod((installed / "orvo-probe-helper").c_str(), 0755), 0);
  fs::copy_file("/bin/id", swapped / "orvo-probe-helper");
  const fs::path usersFile = swapped / "orvo-probe-helper";
  for (const fs::path& path : {owned, swapped, usersFile}) {
    ASSERT_EQ(::chown(path.c_str(), account()->uid, account()->gid), 0) << path;
  }
  // Followed by its inode, wherever the swaps take it.
  const platform::os::UniqueFd users(::open(usersFile.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(users.valid());

  auto swapper = start(ORVO_TEST_ATTACKER, {"swap-folders", installed.string(), swapped.string()});
  ASSERT_EQ(swapper->readLine(), "swapping");
  for (int round = 1; round <= kRounds; ++round) {
    const Finished refused = harden({"helper=" + (installed / "orvo-probe-helper").string()});
    struct stat status {};
    ASSERT_EQ(::fstat(users.get(), &status), 0);
    ASSERT_NE(status.st_gid, groups_.helper) << "round " << round;
    ASSERT_EQ(status.st_mode & 07000, 0u) << "round " << round;
    EXPECT_NE(refused.status, 0) << "round " << round;
    EXPECT_NE(refused.errors.find("the folder " + owned.string() + " is not owned by root"),
              std::string::npos)
        << "round " << round << ": " << refused.errors;
  }
}

TEST_F(HardenedTest, AppHelperAndBrokerAdmitEachOtherByGroupAlongTheProbesWholeRoad) {
  auto broker = startBroker();
  auto app = startApp();
  const Finished lookup = runHelper(helper_, {"lookup"});
  EXPECT_EQ(lookup.status, 0) << lookup.errors;
  EXPECT_EQ(lookup.output, "orvo-probe: the broker holds an endpoint\n");
  const Finished perform = runHelper(helper_, {"perform", kListRequest});
  EXPECT_EQ(perform.status, 0) << perform.errors;
  EXPECT_NE(perform.output.find("\"keys\""), std::string::npos) << perform.output;
  // None of them could have been checked by its file: the user may not
  // open a hardened program's executable through /proc.
  for (const Child* program : {broker.get(), app.get()}) {
    EXPECT_EQ(attack("open-exe", program->pid()), "refused EACCES\n");
  }
}

TEST_F(HardenedTest, AProcessOfTheSameUserCannotDebugAHardenedProgram) {
  auto broker = startBroker();
  EXPECT_EQ(attack("ptrace-attach", broker->pid()), "refused EPERM\n");
  EXPECT_EQ(attack("write-memory", broker->pid()), "refused EACCES\n");
  // The same attacker enters an unhardened program of the user.
  auto plain = start(unsignedCopy(testing::builtTool("orvo_broker_test_peer"), "plain"),
                     {identity_.teamID, identity_.appBundleID});
  EXPECT_EQ(plain->ask("report"), "received 0");
  EXPECT_EQ(attack("ptrace-attach", plain->pid()), "attached\n");
  EXPECT_EQ(attack("write-memory", plain->pid()), "opened\n");
}

TEST_F(HardenedTest, APreloadedLibraryDoesNotLoadIntoAHardenedProgramAndACopyThatLoadsItIsRefused) {
  auto broker = startBroker();
  const fs::path mark = runtime_.path() / "injected";
  const std::map<std::string, std::string> injection{{"LD_PRELOAD", ORVO_TEST_INJECTED},
                                                     {"ORVO_INJECTED_MARK", mark.string()}};

  // The hardened app and helper: the loader ignores the library.
  auto app = start(app_, {"serve"}, hardenedEnvironment(injection));
  EXPECT_EQ(app->readLine(10s),
            "orvo-probe: serving; the agent endpoint is published to the broker");
  const Finished lookup = runHelper(helper_, {"lookup"}, injection);
  EXPECT_EQ(lookup.status, 0) << lookup.errors;
  EXPECT_FALSE(fs::exists(mark));

  // Copies of the same signed files, not installed hardened, load it; the
  // broker turns them away.
  auto injectedEnvironment = injection;
  injectedEnvironment["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  const struct {
    fs::path program;
    std::string command;
  } copies[] = {
      {signedCopy(ORVO_HARDENED_PROBE, "copied-helper", identity_.helperID()), "lookup"},
      {signedCopy(ORVO_HARDENED_PROBE, "copied-app", identity_.appBundleID), "serve"},
  };
  for (const auto& copy : copies) {
    fs::remove(mark);
    const Finished refused = run(copy.program, {copy.command}, injectedEnvironment);
    EXPECT_EQ(testing::fileContents(mark), "loaded\n") << copy.command;
    EXPECT_EQ(refused.status, kUnavailable) << copy.command << ": " << refused.errors;
    EXPECT_NE(refused.errors.find("ended the connection"), std::string::npos) << refused.errors;
  }
}

TEST_F(HardenedTest, ATracedExecOfAHardenedProgramIsRefusedAsAPeer) {
  auto broker = startBroker();
  const Finished traced =
      run(ORVO_TEST_ATTACKER, {"traced-exec", helper_.string(), "lookup"}, hardenedEnvironment());
  EXPECT_EQ(traced.status, kUnavailable) << traced.errors;
  EXPECT_NE(traced.errors.find("ended the connection"), std::string::npos) << traced.errors;
  // The same helper, untraced, is admitted.
  EXPECT_EQ(runHelper(helper_, {"lookup"}).status, 1);  // no endpoint published
}

// A tracer that may trace anything (root here) does let the traced exec have
// its group; the peer check still refuses a traced process.
TEST_F(HardenedTest, AHardenedProgramThatHasATracerIsRefusedEvenWithItsGroup) {
  auto broker = startBroker();
  const std::string uid = std::to_string(account()->uid);
  const std::string gid = std::to_string(account()->gid);
  const auto asRoot = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {ORVO_TEST_ATTACKER, "traced-exec-as", uid, gid});
    std::map<std::string, std::string> extra = hardenedEnvironment();
    extra["XDG_RUNTIME_DIR"] = runtime_.path().string();
    return testing::runToEnd(ORVO_TEST_ATTACKER,
                             {arguments, testing::environmentWith(extra), {}, std::nullopt});
  };
  const fs::path spawner = signedCopy(ORVO_HARDENED_SPAWNER, "spawner", identity_.appBundleID);
  ASSERT_EQ(harden({"app=" + spawner.string()}).status, 0);
  const std::string role = std::to_string(groups_.app);
  const Finished spawned = asRoot({spawner.string(), (runtime_.path() / "unused").string()});
  EXPECT_EQ(spawned.output.substr(0, spawned.output.find('\n')),
            "Gid:\t" + gid + "\t" + role + "\t" + role + "\t" + role);
  const Finished traced = asRoot({helper_.string(), "lookup"});
  EXPECT_EQ(traced.status, kUnavailable) << traced.errors;
  EXPECT_NE(traced.errors.find("ended the connection"), std::string::npos) << traced.errors;
}

// What the descriptors of the process `pid` are, as /proc shows them
// ("socket:[INODE]", "pipe:[INODE]", a path, ...).
std::vector<std::string> descriptorsOf(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.push_back(fs::read_symlink(entry.path(), error).string());
  }
  return targets;
}

// A connection to the listening socket at `path`, made and left waiting.
platform::os::UniqueFd connectTo(const fs::path& path) {
  platform::os::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  return fd;
}

// The attacker starts the broker as systemd would start it with a socket,
// one that the attacker made and keeps a copy of: were the broker to take
// it, the attacker could accept the connections meant for the broker. The
// hardened broker, in secure-execution mode, closes it and makes its own.
TEST_F(HardenedTest, ABrokerStartedWithAnAttackersSocketMakesItsOwnAndHoldsNothingOfTheAttackers) {
  const fs::path kept = runtime_.path() / "attackers-socket";
  auto attacker = start(ORVO_TEST_ATTACKER,
                        {"pass-socket", kept.string(), identity_.lookupService(), broker_.string()},
                        hardenedEnvironment());
  const auto started = attacker->readLine(10s);
  ASSERT_TRUE(started && started->starts_with("started ")) << attacker->allErrors(1s);
  std::istringstream fields(started->substr(std::strlen("started ")));
  pid_t broker = 0;
  unsigned long long inode = 0;
  fields >> broker >> inode;

  EXPECT_TRUE(serves(identity_.lookupService()) && serves(identity_.publishService()));
  const Finished lookup = runHelper(helper_, {"lookup"});
  EXPECT_EQ(lookup.status, 1) << lookup.errors;  // answered: no endpoint is published
  const std::string attackers = "socket:[" + std::to_string(inode) + "]";
  for (const std::string& target : descriptorsOf(broker)) EXPECT_NE(target, attackers);
  EXPECT_FALSE(descriptorsOf(broker).empty());
  // A connection on the attacker's socket waits for the attacker alone.
  const auto waiting = connectTo(kept);
  EXPECT_EQ(attacker->ask("accept"), "accepted");
}

// ---------------------------------------------------------------------------
// A checked peer is a process, not a number; a server proves that it reads
// its own socket.

// The attacker connects, keeps a copy of the socket and execs the hardened
// program in the process that connected, which the broker then checks; it
// kills that program and forks until a child gets its pid, and speaks from
// that child on the kept copy. All of it runs in a private PID namespace
// with few pids, so that the pid comes round within a few hundred forks.
TEST_F(HardenedTest, APidThatComesRoundAfterTheCheckedProgramWasKilledIsNotThatProgram) {
  const std::string lookup = runtime_.servicePath(identity_.lookupService()).string();
  const std::string publish = runtime_.servicePath(identity_.publishService()).string();
  const std::string user = std::to_string(account()->gid);
  // Against the app's endpoint, the attacker starts with the helper's group,
  // only to learn the endpoint, as if an earlier attack had given it.
  const std::string asHelper = user + "," + std::to_string(groups_.helper);
  const struct {
    std::string target;
    std::string group;
    std::vector<std::string> attack;
  } attacks[] = {
      {"the broker's lookup",
       user,
       {"pid-reuse", lookup, broker_.string(), "lookup", helper_.string(), "lookup"}},
      {"the publish service",
       user,
       {"pid-reuse", publish, broker_.string(), "publish", app_.string(), "serve"}},
      {"the app's endpoint",
       asHelper,
       {"pid-reuse-endpoint", lookup, broker_.string(), app_.string(), helper_.string(), "lookup"}},
  };
  for (const auto& attack : attacks) {
    std::vector<std::string> arguments{ORVO_TEST_ATTACKER,
                                       "in-pid-namespace",
                                       std::to_string(testing::kSmallPidMax),
                                       std::to_string(account()->uid),
                                       attack.group,
                                       ORVO_TEST_ATTACKER};
    arguments.insert(arguments.end(), attack.attack.begin(), attack.attack.end());
    std::map<std::string, std::string> extra = hardenedEnvironment();
    extra["XDG_RUNTIME_DIR"] = runtime_.path().string();
    const Finished attacked = testing::runToEnd(
        ORVO_TEST_ATTACKER, {arguments, testing::environmentWith(extra), {}, std::nullopt});
    EXPECT_EQ(attacked.status, 0) << attack.target << ": " << attacked.errors;
    EXPECT_EQ(attacked.output, "ended\n") << attack.target;
  }
}

// An impostor on a broker's name has a child send the ready packet and then
// exec the hardened broker, which passes the check; the impostor reads and
// answers from the copy of the socket it kept, or has the child queue a
// forged reply behind the ready packet. The client sends nothing but the
// confirmation request, the app does not publish, and both say that the
// service is not Orvo's.
TEST_F(HardenedTest, AReadyPacketSentBeforeAnExecOfTheBrokerProvesNothing) {
  RuntimeFolder elsewhere{"orvo-attack-rt-elsewhere", "/tmp"};
  testing::handOver(elsewhere.path(), account());
  const struct {
    std::string service;
    fs::path client;
    std::string command;
  } services[] = {
      {identity_.lookupService(), helper_, "lookup"},
      {identity_.publishService(), app_, "serve"},
  };
  for (const auto& service : services) {
    for (const std::string how : {"queued", "kept-copy"}) {
      const std::string what = service.command + " against an impostor that " + how;
      const auto impostor = start(ORVO_TEST_ATTACKER,
                                  {"impostor", runtime_.servicePath(service.service).string(),
                                   broker_.string(), elsewhere.path().string(), how},
                                  hardenedEnvironment());
      ASSERT_EQ(impostor->readLine(10s), "listening") << what;
      const Finished client = runHelper(service.client, {service.command});
      EXPECT_EQ(client.status, kUnavailable) << what << ": " << client.errors;
      EXPECT_NE(client.errors.find("the service " + service.service + " is not Orvo's"),
                std::string::npos)
          << what << ": " << client.errors;
      EXPECT_EQ(impostor->readLine(10s), "read 0 requests, 0 descriptors") << what;
      EXPECT_EQ(impostor->waitForExit(10s), 0) << what;
      fs::remove(runtime_.servicePath(service.service));
    }
  }
}

TEST_F(HardenedTest, TheBrokersOwnCodeWithoutItsGroupIsNotTheBroker) {
  // A copy of the signed hardened broker, not installed: right signature,
  // no group, on the broker's names.
  const fs::path copy = signedCopy(ORVO_HARDENED_BROKER, "copied-broker", identity_.brokerID());
  auto impostor = start(copy, {}, hardenedEnvironment());
  ASSERT_TRUE(serves(identity_.lookupService()));
  const Finished lookup = runHelper(helper_, {"lookup"});
  EXPECT_EQ(lookup.status, kUnavailable);
  EXPECT_NE(lookup.errors.find("is not Orvo's"), std::string::npos) << lookup.errors;
}

TEST_F(HardenedTest, TheBrokerRefusesToServeAUserWhoBelongsToOneOfTheGroups) {
  Child::Options options = as(broker_, {}, hardenedEnvironment());
  ASSERT_TRUE(options.runAs);
  options.runAs->groups = {groups_.broker};
  const Finished refused = testing::runToEnd(broker_, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors, brokerRefusalForMember(testing::kTestGroups.broker));
  EXPECT_FALSE(fs::exists(runtime_.servicePath(identity_.lookupService())));
}

TEST_F(HardenedTest, AChildOfAHardenedProgramDoesNotGetItsGroup) {
  const fs::path spawner = signedCopy(ORVO_HARDENED_SPAWNER, "spawner", identity_.appBundleID);
  ASSERT_EQ(harden({"app=" + spawner.string()}).status, 0);
  const fs::path written = runtime_.path() / "child-groups";
  const Finished ran = run(spawner, {written.string()}, hardenedEnvironment());
  ASSERT_EQ(ran.status, 0) << ran.errors;
  const std::string user = std::to_string(account()->gid);
  const std::string role = std::to_string(groups_.app);
  EXPECT_EQ(ran.output, "Gid:\t" + user + "\t" + role + "\t" + role + "\t" + role + "\n");
  EXPECT_NE(testing::fileContents(written).find("\nGid:\t" + user + "\t" + user + "\t" + user +
                                                "\t" + user + "\n"),
            std::string::npos)
      << testing::fileContents(written);
}

}  // namespace
}  // namespace orvo
