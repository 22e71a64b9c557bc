/*
 * Makes the account and the private world that the polkit tests run in. The constructor works in
 * dependency order, first the folders and the action file, then the bus, then polkitd, and polls
 * each daemon until it can be used before going on; a step that fails throws. onThisBus runs
 * nothing itself: it returns shell text that TtyAgent runs in a mount namespace of its own. Ask
 * whyNoWorld first, since everything else here relies on root and on the programs it looks for.
 */
#include "orvo/platform/polkit/testing/polkit_world.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace orvo::testing {
namespace {

void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path) << contents;
  // Set outright, so that a strict umask cannot hide the file from a daemon that has left root.
  fs::permissions(path, fs::perms(0644));
}

}  // namespace

Account consentAccount() {
  // Held until the function returns, so that two test processes cannot both find the user missing
  // and both run useradd.
  platform::os::UniqueFd lock(::open("/run/lock/orvo-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) lock.reset(::open("/tmp/orvo-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
    throw std::runtime_error("cannot lock the test accounts");
  if (::getpwnam(kConsentUser) == nullptr) {
    const auto made =
        runToEnd("/usr/sbin/useradd",
                          {{"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                            "/nonexistent", "--shell", "/usr/sbin/nologin", kConsentUser},
                           environmentWith({}),
                           {}});
    if (made.status != 0) throw std::runtime_error("useradd failed: " + made.errors);
  }
  Child password("/usr/sbin/chpasswd", {{"chpasswd"}, environmentWith({}), {}});
  password.writeLine(std::string(kConsentUser) + ":" + kConsentPassword);
  // chpasswd reads "user:password" lines until end of input; left open, it would wait until the
  // ten seconds below run out.
  password.closeInput();
  const passwd* entry = ::getpwnam(kConsentUser);
  if (password.waitForExit(10s) != 0 || entry == nullptr)
    throw std::runtime_error("the test user " + std::string(kConsentUser) + " was not made");
  return {entry->pw_uid, entry->pw_gid, {}};
}

std::optional<std::string> whyNoWorld() {
  if (::geteuid() != 0) {
    return "a private polkitd needs root (its own mount namespace and a password to check); "
           "run the tests as root, as CI does";
  }
  for (const char* program : {kPolkitd, "/usr/bin/dbus-daemon", "/usr/bin/pkttyagent",
                              "/usr/bin/tmux", "/usr/bin/unshare", "/usr/bin/setpriv",
                              "/usr/bin/busctl", "/usr/lib/polkit-1/polkit-agent-helper-1"}) {
    // For root, X_OK holds once any execute bit is set, so this finds missing programs, not what
    // another user may run.
    if (::access(program, X_OK) != 0)
      return std::string(program) + " is missing (scripts/install-dependencies.sh installs it)";
  }
  return std::nullopt;
}

PolkitWorld::PolkitWorld(const std::string& appBundleID, const std::string& rules) {
  // "no-rules" stays empty: mounted over /usr/share/polkit-1/rules.d, it keeps the host's rules
  // from answering a test's question.
  for (const char* sub : {"bus", "actions", "rules", "no-rules"})
    fs::create_directory(folder_ / sub);
  fs::permissions(folder_.path(), fs::perms(0755));
  for (const char* sub : {"bus", "actions", "rules", "no-rules"})
    fs::permissions(folder_ / sub, fs::perms(0755));

  const auto policy = runToEnd(
      ORVO_CMAKE_COMMAND,
      {{"cmake", "-DORVO_APP_BUNDLE_ID=" + appBundleID, "-DOUTPUT_DIR=" + (folder_ / "actions").string(),
        "-P", std::string(ORVO_SOURCE_DIR) + "/packaging/ConsentPolicy.cmake"},
       environmentWith({}),
       {}});
  if (policy.status != 0) throw std::runtime_error("no action file: " + policy.errors);
  fs::permissions(folder_ / "actions" / (appBundleID + ".policy"), fs::perms(0644));
  if (!rules.empty()) writeFile(folder_ / "rules" / "50-test.rules", rules);

  // A system bus refuses name ownership and method calls unless its policy allows them, so this
  // one opens both to let polkitd take its name and the agent talk to it.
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
                     environmentWith({}),
                     {}});
  if (!waitUntil([&] { return fs::exists(socket()); }))
    throw std::runtime_error("the private bus did not start");

  // Its own view of the folders it reads; the host's stay as they are.
  const std::string script =
      "mount --bind " + (folder_ / "actions").string() + " /usr/share/polkit-1/actions && " +
      "mount --bind " + (folder_ / "rules").string() + " /etc/polkit-1/rules.d && " +
      "mount --bind " + (folder_ / "no-rules").string() + " /usr/share/polkit-1/rules.d && " +
      "exec " + kPolkitd + " --no-debug";
  // The mounts are chained with && so that polkitd never starts on the host's folders when one
  // fails, and private propagation keeps them out of the host's view.
  polkitd_ = std::make_unique<Child>(
      "/usr/bin/unshare",
      Child::Options{{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                     environmentWith({{"DBUS_SYSTEM_BUS_ADDRESS", address()}}),
                     {}});
  // A running process is not enough: questions can be answered only once polkitd owns its name on
  // the bus.
  if (!waitUntil([&] { return polkitdServes(); }, 10s))
    throw std::runtime_error("polkitd did not start: " + polkitd_->allErrors(1s));
}

std::string PolkitWorld::onThisBus(const Account& user, const std::string& command,
                                   const std::vector<std::pair<fs::path, fs::path>>& binds) const {
  const std::string hostRun = (folder_ / "host-run").string();
  // /run is bound to host-run before the tmpfs covers it, or its folders would be out of reach;
  // then host-run/lock, for example, returns as /run/lock. TtyAgent wraps the script in single
  // quotes, so it must contain none, and paths go in unquoted, so they must have no blanks.
  std::string script =
      "{ [ -d /run/dbus ] || { mkdir -p " + hostRun + " && mount --bind /run " + hostRun +
      " && mount -t tmpfs orvo-test /run && mkdir /run/dbus && for kept in " + hostRun +
      "/*; do [ ! -d \"$kept\" ] || { mkdir -p \"/run/${kept##*/}\" && "
      "mount --bind \"$kept\" \"/run/${kept##*/}\"; } || exit 1; done; }; } && "
      "mount --bind " + busFolder().string() + " /run/dbus";
  for (const auto& [source, target] : binds) {
    script += " && mount --bind " + source.string() + " " + target.string();
  }
  // Privileges drop last because mounting needs root. A redirection in `command`, such as the
  // agent's 3>, is opened by the shell while still root, which is how a fifo of mode 0600 can be
  // written to.
  return script + " && exec setpriv --reuid=" + std::to_string(user.uid) +
         " --regid=" + std::to_string(user.gid) + " --clear-groups " + command;
}

}  // namespace orvo::testing
