// The consent asked of a real polkitd, on a private system bus, answered
// through a real pkttyagent in a terminal (tmux) by typing a test user's
// password.
//
// Each test makes its own world, as root: a dbus-daemon with a system bus
// configuration of its own, and polkitd on it in a mount namespace of its
// own, in which the folders polkitd reads (its actions and its rules) are
// the test's folders, holding the action file the packaging generates. The
// agent runs in a mount namespace too, where /run/dbus is the test's bus
// folder: polkit's password helper is set-user-ID, so it ignores
// DBUS_SYSTEM_BUS_ADDRESS and finds the bus at its fixed path. Nothing
// outside the test's folders is changed.
#include "orvo/platform/polkit/polkit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>

#include "orvo/broker/testing/accounts.hpp"
#include "orvo/broker/testing/harness.hpp"
#include "orvo/consent/consent.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::polkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::UniqueFd;
using testing::Account;
using testing::Child;

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kTestUser = "orvo-test-consent";
constexpr const char* kTestPassword = "orvo-consent-test-password";
const std::string kApp = ORVO_TEST_APP_BUNDLE_ID;

// How long a test waits for a prompt, or for polkitd to answer one.
constexpr auto kPromptWait = 10s;

std::string runAction() { return consent::actionID(kApp, consent::Kind::run); }

UniqueFd pidfdOf(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The test user with a known password: a system user that cannot log in
// (no home, nologin), made on first use under the lock that the other test
// accounts are made under (orvo/broker/testing/accounts.cpp), and given the
// password every time, so that a user left by another run has it too.
// Root only.
Account consentAccount() {
  UniqueFd lock(::open("/run/lock/orvo-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) lock.reset(::open("/tmp/orvo-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
    throw std::runtime_error("cannot lock the test accounts");
  if (::getpwnam(kTestUser) == nullptr) {
    const auto made =
        testing::runToEnd("/usr/sbin/useradd",
                          {{"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                            "/nonexistent", "--shell", "/usr/sbin/nologin", kTestUser},
                           testing::environmentWith({}),
                           {}});
    if (made.status != 0) throw std::runtime_error("useradd failed: " + made.errors);
  }
  Child password("/usr/sbin/chpasswd", {{"chpasswd"}, testing::environmentWith({}), {}});
  password.writeLine(std::string(kTestUser) + ":" + kTestPassword);
  password.closeInput();
  const passwd* entry = ::getpwnam(kTestUser);
  if (password.waitForExit(10s) != 0 || entry == nullptr)
    throw std::runtime_error("the test user " + std::string(kTestUser) + " was not made");
  return {entry->pw_uid, entry->pw_gid, {}};
}

// Why the world cannot be made here, or nothing.
std::optional<std::string> whyNoWorld() {
  if (::geteuid() != 0) {
    return "a private polkitd needs root (its own mount namespace and a password to check); "
           "run the tests as root, as CI does";
  }
  for (const char* program : {kPolkitd, "/usr/bin/dbus-daemon", "/usr/bin/pkttyagent",
                              "/usr/bin/tmux", "/usr/bin/unshare", "/usr/bin/setpriv",
                              "/usr/bin/busctl", "/usr/lib/polkit-1/polkit-agent-helper-1"}) {
    if (::access(program, X_OK) != 0)
      return std::string(program) + " is missing (scripts/install-dependencies.sh installs it)";
  }
  return std::nullopt;
}

#define SKIP_WITHOUT_WORLD() \
  if (const auto why = whyNoWorld()) GTEST_SKIP() << *why

void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path) << contents;
  fs::permissions(path, fs::perms(0644));
}

// A private system bus with polkitd on it, reading the app's action file
// and `rules` (a polkit rules file, or none).
class PolkitWorld {
 public:
  explicit PolkitWorld(const std::string& rules = "") {
    for (const char* sub : {"bus", "actions", "rules", "no-rules"})
      fs::create_directory(folder_ / sub);
    fs::permissions(folder_.path(), fs::perms(0755));
    for (const char* sub : {"bus", "actions", "rules", "no-rules"})
      fs::permissions(folder_ / sub, fs::perms(0755));

    const auto policy = testing::runToEnd(
        ORVO_CMAKE_COMMAND,
        {{"cmake", "-DORVO_APP_BUNDLE_ID=" + kApp, "-DOUTPUT_DIR=" + (folder_ / "actions").string(),
          "-P", std::string(ORVO_SOURCE_DIR) + "/packaging/ConsentPolicy.cmake"},
         testing::environmentWith({}),
         {}});
    if (policy.status != 0) throw std::runtime_error("no action file: " + policy.errors);
    fs::permissions(folder_ / "actions" / (kApp + ".policy"), fs::perms(0644));
    if (!rules.empty()) writeFile(folder_ / "rules" / "50-test.rules", rules);

    writeFile(folder_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket().string() +
                                        R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    bus_ = std::make_unique<Child>(
        "/usr/bin/dbus-daemon",
        Child::Options{{"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(),
                        "--nofork", "--nopidfile"},
                       testing::environmentWith({}),
                       {}});
    if (!testing::waitUntil([&] { return fs::exists(socket()); }))
      throw std::runtime_error("the private bus did not start");

    // Its own view of the folders it reads; the host's stay as they are.
    const std::string script =
        "mount --bind " + (folder_ / "actions").string() + " /usr/share/polkit-1/actions && " +
        "mount --bind " + (folder_ / "rules").string() + " /etc/polkit-1/rules.d && " +
        "mount --bind " + (folder_ / "no-rules").string() + " /usr/share/polkit-1/rules.d && " +
        "exec " + kPolkitd + " --no-debug";
    polkitd_ = std::make_unique<Child>(
        "/usr/bin/unshare",
        Child::Options{{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                       testing::environmentWith({{"DBUS_SYSTEM_BUS_ADDRESS", address()}}),
                       {}});
    if (!testing::waitUntil([&] { return polkitdServes(); }, 10s))
      throw std::runtime_error("polkitd did not start: " + polkitd_->allErrors(1s));
  }

  std::string address() const { return "unix:path=" + socket().string(); }
  const fs::path& folder() const { return folder_.path(); }
  fs::path busFolder() const { return folder_ / "bus"; }

  Authority authority(std::chrono::milliseconds timeLimit = kPromptWait) const {
    return Authority({.busAddress = address(), .timeLimit = timeLimit});
  }

 private:
  fs::path socket() const { return folder_ / "bus" / "system_bus_socket"; }

  bool polkitdServes() const {
    const auto answer = testing::runToEnd(
        "/usr/bin/busctl", {{"busctl", "--address=" + address(), "call", "org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s",
                             "org.freedesktop.PolicyKit1"},
                            testing::environmentWith({}),
                            {}});
    return answer.output == "b true\n";
  }

  // Short, as a socket path must be.
  testing::TemporaryFolder folder_{"orvo-polkit", "/tmp"};
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> polkitd_;
};

// A pkttyagent registered for one process, running as that process's user
// in a terminal of its own (a tmux pane), which the test reads and types in.
class TtyAgent {
 public:
  TtyAgent(const PolkitWorld& world, const Account& user, pid_t subject)
      : tmuxSocket_(world.folder() / "tmux") {
    const fs::path ready = world.folder() / "agent-ready";
    if (::mkfifo(ready.c_str(), 0600) != 0) throw std::runtime_error("no fifo");
    const UniqueFd readyEnd(::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Where /run/dbus is missing (a container that never ran a bus), /run
    // gets a fresh tmpfs with the folder in it, in the agent's namespace.
    const std::string command =
        "unshare --mount --propagation private /bin/sh -c '"
        "{ [ -d /run/dbus ] || { mount -t tmpfs orvo-test /run && mkdir /run/dbus; }; } && "
        "mount --bind " +
        world.busFolder().string() +
        " /run/dbus && exec setpriv --reuid=" + std::to_string(user.uid) +
        " --regid=" + std::to_string(user.gid) + " --clear-groups pkttyagent --process " +
        std::to_string(subject) + " --notify-fd 3 3>" + ready.string() + "'";
    tmux({"new-session", "-d", "-x", "160", "-y", "50", command});
    // pkttyagent closes the notify descriptor once it is registered; the
    // fifo hangs up when its last writer closes it.
    pollfd waiting{readyEnd.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 10000) != 1 || !(waiting.revents & POLLHUP))
      throw std::runtime_error("pkttyagent did not register: " + screen());
  }
  ~TtyAgent() { tmux({"kill-server"}); }
  TtyAgent(const TtyAgent&) = delete;
  TtyAgent& operator=(const TtyAgent&) = delete;

  // What the terminal shows, with its scrolled-off lines.
  std::string screen() const { return tmux({"capture-pane", "-p", "-J", "-S", "-"}); }

  bool waitFor(const std::string& text) const {
    return testing::waitUntil([&] { return screen().find(text) != std::string::npos; },
                              kPromptWait);
  }
  void type(const std::string& line) const {
    tmux({"send-keys", "-l", line});
    tmux({"send-keys", "Enter"});
  }
  void press(const std::string& key) const { tmux({"send-keys", key}); }

 private:
  std::string tmux(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"tmux", "-S", tmuxSocket_.string(), "-f", "/dev/null"});
    return testing::runToEnd("/usr/bin/tmux",
                             {arguments, testing::environmentWith({{"TERM", "xterm"}}), {}})
        .output;
  }

  fs::path tmuxSocket_;
};

// A process of the test user that asks: the subject of the questions.
struct Subject {
  // Once it runs sleep, it is its account's: the child drops to it before
  // its exec, and until then it is root, whom polkitd authorises for
  // everything.
  explicit Subject(const std::optional<Account>& account)
      : process("/bin/sleep", {{"sleep", "600"}, testing::environmentWith({}), {}, account}),
        pidfd(pidfdOf(process.pid())) {
    const std::string comm = "/proc/" + std::to_string(process.pid()) + "/comm";
    if (!testing::waitUntil([&] { return testing::fileContents(comm) == "sleep\n"; }))
      throw std::runtime_error("the subject did not start");
  }
  Child process;
  UniqueFd pidfd;
};

const consent::Question kQuestion = {.command = "npm run dev\x1b[2J",
                                     .folder = "/home/ada/shop",
                                     .keys = {"shop/STRIPE_KEY"},
                                     .caller = "Claude Code"};

Details runDetails() { return consent::dialogDetails(kQuestion, consent::Remembering::never); }

// A question asked in the background, as the app asks while its user
// answers, of a world with an agent for the asking process.
class Prompt {
 public:
  explicit Prompt(const Account& account, std::chrono::milliseconds timeLimit = kPromptWait)
      : subject_(account),
        agent_(world_, account, subject_.process.pid()),
        authority_(world_.authority(timeLimit)),
        outcome_(std::async(std::launch::async, [this] {
          return authority_.check(subject_.pidfd.get(), runAction(), runDetails());
        })) {}

  const TtyAgent& agent() const { return agent_; }
  // Whether the agent shows the password prompt.
  bool shown() const { return agent_.waitFor("Password:"); }
  // The answer, or nothing when it does not come in time.
  std::optional<Outcome> outcome() {
    if (outcome_.wait_for(kPromptWait) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }

 private:
  PolkitWorld world_;
  Subject subject_;
  TtyAgent agent_;
  Authority authority_;
  std::future<Outcome> outcome_;  // first to go: its end waits for the question
};

class PolkitConsent : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_WORLD();
    account_ = consentAccount();
  }
  Account account_;
};

TEST_F(PolkitConsent, TheRightPasswordGrantsAndTheDialogShowsWhatIsAsked) {
  Prompt prompt(account_);
  ASSERT_TRUE(prompt.shown()) << prompt.agent().screen();
  const std::string screen = prompt.agent().screen();
  EXPECT_NE(screen.find("==== AUTHENTICATING FOR " + runAction()), std::string::npos) << screen;
  EXPECT_NE(screen.find("Claude Code asks to run “npm run dev\\x1b[2J” in /home/ada/shop with "
                        "the keys shop/STRIPE_KEY. Orvo will ask again next time."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Authenticating as: " + std::string(kTestUser)), std::string::npos);
  prompt.agent().type(kTestPassword);

  const auto answered = prompt.outcome();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->answer, Answer::authorized) << answered->problem;
  EXPECT_TRUE(explain(*answered).empty());
  EXPECT_EQ(prompt.agent().screen().find(kTestPassword), std::string::npos)
      << "the password was echoed";
}

// Closing pkttyagent's prompt (Ctrl-C) ends the agent, which polkitd
// cannot tell from a failed password: both are refusals.
TEST_F(PolkitConsent, AWrongPasswordOrAClosedPromptDenies) {
  const struct {
    const char* what;
    std::function<void(const TtyAgent&)> respond;
  } cases[] = {
      {"a wrong password", [](const TtyAgent& agent) { agent.type("not the password"); }},
      {"a closed prompt", [](const TtyAgent& agent) { agent.press("C-c"); }},
  };
  for (const auto& [what, respond] : cases) {
    Prompt prompt(account_);
    ASSERT_TRUE(prompt.shown()) << what << prompt.agent().screen();
    respond(prompt.agent());
    const auto answered = prompt.outcome();
    ASSERT_TRUE(answered) << what;
    EXPECT_EQ(answered->answer, Answer::notAuthorized) << what << ": " << answered->problem;
  }
}

TEST_F(PolkitConsent, APromptNobodyAnswersIsWithdrawnAtTheTimeLimitAsDismissed) {
  const auto started = std::chrono::steady_clock::now();
  Prompt prompt(account_, 2s);
  ASSERT_TRUE(prompt.shown()) << prompt.agent().screen();
  const auto answered = prompt.outcome();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->answer, Answer::dismissed) << answered->problem;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(explain(*answered).find("dismissed"), std::string::npos);

  // Withdrawn: polkitd has told the agent, which says so once its blocking
  // read of the terminal returns, and the password typed then is not
  // taken for the question.
  prompt.agent().type(kTestPassword);
  EXPECT_TRUE(prompt.agent().waitFor("Cancelled")) << prompt.agent().screen();
  EXPECT_TRUE(prompt.agent().waitFor("AUTHENTICATION FAILED")) << prompt.agent().screen();
}

TEST_F(PolkitConsent, WithoutAnAgentItDeniesAndSaysHowToGetOne) {
  PolkitWorld world;
  Subject subject(account_);
  const Outcome outcome = world.authority().check(subject.pidfd.get(), runAction(), runDetails());
  EXPECT_EQ(outcome.answer, Answer::noAgent) << outcome.problem;
  EXPECT_NE(explain(outcome).find("pkttyagent"), std::string::npos);
}

// For tests that are not about the user's presence: a rules file that
// answers yes for the test user, and no agent at all.
TEST_F(PolkitConsent, ARulesFileThatAnswersYesGrantsWithoutAsking) {
  PolkitWorld world(
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id.indexOf('" +
      kApp + ".') == 0 && subject.user == '" + kTestUser + "') return polkit.Result.YES;\n});\n");
  Subject subject(account_);
  for (const auto& [kind, suffix] : consent::kKindNames) {
    const Outcome outcome =
        world.authority().check(subject.pidfd.get(), consent::actionID(kApp, kind), runDetails());
    EXPECT_EQ(outcome.answer, Answer::authorized) << suffix << ": " << outcome.problem;
  }
}

// The rule answers yes only for the test user; for a process of another
// user, the other test user, polkitd does not take the yes: the subject's
// user is that of the process the pidfd names.
TEST_F(PolkitConsent, TheSubjectIsTheProcessThePidfdNames) {
  PolkitWorld world(
      "polkit.addRule(function(action, subject) {\n"
      "  if (subject.user == '" +
      std::string(kTestUser) + "') return polkit.Result.YES;\n});\n");
  Subject mine(account_);
  Subject other(testing::unprivilegedAccount());
  EXPECT_EQ(world.authority().check(mine.pidfd.get(), runAction(), runDetails()).answer,
            Answer::authorized);
  const Outcome outcome = world.authority().check(other.pidfd.get(), runAction(), runDetails());
  EXPECT_EQ(outcome.answer, Answer::noAgent) << outcome.problem;
}

// Asked something polkitd cannot take, it fails, and nobody is prompted.
TEST_F(PolkitConsent, AQuestionPolkitdCannotTakeFails) {
  PolkitWorld world;
  Subject subject(account_);
  const Outcome unknown =
      world.authority().check(subject.pidfd.get(), kApp + ".nothing", runDetails());
  EXPECT_EQ(unknown.answer, Answer::failed);
  EXPECT_FALSE(unknown.problem.empty());

  const Outcome notText =
      world.authority().check(subject.pidfd.get(), runAction(), {{"command", "bad\xff"}});
  EXPECT_EQ(notText.answer, Answer::failed);
  EXPECT_NE(notText.problem.find("UTF-8"), std::string::npos) << notText.problem;
}

// The environment names the test's bus, whose rule says yes to everything;
// the default Authority asks the system bus all the same.
TEST_F(PolkitConsent, TheSystemBusIsNeverTakenFromTheEnvironment) {
  PolkitWorld world("polkit.addRule(function(action, subject) { return polkit.Result.YES; });\n");
  Subject subject(account_);
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", world.address().c_str(), 1), 0);
  const Outcome outcome = Authority().check(subject.pidfd.get(), runAction(), runDetails());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_NE(outcome.answer, Answer::authorized);
  EXPECT_EQ(Authority::Options().busAddress, kSystemBusAddress);
}

TEST(PolkitAuthority, FailsWhenTheBusCannotBeReachedAndSaysWhere) {
  const UniqueFd self = pidfdOf(::getpid());
  const Authority authority({.busAddress = "unix:path=/nonexistent/orvo-bus", .timeLimit = 1s});
  const Outcome outcome = authority.check(self.get(), "dev.orvo.app.run", {});
  EXPECT_EQ(outcome.answer, Answer::failed);
  EXPECT_NE(outcome.problem.find("/nonexistent/orvo-bus"), std::string::npos) << outcome.problem;
  EXPECT_NE(explain(outcome).find(outcome.problem), std::string::npos);
}

TEST(PolkitAuthority, FailsForAProcessThatHasEnded) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  const UniqueFd pidfd = pidfdOf(child);
  ASSERT_TRUE(pidfd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const Outcome outcome = Authority({.busAddress = "unix:path=/nonexistent/orvo-bus"})
                              .check(pidfd.get(), "dev.orvo.app.run", {});
  EXPECT_EQ(outcome.answer, Answer::failed);
  EXPECT_NE(outcome.problem.find("ended"), std::string::npos) << outcome.problem;
}

TEST(PolkitProcessSubject, NamesThePidfdsProcessWhateverItsCommandName) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // A command name that ends in ")" and holds blanks and numbers, as a
    // process may name itself to confuse a reader of /proc/<pid>/stat.
    ::prctl(PR_SET_NAME, "x) S 1 2 3 (");
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ignored;
  ASSERT_EQ(::read(ready[0], &ignored, 1), 0);  // the name is set once the pipe closes
  ::close(ready[0]);
  const UniqueFd pidfd = pidfdOf(child);
  const UniqueFd self = pidfdOf(::getpid());

  const auto subject = processSubject(pidfd.get());
  const auto parent = processSubject(self.get());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(subject && parent);
  EXPECT_EQ(subject->pid, child);
  EXPECT_EQ(subject->uid, ::getuid());
  EXPECT_EQ(parent->pid, ::getpid());
  EXPECT_GE(subject->startTime, parent->startTime) << "the child started after this process";

  EXPECT_FALSE(processSubject(pidfd.get())) << "the process has ended";
  EXPECT_FALSE(processSubject(-1));
}

TEST(PolkitTakesPidfdSubjects, FromPolkit124On) {
  const struct {
    std::string_view version;
    bool takes;
  } cases[] = {{"122", false},  {"123", false},   {"124", true},
               {"125.1", true}, {"0.105", false}, {"", false},
               {"x124", false}, {"124x", false},  {"99999999999999999999", false}};
  for (const auto& [version, takes] : cases)
    EXPECT_EQ(takesPidfdSubjects(version), takes) << version;
}

TEST(PolkitExplain, SaysWhichRefusalItWasInSentencesOfTheirOwn) {
  std::set<std::string> sentences;
  for (const Answer answer :
       {Answer::notAuthorized, Answer::dismissed, Answer::noAgent, Answer::failed}) {
    const std::string sentence = explain({answer, "polkitd is gone"});
    EXPECT_TRUE(sentence.ends_with(".")) << sentence;
    sentences.insert(sentence);
  }
  EXPECT_EQ(sentences.size(), 4u);
  EXPECT_EQ(explain({Answer::authorized, {}}), "");
}

}  // namespace
}  // namespace orvo::platform::polkit
