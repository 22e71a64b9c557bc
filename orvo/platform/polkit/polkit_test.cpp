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
#include <grp.h>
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
#include "orvo/platform/polkit/testing/polkit_world.hpp"

namespace orvo::platform::polkit {
namespace {


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::UniqueFd;
using testing::Account;
using testing::Child;
using testing::consentAccount;
using testing::kPromptWait;
using testing::kConsentPassword;
using testing::kConsentUser;
using testing::PolkitWorld;
using testing::TtyAgent;
using testing::whyNoWorld;

const std::string kApp = ORVO_TEST_APP_BUNDLE_ID;

std::string runAction() { return consent::actionID(kApp, consent::Kind::run); }

UniqueFd pidfdOf(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

#define SKIP_WITHOUT_WORLD() \
  if (const auto why = whyNoWorld()) GTEST_SKIP() << *why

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

Details runDetails() {
  return consent::dialogDetails(consent::Kind::run, kQuestion, consent::Remembering::never);
}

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
  PolkitWorld world_{kApp};
  Subject subject_;
  TtyAgent agent_;
  Authority authority_;
  std::future<Outcome> outcome_;  // first to go: its end waits for the question
};

// A question asked from a process of `account`, not root, as the app
// asks when it runs as its user: a child drops to the account (the pidfd
// of the subject goes with it) and asks, and writes its answer to a pipe.
class AskedAsAUser {
 public:
  AskedAsAUser(const Account& account, const Authority& authority, int subjectPidfd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ends[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
          ::setresuid(account.uid, account.uid, account.uid) != 0)
        ::_exit(1);
      const Outcome outcome = authority.check(subjectPidfd, runAction(), runDetails());
      const auto answer = static_cast<char>(outcome.answer);
      ::_exit(::write(ends[1], &answer, 1) == 1 ? 0 : 1);
    }
    ::close(ends[1]);
    answer_.reset(ends[0]);
  }
  ~AskedAsAUser() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  AskedAsAUser(const AskedAsAUser&) = delete;
  AskedAsAUser& operator=(const AskedAsAUser&) = delete;

  // The answer, or nothing when it does not come in time.
  std::optional<Answer> answer() const {
    pollfd waiting{answer_.get(), POLLIN, 0};
    char answer = 0;
    if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kPromptWait).count())) !=
            1 ||
        ::read(answer_.get(), &answer, 1) != 1)
      return std::nullopt;
    return static_cast<Answer>(answer);
  }

 private:
  pid_t child_ = -1;
  UniqueFd answer_;
};

class PolkitConsent : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_WORLD();
    account_ = consentAccount();
  }
  Account account_;
};

// Asked by root (this test), the details go with the question, and the
// dialog shows the detailed message with them put in.
TEST_F(PolkitConsent, TheRightPasswordGrantsAndTheDialogShowsWhatIsAsked) {
  Prompt prompt(account_);
  ASSERT_TRUE(prompt.shown()) << prompt.agent().screen();
  const std::string screen = prompt.agent().screen();
  EXPECT_NE(screen.find("==== AUTHENTICATING FOR " + runAction()), std::string::npos) << screen;
  EXPECT_NE(screen.find("Claude Code asks to run “npm run dev\\x1b[2J” in /home/ada/shop with "
                        "the keys shop/STRIPE_KEY. Orvo will ask again next time."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Authenticating as: " + std::string(kConsentUser)), std::string::npos);
  prompt.agent().type(kConsentPassword);

  const auto answered = prompt.outcome();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->answer, Answer::authorized) << answered->problem;
  EXPECT_TRUE(explain(*answered).empty());
  EXPECT_EQ(prompt.agent().screen().find(kConsentPassword), std::string::npos)
      << "the password was echoed";
}

// From a process that is neither root nor an owner of the action, polkitd
// refuses a question with details before anyone is asked; asked again
// without them, the dialog shows the action's own message, which needs no
// detail and says where to see what is asked, and the password grants.
TEST_F(PolkitConsent, AnAskerThatIsNotRootAsksWithoutDetailsAndTheRightPasswordGrants) {
  PolkitWorld world(kApp);
  Subject subject(account_);
  TtyAgent agent(world, account_, subject.process.pid());
  const AskedAsAUser asked(account_, world.authority(), subject.pidfd.get());
  ASSERT_TRUE(agent.waitFor("Password:")) << agent.screen();
  const std::string screen = agent.screen();
  EXPECT_NE(screen.find("A program asks to run a command with keys from Orvo. If you allow it, "
                        "Orvo allows the same command in the same folder with the same keys for 8 "
                        "hours. To see the command, the folder and the keys, run “orvo-app "
                        "pending” in a terminal of your own."),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("npm run dev"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("$("), std::string::npos) << screen;
  agent.type(kConsentPassword);
  EXPECT_EQ(asked.answer(), Answer::authorized);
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
  prompt.agent().type(kConsentPassword);
  EXPECT_TRUE(prompt.agent().waitFor("Cancelled")) << prompt.agent().screen();
  EXPECT_TRUE(prompt.agent().waitFor("AUTHENTICATION FAILED")) << prompt.agent().screen();
}

TEST_F(PolkitConsent, WithoutAnAgentItDeniesAndSaysHowToGetOne) {
  PolkitWorld world(kApp);
  Subject subject(account_);
  const Outcome outcome = world.authority().check(subject.pidfd.get(), runAction(), runDetails());
  EXPECT_EQ(outcome.answer, Answer::noAgent) << outcome.problem;
  EXPECT_NE(explain(outcome).find("pkttyagent"), std::string::npos);
}

// For tests that are not about the user's presence: a rules file that
// answers yes for the test user, and no agent at all.
TEST_F(PolkitConsent, ARulesFileThatAnswersYesGrantsWithoutAsking) {
  PolkitWorld world(kApp,
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id.indexOf('" +
      kApp + ".') == 0 && subject.user == '" + kConsentUser + "') return polkit.Result.YES;\n});\n");
  Subject subject(account_);
  for (const consent::KindName& name : consent::kKindNames) {
    const Outcome outcome = world.authority().check(
        subject.pidfd.get(), consent::actionID(kApp, name.kind), runDetails());
    EXPECT_EQ(outcome.answer, Answer::authorized) << name.suffix << ": " << outcome.problem;
  }
}

// The rule answers yes only for the test user; for a process of another
// user, the other test user, polkitd does not take the yes: the subject's
// user is that of the process the pidfd names.
TEST_F(PolkitConsent, TheSubjectIsTheProcessThePidfdNames) {
  PolkitWorld world(kApp,
      "polkit.addRule(function(action, subject) {\n"
      "  if (subject.user == '" +
      std::string(kConsentUser) + "') return polkit.Result.YES;\n});\n");
  Subject mine(account_);
  Subject other(testing::unprivilegedAccount());
  EXPECT_EQ(world.authority().check(mine.pidfd.get(), runAction(), runDetails()).answer,
            Answer::authorized);
  const Outcome outcome = world.authority().check(other.pidfd.get(), runAction(), runDetails());
  EXPECT_EQ(outcome.answer, Answer::noAgent) << outcome.problem;
}

// Asked something polkitd cannot take, it fails, and nobody is prompted.
TEST_F(PolkitConsent, AQuestionPolkitdCannotTakeFails) {
  PolkitWorld world(kApp);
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
  PolkitWorld world(kApp, "polkit.addRule(function(action, subject) { return polkit.Result.YES; });\n");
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
