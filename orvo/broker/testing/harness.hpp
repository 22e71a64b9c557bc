// Test harness for the broker's process-level tests: private folders, child
// processes with pipes, and code signing through the built orvo-codesign.
//
// Every test runs its processes on a private XDG_RUNTIME_DIR and signs
// copies of the built executables in a temporary folder with a team whose
// anchor is written into the build's trust-anchors folder under a unique
// name, and removed again at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::testing {

using namespace std::chrono_literals;

// The built executable `name` (orvo-broker, orvo-probe, orvo-codesign or the
// test peer) in the build tree.
std::filesystem::path builtTool(const std::string& name);

// A copy of `source` at `destination`, readable, writable and executable by
// its owner only.
void copyExecutable(const std::filesystem::path& source, const std::filesystem::path& destination);

// The whole contents of the file at `path` (empty when it cannot be read).
std::string fileContents(const std::filesystem::path& path);

// This process's environment with `changes` applied (an empty value
// removes the variable).
std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::string>& changes);

// A private XDG_RUNTIME_DIR for the broker processes of one test: a
// temporary folder in which a broker makes the folder "orvo" with its
// service sockets.
class RuntimeFolder : public TemporaryFolder {
 public:
  using TemporaryFolder::TemporaryFolder;

  // The folder that holds the broker's sockets.
  std::filesystem::path servicesFolder() const { return path() / "orvo"; }
  // The socket of the service `service`.
  std::filesystem::path servicePath(const std::string& service) const {
    return servicesFolder() / service;
  }

  // This process's environment for a broker or a peer on this folder:
  // XDG_RUNTIME_DIR names it, and systemd's LISTEN_PID, LISTEN_FDS and
  // LISTEN_FDNAMES are removed, so that a broker makes its own sockets
  // even when the tests themselves run under socket activation.
  std::map<std::string, std::string> environment() const;
};

// Waits until `condition` holds, checking it every few milliseconds, for at
// most `limit`. Gives whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s);

// Whether the process `pid` has an inotify descriptor with a watch added,
// as /proc shows it.
bool hasInotifyWatch(pid_t pid);

// An account that a child process runs as: its uid, its group and its
// supplementary groups.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A child process with its standard streams on pipes.
class Child {
 public:
  struct Options {
    std::vector<std::string> arguments;  // argv[0] first
    std::map<std::string, std::string> environment;
    // Descriptors of this process to hand over: (ours, number in the child).
    std::vector<std::pair<int, int>> descriptors;
    // When set (and this process is root), the child drops to this account
    // (setgroups, setresgid, setresuid) before its exec.
    std::optional<Account> runAs = std::nullopt;
  };

  Child(const std::filesystem::path& executable, Options options);
  ~Child();  // kills and reaps a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void writeLine(const std::string& line);
  void closeInput();
  // The next line of standard output, without its line break, or nothing
  // when none comes within `limit` or the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 5s);
  // The next line that begins with `prefix`, skipping others.
  std::optional<std::string> readLineStartingWith(const std::string& prefix,
                                                  std::chrono::milliseconds limit = 5s);
  // Sends `line` and gives the line that answers it.
  std::optional<std::string> ask(const std::string& line, std::chrono::milliseconds limit = 10s);

  // Everything the child wrote to standard output / standard error until it
  // closed them, waiting at most `limit`.
  std::string allOutput(std::chrono::milliseconds limit = 5s);
  std::string allErrors(std::chrono::milliseconds limit = 5s);

  // Its exit status (or 128 + the signal that ended it) once it has ended,
  // waiting at most `limit`; nothing when it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = 5s);
  bool running();
  void signal(int number);

 private:
  void spawn(const std::filesystem::path& executable, Options& options, int input, int output,
             int errors);
  std::string readAll(platform::os::UniqueFd& fd, std::string& buffered,
                      std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  platform::os::UniqueFd pidfd_;
  platform::os::UniqueFd input_, output_, errors_;
  std::string outputBuffer_, errorBuffer_;
  std::optional<int> status_;
};

// Runs `executable` to its end with no input and gives its status and
// output; throws std::runtime_error when it takes longer than `limit`.
struct Finished {
  int status = -1;
  std::string output, errors;
};
Finished runToEnd(const std::filesystem::path& executable, Child::Options options,
                  std::chrono::milliseconds limit = 30s);

// A signing team for one test: an anchor trusted for the test's duration
// and a team key with its certificate, all made with orvo-codesign.
class TestTeam {
 public:
  explicit TestTeam(std::string teamID);
  ~TestTeam();  // removes the anchor from the trust-anchors folder
  TestTeam(const TestTeam&) = delete;
  TestTeam& operator=(const TestTeam&) = delete;

  const std::string& teamID() const { return teamID_; }

  // A copy of `source` at `destination`, signed by this team as `identifier`.
  void sign(const std::filesystem::path& source, const std::filesystem::path& destination,
            const std::string& identifier) const;
  // The same with a certificate for another team, `otherTeamID`, issued by
  // this team's anchor.
  void signAsOtherTeam(const std::filesystem::path& source,
                       const std::filesystem::path& destination, const std::string& identifier,
                       const std::string& otherTeamID) const;

 private:
  void makeTeam(const std::string& teamID, const std::filesystem::path& key,
                const std::filesystem::path& certificate) const;
  void signWith(const std::filesystem::path& key, const std::filesystem::path& certificate,
                const std::filesystem::path& source, const std::filesystem::path& destination,
                const std::string& identifier) const;

  std::string teamID_;
  TemporaryFolder keys_{"orvo-broker-keys"};
  std::filesystem::path anchorInstalled_;
};

// A copy of `source` at `destination` with an ad-hoc signature (no team).
void signAdHoc(const std::filesystem::path& source, const std::filesystem::path& destination,
               const std::string& identifier);

// Runs orvo-codesign with `arguments`; throws std::runtime_error, with its
// messages, when it fails.
std::string codesign(const std::vector<std::string>& arguments);

}  // namespace orvo::testing
