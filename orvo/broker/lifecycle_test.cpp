// orvo-broker as a process: its start-up, the watch of its own executable,
// socket activation, and the road from the app to the helper through it with
// orvo-probe. Every test runs on a private XDG_RUNTIME_DIR with copies of the
// built tools signed by a test team.
#include "orvo/broker/lifecycle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/harness.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::Finished;
using testing::RuntimeFolder;
using testing::TemporaryFolder;
using testing::TestTeam;

constexpr const char* kTeam = "ORVOTEST02";
constexpr const char* kUntrustedTeam = "ORVOLOST01";
constexpr const char* kListRequest = R"({"list":{"_0":{"client":{"via":"orvo-probe test"}}}})";
constexpr const char* kDeleteRequest =
    R"({"delete":{"_0":{"reference":"orvo:\/\/shop\/stripe","client":{"via":"orvo-probe test"}}}})";

// The response that `orvo-probe perform` printed as its one line of output,
// or nothing when that line does not decode as one.
std::optional<AgentResponse> responseIn(const std::string& output) {
  return AgentCoding::decode<AgentResponse>(
      asBytes(std::string_view(output).substr(0, output.size() - 1)));
}

// The identity that the build's orvo-broker derives, signed by the test team.
OrvoIdentity testIdentity() { return OrvoIdentity{kTeam, ORVO_APP_BUNDLE_ID}; }

// The test team and the signed copies of the built tools, each made on first
// use and kept for the whole test program (ctest runs every case in a
// program of its own); tests that change an executable use copies of these.
class SignedTools : public ::testing::Environment {
 public:
  void SetUp() override {
    tools = std::make_unique<TemporaryFolder>("orvo-broker-tools");
    team = std::make_unique<TestTeam>(kTeam);
  }
  void TearDown() override {
    team.reset();
    tools.reset();
  }

  static fs::path path(const std::string& name) {
    const fs::path copy = tools->path() / name;
    if (!fs::exists(copy)) make(name, copy);
    return copy;
  }

  static inline std::unique_ptr<TemporaryFolder> tools;
  static inline std::unique_ptr<TestTeam> team;

 private:
  // A copy signed by a team whose anchor is not trusted: its anchor is
  // removed from the trust-anchors folder once the copy is signed.
  static void signByAnUntrustedTeam(const fs::path& source, const fs::path& copy,
                                    const std::string& identifier) {
    TestTeam untrusted(kUntrustedTeam);
    untrusted.sign(source, copy, identifier);
  }

  static void make(const std::string& name, const fs::path& copy) {
    const OrvoIdentity identity = testIdentity();
    const fs::path broker = testing::builtTool("orvo-broker");
    const fs::path probe = testing::builtTool("orvo-probe");
    const fs::path peer = testing::builtTool("orvo_broker_test_peer");
    if (name == "orvo-broker") return team->sign(broker, copy, identity.brokerID());
    if (name == "orvo-broker.adhoc") return testing::signAdHoc(broker, copy, identity.brokerID());
    if (name == "orvo-broker.unsigned") return testing::copyExecutable(broker, copy);
    if (name == "orvo-broker.untrusted") {
      return signByAnUntrustedTeam(broker, copy, identity.brokerID());
    }
    if (name == "probe.untrusted") return signByAnUntrustedTeam(probe, copy, identity.helperID());
    if (name == "probe.app") return team->sign(probe, copy, identity.appBundleID);
    if (name == "probe.helper") return team->sign(probe, copy, identity.helperID());
    if (name == "peer.other-app") {
      return team->signAsOtherTeam(peer, copy, identity.appBundleID, "ORVOOTHER2");
    }
    if (name == "peer.other-helper") {
      return team->signAsOtherTeam(peer, copy, identity.helperID(), "ORVOOTHER2");
    }
    throw std::invalid_argument("no such signed tool: " + name);
  }
};

const auto* const kSignedTools = ::testing::AddGlobalTestEnvironment(new SignedTools);

class BrokerProcessTest : public ::testing::Test {
 protected:
  static fs::path tool(const std::string& name) { return SignedTools::path(name); }

  bool hasAnySocket() const {
    std::error_code ignored;
    return fs::exists(runtime_.servicesFolder(), ignored) &&
           !fs::is_empty(runtime_.servicesFolder(), ignored);
  }

  std::unique_ptr<Child> startBroker(const fs::path& executable,
                                     std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), executable.string());
    auto broker =
        std::make_unique<Child>(executable, Child::Options{arguments, runtime_.environment(), {}});
    EXPECT_TRUE(waitUntilServing(*broker));
    return broker;
  }

  bool waitUntilServing(Child& broker) {
    return testing::waitUntil([&] {
             return !broker.running() ||
                    (fs::exists(runtime_.servicePath(identity_.publishService())) &&
                     fs::exists(runtime_.servicePath(identity_.lookupService())));
           }) &&
           broker.running();
  }

  Finished probe(const std::string& signedAs, std::vector<std::string> arguments) {
    const fs::path executable = tool(signedAs);
    arguments.insert(arguments.begin(), executable.string());
    return testing::runToEnd(executable, {arguments, runtime_.environment(), {}});
  }

  std::unique_ptr<Child> serveProbe(const std::string& signedAs = "probe.app") {
    const fs::path executable = tool(signedAs);
    auto app = std::make_unique<Child>(
        executable, Child::Options{{executable.string(), "serve"}, runtime_.environment(), {}});
    return app;
  }

  RuntimeFolder runtime_{"orvo-broker-runtime"};
  TemporaryFolder folder_;
  OrvoIdentity identity_ = testIdentity();
};

// --- start-up ---------------------------------------------------------------

class BrokerWithoutIdentityTest : public BrokerProcessTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(BrokerWithoutIdentityTest, WritesTheOneMessageAndExitsOneWithoutMakingAnything) {
  const fs::path executable = tool(GetParam());
  auto finished = testing::runToEnd(
      executable, {{executable.string(), "--publish", "x"}, runtime_.environment(), {}});
  EXPECT_EQ(finished.errors, "orvo-broker: not signed with a team identity\n");
  EXPECT_EQ(finished.errors.size(), 45u);
  EXPECT_EQ(finished.output, "");
  EXPECT_EQ(finished.status, 1);
  EXPECT_FALSE(hasAnySocket());
}

// Signed by a team whose anchor is not trusted, the broker and the probe say
// so, and which team and folder, rather than that they are unsigned.
TEST_F(BrokerProcessTest, ATeamWhoseAnchorIsNotTrustedIsNamedWithTheFolderOfTheAnchors) {
  const std::string why = std::string("signed by the team ") + kUntrustedTeam +
                          ", whose trust anchor is not trusted here: no anchor in " +
                          platform::codesign::TrustAnchors::configuredFolder().string() +
                          " issued its certificate\n";
  const fs::path broker = tool("orvo-broker.untrusted");
  auto served = testing::runToEnd(broker, {{broker.string()}, runtime_.environment(), {}});
  EXPECT_EQ(served.errors, "orvo-broker: " + why);
  EXPECT_EQ(served.status, 1);
  EXPECT_FALSE(hasAnySocket());
  auto looked = probe("probe.untrusted", {"lookup"});
  EXPECT_EQ(looked.errors, "orvo-probe: " + why);
  EXPECT_EQ(looked.status, 77);
}

INSTANTIATE_TEST_SUITE_P(Signatures, BrokerWithoutIdentityTest,
                         ::testing::Values("orvo-broker.unsigned", "orvo-broker.adhoc"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param).substr(12);
                         });

TEST_F(BrokerProcessTest, ASignedBrokerServesBothServicesAndIgnoresItsArguments) {
  auto broker = startBroker(tool("orvo-broker"), {"--help", "lookup", "-v"});
  auto looked = probe("probe.helper", {"lookup"});
  EXPECT_EQ(looked.output, "orvo-probe: the broker holds no endpoint\n");
  EXPECT_EQ(looked.status, 1);
  EXPECT_TRUE(broker->running());
  EXPECT_EQ(broker->allErrors(0ms), "");
}

TEST_F(BrokerProcessTest, ASecondBrokerSaysWhyItCannotServeAndTheFirstGoesOn) {
  auto first = startBroker(tool("orvo-broker"));
  const fs::path executable = tool("orvo-broker");
  auto second = testing::runToEnd(executable, {{executable.string()}, runtime_.environment(), {}});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.errors.starts_with("orvo-broker: cannot serve: ")) << second.errors;
  EXPECT_EQ(second.output, "");
  EXPECT_TRUE(first->running());
  EXPECT_EQ(probe("probe.helper", {"lookup"}).status, 1);
}

TEST_F(BrokerProcessTest, ABrokerStartedWithoutArgumentsServesAndWatches) {
  const fs::path executable = folder_.path() / "orvo-broker";
  testing::copyExecutable(tool("orvo-broker"), executable);
  Child broker(executable, Child::Options{{}, runtime_.environment(), {}});
  ASSERT_TRUE(waitUntilServing(broker)) << broker.allErrors(0ms);
  ASSERT_TRUE(testing::waitUntil([&] { return testing::hasInotifyWatch(broker.pid()); }));
  fs::remove(executable);
  EXPECT_EQ(broker.waitForExit(5s), 0);
}

// --- the watch of its own executable -----------------------------------------

struct ExecutableChange {
  const char* name;
  void (*apply)(const fs::path& executable);
};

void PrintTo(const ExecutableChange& value, std::ostream* out) { *out << value.name; }

class BrokerWatchTest : public BrokerProcessTest,
                        public ::testing::WithParamInterface<ExecutableChange> {};

TEST_P(BrokerWatchTest, EndsWithStatusZero) {
  const fs::path executable = folder_.path() / "orvo-broker";
  testing::copyExecutable(tool("orvo-broker"), executable);
  auto broker = startBroker(executable);
  // The watch is made after the services: wait for it, not just for them.
  ASSERT_TRUE(testing::waitUntil([&] { return testing::hasInotifyWatch(broker->pid()); }));

  GetParam().apply(executable);

  EXPECT_EQ(broker->waitForExit(5s), 0);
  EXPECT_EQ(broker->allErrors(), "");
  EXPECT_EQ(broker->allOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BrokerWatchTest,
    ::testing::Values(
        ExecutableChange{"Deleting", [](const fs::path& p) { fs::remove(p); }},
        ExecutableChange{"Renaming", [](const fs::path& p) { fs::rename(p, p.string() + ".old"); }},
        ExecutableChange{"ReplacingByRename",
                         [](const fs::path& p) {
                           const fs::path next = p.string() + ".next";
                           testing::copyExecutable(p, next);
                           fs::rename(next, p);
                         }}),
    [](const ::testing::TestParamInfo<ExecutableChange>& param) { return param.param.name; });

// Started from a file that is already unlinked, the broker's executable path
// reads "... (deleted)" and names no file; the file itself still has another
// link. The watch is of the running file, so removing that last link ends
// the broker.
TEST_F(BrokerProcessTest, ABrokerStartedAlreadyUnlinkedEndsWhenItsLastLinkGoes) {
  const fs::path executable = folder_.path() / "orvo-broker";
  const fs::path otherLink = folder_.path() / "orvo-broker.link";
  testing::copyExecutable(tool("orvo-broker"), executable);
  fs::create_hard_link(executable, otherLink);
  platform::os::UniqueFd opened(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  platform::os::UniqueFd passed(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 100));
  fs::remove(executable);

  Child broker("/proc/self/fd/3",
               Child::Options{{"/proc/self/fd/3"}, runtime_.environment(), {{passed.get(), 3}}});
  ASSERT_TRUE(waitUntilServing(broker)) << broker.allErrors(0ms);
  ASSERT_TRUE(testing::waitUntil([&] { return testing::hasInotifyWatch(broker.pid()); }));
  EXPECT_TRUE(broker.running());

  fs::remove(otherLink);
  EXPECT_EQ(broker.waitForExit(5s), 0);
  EXPECT_EQ(broker.allErrors(), "");
}

// Run from a memory file, the broker's executable path names no file that
// can be opened; the running file is watched all the same, and served from.
TEST_F(BrokerProcessTest, ABrokerRunFromAMemoryFileWatchesItAndServes) {
  platform::os::UniqueFd memory(::memfd_create("orvo-broker", MFD_CLOEXEC));
  ASSERT_TRUE(memory.valid());
  const std::string bytes = testing::fileContents(tool("orvo-broker"));
  ASSERT_EQ(::write(memory.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  platform::os::UniqueFd passed(::fcntl(memory.get(), F_DUPFD_CLOEXEC, 100));

  Child broker("/proc/self/fd/3",
               Child::Options{{"/proc/self/fd/3"}, runtime_.environment(), {{passed.get(), 3}}});
  ASSERT_TRUE(waitUntilServing(broker)) << broker.allErrors(0ms);
  EXPECT_TRUE(testing::waitUntil([&] { return testing::hasInotifyWatch(broker.pid()); }));
  auto served = serveProbe();
  ASSERT_TRUE(served->readLineStartingWith("orvo-probe: serving"));
  EXPECT_EQ(probe("probe.helper", {"lookup"}).status, 0);
  EXPECT_TRUE(broker.running());
}

// --- socket activation ------------------------------------------------------

// A listening socket bound where systemd binds one for `ListenSequentialPacket=`.
platform::os::UniqueFd listeningSocket(const fs::path& path) {
  platform::os::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 16) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
  // Above the numbers the child gets, so that handing them over cannot clash.
  return platform::os::UniqueFd(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 100));
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class BrokerActivationTest : public BrokerProcessTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(BrokerActivationTest, ServesTheSocketsItIsHandedByName) {
  const bool lookupFirst = GetParam();
  fs::create_directory(runtime_.servicesFolder());
  fs::permissions(runtime_.servicesFolder(), fs::perms::owner_all);
  const fs::path publishPath = runtime_.servicePath(identity_.publishService());
  const fs::path lookupPath = runtime_.servicePath(identity_.lookupService());
  auto publish = listeningSocket(publishPath);
  auto lookup = listeningSocket(lookupPath);
  const ino_t publishInode = inodeOf(publishPath), lookupInode = inodeOf(lookupPath);

  // As systemd does: the sockets from descriptor 3 on, their count and
  // names in the environment, and LISTEN_PID naming the process itself,
  // which a shell that execs the broker knows before it runs.
  std::vector<std::pair<int, int>> descriptors{{publish.get(), 3}, {lookup.get(), 4}};
  std::string names = identity_.publishService() + ":" + identity_.lookupService();
  if (lookupFirst) {
    descriptors = {{lookup.get(), 3}, {publish.get(), 4}};
    names = identity_.lookupService() + ":" + identity_.publishService();
  }
  auto variables = runtime_.environment();
  variables["LISTEN_FDS"] = "2";
  variables["LISTEN_FDNAMES"] = names;
  const fs::path broker = tool("orvo-broker");
  Child activated("/bin/sh",
                  Child::Options{{"sh", "-c", "export LISTEN_PID=$$; exec \"$0\"", broker.string()},
                                 variables,
                                 descriptors});

  auto app = serveProbe();
  ASSERT_TRUE(app->readLineStartingWith("orvo-probe: serving")) << activated.allErrors(0ms);
  auto answered = probe("probe.helper", {"perform", kListRequest});
  EXPECT_EQ(answered.status, 0) << answered.errors;
  EXPECT_TRUE(activated.running());
  EXPECT_EQ(inodeOf(publishPath), publishInode);
  EXPECT_EQ(inodeOf(lookupPath), lookupInode);
}

INSTANTIATE_TEST_SUITE_P(Orders, BrokerActivationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "LookupFirst" : "PublishFirst";
                         });

// systemd's own launcher, as a socket unit starts the broker: it binds both
// sockets, waits for the first connection, then becomes the broker with the
// sockets passed by name.
TEST_F(BrokerProcessTest, ServesTheSocketsThatSystemdSocketActivatePasses) {
  const fs::path launcher = "/usr/bin/systemd-socket-activate";
  if (!fs::exists(launcher)) GTEST_SKIP() << "no systemd-socket-activate here";
  fs::create_directory(runtime_.servicesFolder());
  fs::permissions(runtime_.servicesFolder(), fs::perms::owner_all);
  const fs::path publishPath = runtime_.servicePath(identity_.publishService());
  const fs::path lookupPath = runtime_.servicePath(identity_.lookupService());
  const fs::path broker = tool("orvo-broker");
  const auto variables = runtime_.environment();
  std::vector<std::string> arguments{
      "systemd-socket-activate", "--seqpacket", "-l", publishPath.string(), "-l",
      lookupPath.string(),
      "--fdname=" + identity_.publishService() + ":" + identity_.lookupService()};
  for (const auto& [name, value] : variables) arguments.push_back("--setenv=" + name);
  arguments.push_back(broker.string());
  Child activated(launcher, Child::Options{arguments, variables, {}});
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(publishPath) && fs::exists(lookupPath); }))
      << activated.allErrors(0ms);
  const ino_t publishInode = inodeOf(publishPath), lookupInode = inodeOf(lookupPath);

  auto app = serveProbe();
  ASSERT_TRUE(app->readLineStartingWith("orvo-probe: serving")) << activated.allErrors(0ms);
  auto answered = probe("probe.helper", {"perform", kListRequest});
  EXPECT_EQ(answered.status, 0) << answered.errors;
  EXPECT_TRUE(activated.running());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(activated.pid()) + "/exe"), broker);
  EXPECT_EQ(inodeOf(publishPath), publishInode);
  EXPECT_EQ(inodeOf(lookupPath), lookupInode);
}

// --- end to end with orvo-probe ---------------------------------------------

TEST_F(BrokerProcessTest, AHelperPerformsAListThroughThePublishedEndpoint) {
  auto broker = startBroker(tool("orvo-broker"));
  auto app = serveProbe();
  ASSERT_TRUE(app->readLineStartingWith("orvo-probe: serving"));

  auto answered = probe("probe.helper", {"perform", kListRequest});
  ASSERT_EQ(answered.status, 0) << answered.errors;
  ASSERT_TRUE(answered.output.ends_with("\n"));
  auto answer = responseIn(answered.output);
  ASSERT_TRUE(answer) << answered.output;
  EXPECT_EQ(answer->kind(), AgentResponse::Case::keys);
  EXPECT_EQ(*answer, AgentResponse::keys({}));
}

TEST_F(BrokerProcessTest, TheProbeRefusesEveryOtherRequest) {
  auto broker = startBroker(tool("orvo-broker"));
  auto app = serveProbe();
  ASSERT_TRUE(app->readLineStartingWith("orvo-probe: serving"));

  auto answered = probe("probe.helper", {"perform", kDeleteRequest});
  ASSERT_EQ(answered.status, 0) << answered.errors;
  auto answer = responseIn(answered.output);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), AgentResponse::Case::refused);
  EXPECT_NE(std::get<std::string>(answer->payload).find("stores no keys"), std::string::npos);
}

TEST_F(BrokerProcessTest, AfterTheAppIsKilledALookupGivesNoEndpointWithinOneSecond) {
  auto broker = startBroker(tool("orvo-broker"));
  auto app = serveProbe();
  ASSERT_TRUE(app->readLineStartingWith("orvo-probe: serving"));
  ASSERT_EQ(probe("probe.helper", {"lookup"}).status, 0);

  app->signal(SIGKILL);
  ASSERT_EQ(app->waitForExit(), 128 + SIGKILL);
  EXPECT_TRUE(
      testing::waitUntil([&] { return probe("probe.helper", {"lookup"}).status == 1; }, 1s));
}

struct TurnedAway {
  const char* name;
  const char* signedAs;
  const char* command;
  const char* service;
};

void PrintTo(const TurnedAway& value, std::ostream* out) { *out << value.name; }

class BrokerTurnsAwayTest : public BrokerProcessTest,
                            public ::testing::WithParamInterface<TurnedAway> {};

TEST_P(BrokerTurnsAwayTest, APeerOfTheWrongRole) {
  auto broker = startBroker(tool("orvo-broker"));
  auto app = serveProbe();
  ASSERT_TRUE(app->readLineStartingWith("orvo-probe: serving"));

  auto refused = probe(GetParam().signedAs, {GetParam().command});
  EXPECT_EQ(refused.status, 69);
  EXPECT_NE(refused.errors.find("ended the connection on"), std::string::npos) << refused.errors;
  EXPECT_NE(refused.errors.find(GetParam().service), std::string::npos) << refused.errors;
  // The app's endpoint is still the one held: nobody replaced it.
  auto answered = probe("probe.helper", {"perform", kListRequest});
  EXPECT_EQ(answered.status, 0) << answered.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BrokerTurnsAwayTest,
    ::testing::Values(TurnedAway{"HelperPublishing", "probe.helper", "serve", "agent.publish"},
                      TurnedAway{"AppLookingUp", "probe.app", "lookup", "agent.lookup"}),
    [](const ::testing::TestParamInfo<TurnedAway>& param) { return param.param.name; });

// A probe of another team would derive its own team's service names; the
// test peer is told the broker's, and is signed by another team under the
// anchor that the broker trusts.
TEST_F(BrokerProcessTest, APeerOfAnotherTeamCanNeitherPublishNorLookUp) {
  auto broker = startBroker(tool("orvo-broker"));
  for (const char* signedAs : {"peer.other-app", "peer.other-helper"}) {
    const fs::path executable = tool(signedAs);
    Child peer(executable,
               Child::Options{{executable.string(), identity_.teamID, identity_.appBundleID},
                              runtime_.environment(),
                              {}});
    ASSERT_EQ(peer.ask("listen E1"), "ok");
    ASSERT_EQ(peer.ask("publisher C1"), "ok");
    EXPECT_EQ(peer.ask("publish C1 E1"), "failed ended") << signedAs;
    ASSERT_EQ(peer.ask("looker L1"), "ok");
    EXPECT_EQ(peer.ask("lookup L1"), "failed ended") << signedAs;
  }
  EXPECT_EQ(probe("probe.helper", {"lookup"}).status, 1);
}

TEST_F(BrokerProcessTest, TheProbeSaysWhenTheBrokerIsNotRunningAndWhereItLooked) {
  auto looked = probe("probe.helper", {"lookup"});
  EXPECT_EQ(looked.status, 69);
  EXPECT_EQ(looked.errors, "orvo-probe: the broker is not running: no socket " +
                               identity_.lookupService() + " in " +
                               runtime_.servicesFolder().string() + "\n");
}

// A file of another kind at a service's path is no socket that a broker
// left: the probe says what it is, and that it keeps any broker away.
TEST_F(BrokerProcessTest, TheProbeTellsAFileOfAnotherKindFromASocketABrokerLeft) {
  const fs::path path = runtime_.servicePath(identity_.lookupService());
  const struct {
    const char* kind;
    std::function<void()> make;
  } cases[] = {{"a regular file", [&] { std::ofstream(path) << "not a socket"; }},
               {"a folder", [&] { fs::create_directory(path); }}};
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all);  // as private as a broker makes it
  for (const auto& c : cases) {
    c.make();
    auto looked = probe("probe.helper", {"lookup"});
    EXPECT_EQ(looked.status, 69) << c.kind;
    EXPECT_EQ(looked.errors, "orvo-probe: the broker is not running: " + path.string() + " is " +
                                 c.kind +
                                 ", not a socket, which no broker made; a broker cannot start "
                                 "until it is removed\n");
    fs::remove_all(path);
  }
}

// The broker keeps the endpoint published last: a second serve takes the
// first one's place, which neither the broker nor the first says, so the
// second says so. Once the first has ended, a new one does not.
TEST_F(BrokerProcessTest, ASecondServeSaysThatItTookTheFirstOnesPlace) {
  auto broker = startBroker(tool("orvo-broker"));
  auto first = serveProbe();
  ASSERT_TRUE(first->readLineStartingWith("orvo-probe: serving"));
  auto second = serveProbe();
  ASSERT_TRUE(second->readLineStartingWith("orvo-probe: serving"));
  auto answered = probe("probe.helper", {"perform", kListRequest});
  EXPECT_EQ(answered.status, 0) << answered.errors;
  first->signal(SIGKILL);
  second->signal(SIGKILL);
  EXPECT_EQ(first->allErrors(), "");
  EXPECT_EQ(second->allErrors(),
            "orvo-probe: another orvo-probe serve was publishing to this broker (it holds " +
                identity_.appGroup() +
                ".probe.serve); the broker keeps only the endpoint published last, this one's, "
                "and sends that serve no more requests\n");

  auto next = serveProbe();
  ASSERT_TRUE(next->readLineStartingWith("orvo-probe: serving"));
  next->signal(SIGKILL);
  EXPECT_EQ(next->allErrors(), "");
}

// A broker that was killed leaves its socket files behind. A probe then
// finds nobody listening, and must not blame its own signature, as it does
// when a running broker turns it away.
TEST_F(BrokerProcessTest, TheProbeTellsTheSocketsOfABrokerThatEndedFromBeingTurnedAway) {
  {
    auto broker = startBroker(tool("orvo-broker"));
    ASSERT_EQ(probe("probe.helper", {"lookup"}).status, 1);
    broker->signal(SIGKILL);
    ASSERT_EQ(broker->waitForExit(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(runtime_.servicePath(identity_.lookupService())));
  ASSERT_TRUE(fs::exists(runtime_.servicePath(identity_.publishService())));
  const struct {
    const char* signedAs;
    const char* command;
    std::string service;
  } cases[] = {{"probe.helper", "lookup", identity_.lookupService()},
               {"probe.app", "serve", identity_.publishService()}};
  for (const auto& c : cases) {
    auto stale = probe(c.signedAs, {c.command});
    EXPECT_EQ(stale.status, 69) << c.command;
    EXPECT_EQ(stale.errors, "orvo-probe: the broker is not running: nothing listens on " +
                                runtime_.servicePath(c.service).string() +
                                ", a socket file left by a broker that ended\n");
  }
  // A new broker takes the files over (they are there before it serves, so
  // wait until it answers), and turns the wrong role away.
  auto broker = startBroker(tool("orvo-broker"));
  ASSERT_TRUE(testing::waitUntil([&] { return probe("probe.helper", {"lookup"}).status == 1; }));
  auto refused = probe("probe.app", {"lookup"});
  EXPECT_EQ(refused.status, 69);
  EXPECT_NE(refused.errors.find("ended the connection on"), std::string::npos) << refused.errors;
}

TEST_F(BrokerProcessTest, TheProbeSaysWhenNoEndpointIsHeld) {
  auto broker = startBroker(tool("orvo-broker"));
  auto performed = probe("probe.helper", {"perform", kListRequest});
  EXPECT_EQ(performed.status, 1);
  EXPECT_NE(performed.errors.find("holds no endpoint"), std::string::npos) << performed.errors;
  EXPECT_EQ(performed.output, "");
}

TEST_F(BrokerProcessTest, TheProbeRejectsJsonThatIsNotARequest) {
  for (const char* json : {"", "{}", "[1]", R"({"list":{"_0":{}}})", "not json"}) {
    auto performed = probe("probe.helper", {"perform", json});
    EXPECT_EQ(performed.status, 65) << json;
    EXPECT_EQ(performed.errors, "orvo-probe: the JSON given is not an agent request\n") << json;
  }
}

TEST_F(BrokerProcessTest, TheProbeExplainsItsUsage) {
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{}, {"perform"}, {"serve", "extra"}, {"publish"}}) {
    auto ran = probe("probe.helper", arguments);
    EXPECT_EQ(ran.status, 64);
    EXPECT_TRUE(ran.errors.starts_with("usage: orvo-probe")) << ran.errors;
  }
}

// --- the pieces of start-up ---------------------------------------------------

TEST(BrokerArgumentPath, ResolvesSymbolicLinksAndIsAbsent) {
  TemporaryFolder folder;
  const fs::path target = folder.path() / "orvo-broker";
  std::ofstream(target) << "x";
  fs::create_symlink(target, folder.path() / "link");
  const std::string link = (folder.path() / "link").string();
  const char* linked[] = {link.c_str(), "--ignored"};
  EXPECT_EQ(brokerArgumentPath(linked), fs::canonical(target));
  EXPECT_EQ(brokerArgumentPath({}), std::nullopt);
  const char* empty[] = {""};
  EXPECT_EQ(brokerArgumentPath(empty), std::nullopt);
  const char* missing[] = {"/nonexistent/orvo-broker"};
  EXPECT_EQ(brokerArgumentPath(missing), fs::path("/nonexistent/orvo-broker"));
}

TEST(BrokerPathToWatch, PrefersTheBundlesExecutablePath) {
  EXPECT_EQ(brokerPathToWatch("/a/orvo-broker", fs::path("/b/orvo-broker")),
            fs::path("/a/orvo-broker"));
  EXPECT_EQ(brokerPathToWatch("", fs::path("/b/orvo-broker")), fs::path("/b/orvo-broker"));
  EXPECT_EQ(brokerPathToWatch("", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvo
