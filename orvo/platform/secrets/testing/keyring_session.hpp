// A private session bus for tests, with or without a real Secret Service.
//
// The tests of the master key must never reach the user's own keyring. A
// KeyringSession starts a dbus-daemon of its own (no service activation,
// so that nothing else starts on it) in a temporary folder and, when asked,
// a real gnome-keyring-daemon on that bus, with a temporary home and XDG
// folders, its login keyring made and unlocked with a test password given
// on its standard input. It points this process's DBUS_SESSION_BUS_ADDRESS
// at the bus: GLib keeps the first session bus a process connects to, so a
// test process has one session for all its tests (shared()), and stops both
// daemons when it exits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::secrets::testing {

enum class Keyring { none, gnomeKeyring };

class KeyringSession {
 public:
  // The session of this process, started on the first call with `keyring`;
  // nothing when it could not be started, and `why` says what failed. A later
  // call asking for another kind of session than the first gets nothing.
  static KeyringSession* shared(Keyring keyring, std::string& why);

  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // The environment that reaches this session's bus, for running tools.
  std::map<std::string, std::string> environment() const;

  // Runs `arguments` (a program found on PATH, then its arguments) in the
  // session's environment with `input` on its standard input; its exit
  // status and standard output, or nothing when it did not exit normally.
  std::optional<std::pair<int, std::string>> run(const std::vector<std::string>& arguments,
                                                 const std::string& input = "") const;

 private:
  KeyringSession(Keyring keyring);
  void startBus();
  void startKeyring();
  bool waitForName(const std::string& name) const;

  Keyring keyring_;
  orvo::testing::TemporaryFolder folder_{"orvo-keyring", "/tmp"};
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyringDaemon_ = -1;
};

}  // namespace orvo::platform::secrets::testing
