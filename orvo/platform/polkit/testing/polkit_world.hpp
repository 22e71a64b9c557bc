// A private polkitd for tests, as root: a system bus of its own, polkitd on
// it in a mount namespace where the folders it reads are the test's, a test
// user with a known password, and a pkttyagent for one process in a
// terminal (a tmux pane) that a test reads and types in.
//
// polkit's password helper is set-user-ID, so it ignores
// DBUS_SYSTEM_BUS_ADDRESS and finds the bus at its fixed path: the agent
// runs in a mount namespace where /run/dbus is the test's bus folder.
// Nothing outside the test's folders is changed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo/broker/testing/harness.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/polkit/polkit.hpp"

namespace orvo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
inline constexpr const char* kConsentUser = "orvo-test-consent";
inline constexpr const char* kConsentPassword = "orvo-consent-test-password";

// How long a test waits for a prompt, or for polkitd to answer one.
inline constexpr auto kPromptWait = 10s;

// The test user with a known password: a system user that cannot log in
// (no home, nologin), made on first use under the lock that the other test
// accounts are made under (orvo/broker/testing/accounts.cpp), and given the
// password every time, so that a user left by another run has it too.
// Root only.
Account consentAccount();

// Why the world cannot be made here, or nothing.
std::optional<std::string> whyNoWorld();

// A private system bus with polkitd on it, reading the action file of
// `appBundleID` and `rules` (a polkit rules file, or none). Root only.
class PolkitWorld {
 public:
  explicit PolkitWorld(const std::string& appBundleID, const std::string& rules = "");

  std::string address() const { return "unix:path=" + socket().string(); }
  const fs::path& folder() const { return folder_.path(); }
  fs::path busFolder() const { return folder_ / "bus"; }

  platform::polkit::Authority authority(std::chrono::milliseconds timeLimit = kPromptWait) const {
    return platform::polkit::Authority({.busAddress = address(), .timeLimit = timeLimit});
  }

  // A /bin/sh script, for `unshare --mount --propagation private`, that
  // runs `command` (shell words) as `user` (its uid and group, no other
  // group) where /run/dbus is this bus's folder, for a program that finds
  // the system bus only at its fixed path (a set-ID program), and where
  // each folder of `binds` (source, target) stands at its target. Where
  // /run/dbus is missing (a container that never ran a bus), /run becomes a
  // fresh tmpfs with the folder in it and the host's folders of /run bound
  // back into it. The last exec keeps the namespace's first pid.
  std::string onThisBus(const Account& user, const std::string& command,
                        const std::vector<std::pair<fs::path, fs::path>>& binds = {}) const;

 private:
  fs::path socket() const { return folder_ / "bus" / "system_bus_socket"; }

  bool polkitdServes() const {
    const auto answer = runToEnd(
        "/usr/bin/busctl", {{"busctl", "--address=" + address(), "call", "org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s",
                             "org.freedesktop.PolicyKit1"},
                            environmentWith({}),
                            {}});
    return answer.output == "b true\n";
  }

  // Short, as a socket path must be.
  TemporaryFolder folder_{"orvo-polkit", "/tmp"};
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
    const platform::os::UniqueFd readyEnd(::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string command =
        "unshare --mount --propagation private /bin/sh -c '" +
        world.onThisBus(user, "pkttyagent --process " + std::to_string(subject) +
                                  " --notify-fd 3 3>" + ready.string()) +
        "'";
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
    return waitUntil([&] { return screen().find(text) != std::string::npos; },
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
    return runToEnd("/usr/bin/tmux",
                             {arguments, environmentWith({{"TERM", "xterm"}}), {}})
        .output;
  }

  fs::path tmuxSocket_;
};


}  // namespace orvo::testing
