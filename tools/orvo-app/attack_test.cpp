// orvo-app and orvo hardened, attacked by a program of the same user.
//
// The hardened copies of the app and the client (built with the attack
// tests' identity and groups, tools/orvo-app/CMakeLists.txt) are installed
// root's and set-group-ID beside the hardened broker, and run as the test
// user: the broker, the app serving on a key store folder of the test's
// own, and the client running a command with a key. The app finds its
// store and polkitd only at their fixed paths, so it runs in a mount
// namespace of its own in which /var/lib is a folder of the test's and
// /run/dbus the bus of a private polkitd. The store is written before the
// app starts, as the app writes it, with the key; the client's run gets its
// consent from polkitd through a rules file that answers yes to the run
// action for the test user: these tests are about what the kernel refuses
// to a program of the same user, not about the user's presence. The attacker
// runs as the test user too, without the programs' groups; what it does
// against them it does, with success, against unhardened programs of the
// same user.
//
// They need root, as CI runs them; without it they skip, saying why.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvo/base/date.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/accounts.hpp"
#include "orvo/broker/testing/hardened_programs.hpp"
#include "orvo/broker/testing/harness.hpp"
#include "orvo/consent/consent.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/platform/polkit/testing/polkit_world.hpp"
#include "orvo/platform/secrets/master_key.hpp"
#include "orvo/platform/secrets/store_files.hpp"
#include "orvo/store/key_store.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Account;
using testing::Child;
using testing::Finished;

const std::string kValue = "sk_live_hardened_0123456789abcdef";
const OrvoReference kKey{"shop", "stripe"};
// The command the client runs with the key.
const std::vector<std::string> kCommand{"sleep", "60"};

// What a program of the user tries, with the line the attacker prints when
// the kernel refuses it and when it lets it through.
struct Attempt {
  const char* mode;
  const char* refused;
  const char* succeeded;
};
constexpr Attempt kAttempts[] = {
    {"list-fds", "refused EACCES\n", "listed\n"},
    {"read-memory", "refused EACCES\n", "opened\n"},
    {"read-environ", "refused EACCES\n", "read\n"},
    {"ptrace-attach", "refused EPERM\n", "attached\n"},
};

// The line of /proc/PID/status that begins with `field` ("Gid:",
// "Groups:"), split into its numbers.
std::vector<gid_t> statusNumbers(pid_t pid, const std::string& field) {
  std::istringstream status(testing::fileContents("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field + "\t") && line != field) continue;
    std::istringstream numbers(line.substr(field.size()));
    std::vector<gid_t> found;
    for (gid_t number = 0; numbers >> number;) found.push_back(number);
    return found;
  }
  return {};
}

// The children of every thread of `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream listed(testing::fileContents(task.path() / "children"));
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

// Runs `body` in a child process as `user` with `group` as its effective
// group, as an installed set-group-ID program runs; whether it succeeded.
bool runWithGroup(const Account& user, gid_t group, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    try {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, group, group) != 0 ||
          ::setresuid(user.uid, user.uid, user.uid) != 0) {
        ::_exit(1);
      }
      body();
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HardenedAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::whyHardenedTestsCannotRun({})) GTEST_SKIP() << *why;
    if (auto why = testing::whyNoWorld()) GTEST_SKIP() << *why;
    account_ = testing::unprivilegedAccount();
    ASSERT_TRUE(account_.has_value());
    for (const fs::path& folder : {runtime_.path(), home_.path()}) {
      testing::handOver(folder, account_);
    }
    // Installed programs live where only root writes, from / down.
    fs::permissions(programs_.path(), fs::perms(0755));
    if (auto why = testing::whyHardenedTestsCannotRun(
            {ORVO_TRUST_ANCHORS_DIR, programs_.path(), runtime_.path()})) {
      GTEST_SKIP() << *why;
    }
    groups_ = testing::ensureTestGroups();
    testing::signForEveryone(team_, ORVO_HARDENED_BROKER, broker_, identity_.brokerID());
    testing::signForEveryone(team_, ORVO_HARDENED_APP, app_, identity_.appBundleID);
    testing::signForEveryone(team_, ORVO_HARDENED_CLIENT, client_, identity_.helperID());
    const Finished installed = testing::hardenTestPrograms(
        {"broker=" + broker_.string(), "app=" + app_.string(), "helper=" + client_.string()});
    ASSERT_EQ(installed.status, 0) << installed.errors;
    makeStoreFolder();
    world_ = std::make_unique<testing::PolkitWorld>(identity_.appBundleID, runIsAllowed());

    brokerProcess_ = start(broker_, {});
    ASSERT_TRUE(testing::waitUntil(
        [&] { return fs::exists(runtime_.servicePath(identity_.lookupService())); }));
    ASSERT_TRUE(writeStore());
    appProcess_ = startHardenedApp();
    ASSERT_TRUE(testing::waitUntil([&] { return runAsUser(client_, {"status"}).status == 0; }, 10s))
        << runAsUser(client_, {"status"}).errors << appProcess_->allErrors(1s);
  }

  // The package's folder of stores, root's and the app group's (1770),
  // under the folder that stands at /var/lib in the app's namespace.
  void makeStoreFolder() {
    fs::permissions(varLib_.path(), fs::perms(0755));
    fs::create_directories(storeFolder());
    fs::permissions(storeFolder().parent_path(), fs::perms(0755));
    ASSERT_EQ(::chown(storeFolder().c_str(), 0, groups_.app), 0);
    fs::permissions(storeFolder(), fs::perms(01770));
  }
  fs::path storeFolder() const { return varLib_.path() / "orvo" / "store"; }

  // A polkit rules file that answers yes to the run action for the test
  // user, without asking; every other action still asks.
  std::string runIsAllowed() const {
    const passwd* user = ::getpwuid(account_->uid);
    if (user == nullptr) throw std::runtime_error("the test user has no name");
    return "polkit.addRule(function(action, subject) {\n"
           "  if (action.id == '" +
           consent::actionID(identity_.appBundleID, consent::Kind::run) + "' && subject.user == '" +
           user->pw_name + "') return polkit.Result.YES;\n});\n";
  }

  // The user's store, sealed under a key file beside it, written as the
  // user with the app's group, with the key.
  bool writeStore() {
    const fs::path folder = storeFolder();
    return runWithGroup(*account_, groups_.app, [&] {
      const auto files = platform::secrets::StoreFiles::in(folder);
      auto store = KeyStore::open(
          files, platform::secrets::MasterKeys(files, platform::secrets::SecretServiceUse::never));
      StoreContents contents;
      contents.keys.push_back(StoredKey{kKey.project, kKey.name,
                                        SecretBytes(kValue.begin(), kValue.end()), std::nullopt,
                                        Date::now(), false});
      store.save(std::move(contents));
    });
  }

  std::map<std::string, std::string> environment() const {
    auto environment = runtime_.environment();
    for (auto& [name, value] : testing::hardenedEnvironment(
             {{"HOME", home_.path().string()},
              {"XDG_DATA_HOME", (home_.path() / "data").string()}})) {
      environment[name] = value;
    }
    return environment;
  }

  Child::Options asUser(const fs::path& program, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), program.string());
    return Child::Options{std::move(arguments), environment(), {}, account_};
  }
  std::unique_ptr<Child> start(const fs::path& program, std::vector<std::string> arguments) {
    return std::make_unique<Child>(program, asUser(program, std::move(arguments)));
  }
  Finished runAsUser(const fs::path& program, std::vector<std::string> arguments) const {
    return testing::runToEnd(program, asUser(program, std::move(arguments)));
  }

  // The hardened app serving, in a mount namespace where its fixed paths
  // are the test's; the process is the app itself once the execs are done.
  std::unique_ptr<Child> startHardenedApp() {
    const std::string script =
        world_->onThisBus(*account_, app_.string() + " serve", {{varLib_.path(), "/var/lib"}});
    return std::make_unique<Child>(
        "/usr/bin/unshare",
        Child::Options{{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                       environment(),
                       {}});
  }

  std::string attack(const std::string& mode, pid_t pid) const {
    return testing::attack(mode, pid, account_);
  }

  std::optional<Account> account_;
  testing::InstalledGroups groups_;
  testing::RuntimeFolder runtime_{"orvo-app-attack-rt", "/tmp"};
  testing::TemporaryFolder home_{"orvo-app-attack-home", "/tmp"};
  testing::TemporaryFolder varLib_{"orvo-app-attack-lib", "/tmp"};
  testing::TemporaryFolder programs_{"orvo-app-attack-programs", "/run"};
  testing::TestTeam team_{testing::kHardenedTeam};
  OrvoIdentity identity_{testing::kHardenedTeam, testing::kHardenedAppBundleID};
  fs::path broker_ = programs_.path() / "orvo-broker";
  fs::path app_ = programs_.path() / "orvo-app";
  fs::path client_ = programs_.path() / "orvo";
  std::unique_ptr<testing::PolkitWorld> world_;
  std::unique_ptr<Child> brokerProcess_, appProcess_;
};

TEST_F(HardenedAppTest, TheUsersOtherProgramsCannotReadOrTraceTheHardenedApp) {
  const pid_t app = appProcess_->pid();
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(app) + "/exe"), app_);
  for (const Attempt& attempt : kAttempts) {
    EXPECT_EQ(attack(attempt.mode, app), attempt.refused) << attempt.mode;
  }
  // The same app unhardened, serving as the same user on a data folder of
  // its own, lets every attempt through.
  const fs::path unhardened = programs_.path() / "orvo-app-unhardened";
  testing::signForEveryone(team_, testing::builtTool("orvo-app"), unhardened, ORVO_APP_BUNDLE_ID);
  const OrvoIdentity plainIdentity{testing::kHardenedTeam, ORVO_APP_BUNDLE_ID};
  auto plain = start(unhardened, {"serve", "--system-bus", world_->address()});
  ASSERT_TRUE(testing::waitUntil([&] {
    return fs::exists(runtime_.servicePath(plainIdentity.teamID + "." +
                                           plainIdentity.appBundleID + ".control"));
  })) << plain->allErrors(1s);
  for (const Attempt& attempt : kAttempts) {
    EXPECT_EQ(attack(attempt.mode, plain->pid()), attempt.succeeded) << attempt.mode;
  }
  // Still serving after all of it.
  EXPECT_EQ(runAsUser(client_, {"status"}).status, 0);
}

TEST_F(HardenedAppTest, AClientHoldingAGrantCannotBeReadAndItsCommandAloneHasTheValueAndNoGroup) {
  std::vector<std::string> words{"exec", "--env", "K=shop/stripe", "--"};
  words.insert(words.end(), kCommand.begin(), kCommand.end());
  auto client = start(client_, words);
  pid_t command = 0;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const pid_t child : childrenOf(client->pid())) {
          if (testing::fileContents("/proc/" + std::to_string(child) + "/comm") == "sleep\n") {
            command = child;
          }
        }
        return command != 0;
      },
      10s))
      << client->allErrors(1s);

  for (const Attempt& attempt : kAttempts) {
    EXPECT_EQ(attack(attempt.mode, client->pid()), attempt.refused) << "client: " << attempt.mode;
    EXPECT_EQ(attack(attempt.mode, command), attempt.succeeded) << "command: " << attempt.mode;
  }

  // The client holds the helper's group; its command has the user's alone.
  const gid_t user = account_->gid;
  EXPECT_EQ(statusNumbers(client->pid(), "Gid:"),
            (std::vector<gid_t>{user, groups_.helper, groups_.helper, groups_.helper}));
  EXPECT_EQ(statusNumbers(command, "Gid:"), (std::vector<gid_t>{user, user, user, user}));
  EXPECT_EQ(statusNumbers(command, "Groups:"), account_->groups);
  for (const gid_t role : {groups_.app, groups_.helper, groups_.broker}) {
    for (const gid_t group : statusNumbers(command, "Groups:")) EXPECT_NE(group, role);
  }

  const std::string clientEnvironment =
      testing::fileContents("/proc/" + std::to_string(client->pid()) + "/environ");
  const std::string commandEnvironment =
      testing::fileContents("/proc/" + std::to_string(command) + "/environ");
  EXPECT_FALSE(clientEnvironment.empty());
  EXPECT_EQ(clientEnvironment.find(kValue), std::string::npos);
  EXPECT_NE(commandEnvironment.find(std::string("K=") + kValue + '\0'), std::string::npos);

  ASSERT_EQ(::kill(command, SIGTERM), 0);
  EXPECT_EQ(client->waitForExit(10s), 128 + SIGTERM);
}

}  // namespace
}  // namespace orvo
