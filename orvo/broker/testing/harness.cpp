#include "orvo/broker/testing/harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "orvo/base/uuid.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"

extern char** environ;

namespace orvo::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::pair<platform::os::UniqueFd, platform::os::UniqueFd> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
  return {platform::os::UniqueFd(ends[0]), platform::os::UniqueFd(ends[1])};
}

int remainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Reads what is there within the deadline; false at the end of the stream.
bool readSome(int fd, std::string& buffered, Clock::time_point deadline) {
  pollfd ready{fd, POLLIN, 0};
  int count;
  do {
    count = ::poll(&ready, 1, remainingMilliseconds(deadline));
  } while (count < 0 && errno == EINTR);
  if (count < 0) fail("poll");
  if (count == 0) return true;
  char chunk[4096];
  ssize_t length;
  do {
    length = ::read(fd, chunk, sizeof chunk);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return false;
  buffered.append(chunk, static_cast<std::size_t>(length));
  return true;
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

void copyExecutable(const fs::path& source, const fs::path& destination) {
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
  fs::permissions(destination, fs::perms::owner_all);
}

std::string fileContents(const fs::path& path) {
  // Read to the end rather than by the reported size, which /proc gives as 0.
  std::ifstream file(path, std::ios::binary);
  std::string text;
  char chunk[65536];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
  }
  return text;
}

fs::path builtTool(const std::string& name) {
  const fs::path binary = ORVO_BINARY_DIR;
  if (name == "orvo_broker_test_peer") return binary / "orvo" / "broker" / name;
  return binary / "tools" / name / name;
}

std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  return environment;
}

std::map<std::string, std::string> RuntimeFolder::environment() const {
  return environmentWith({{"XDG_RUNTIME_DIR", path().string()},
                          {"LISTEN_PID", ""},
                          {"LISTEN_FDS", ""},
                          {"LISTEN_FDNAMES", ""}});
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool hasInotifyWatch(pid_t pid) {
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(process / "fd", error)) {
    if (fs::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
    const std::string info = fileContents(process / "fdinfo" / entry.path().filename());
    if (info.find("inotify wd:") != std::string::npos) return true;
  }
  return false;
}

namespace {

// The child's side of a Child started as another account. Only
// async-signal-safe calls from the fork to the exec: the parent has threads.
[[noreturn]] void becomeAccount(const fs::path& executable, const Account& account,
                                const std::array<int, 3>& streams,
                                const std::vector<std::pair<int, int>>& descriptors, char** argv,
                                char** envp) {
  // Lifted out of the way first, so that no target number overwrites a
  // source still to be placed.
  std::array<int, 3 + 8> lifted{};
  std::array<int, 3 + 8> targets{0, 1, 2};
  std::size_t count = 0;
  for (int stream : streams) lifted[count++] = ::fcntl(stream, F_DUPFD_CLOEXEC, 300);
  for (std::size_t i = 0; i < descriptors.size() && count < lifted.size(); ++i) {
    targets[count] = descriptors[i].second;
    lifted[count++] = ::fcntl(descriptors[i].first, F_DUPFD_CLOEXEC, 300);
  }
  for (std::size_t i = 0; i < count; ++i) ::dup2(lifted[i], targets[i]);
  int firstFree = 3;
  for (std::size_t i = 3; i < count; ++i) firstFree = std::max(firstFree, targets[i] + 1);
  ::syscall(SYS_close_range, firstFree, ~0U, 0);
  if (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
      ::setresgid(account.gid, account.gid, account.gid) != 0 ||
      ::setresuid(account.uid, account.uid, account.uid) != 0) {
    ::_exit(126);
  }
  ::execve(executable.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

Child::Child(const fs::path& executable, Options options) {
  auto [inputRead, inputWrite] = makePipe();
  auto [outputRead, outputWrite] = makePipe();
  auto [errorRead, errorWrite] = makePipe();

  if (options.runAs && ::geteuid() == 0) {
    std::vector<std::string> environment;
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    auto argv = pointersTo(options.arguments);
    auto envp = pointersTo(environment);
    const std::array<int, 3> streams{inputRead.get(), outputWrite.get(), errorWrite.get()};
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      becomeAccount(executable, *options.runAs, streams, options.descriptors, argv.data(),
                    envp.data());
    }
  } else {
    spawn(executable, options, inputRead.get(), outputWrite.get(), errorWrite.get());
  }
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd_) fail("pidfd_open");
  input_ = std::move(inputWrite);
  output_ = std::move(outputRead);
  errors_ = std::move(errorRead);
}

void Child::spawn(const fs::path& executable, Options& options, int input, int output, int errors) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output, 1);
  ::posix_spawn_file_actions_adddup2(&actions, errors, 2);
  int firstFree = 3;
  for (auto [ours, theirs] : options.descriptors) {
    ::posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    firstFree = std::max(firstFree, theirs + 1);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, firstFree);

  std::vector<std::string> environment;
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  auto argv = pointersTo(options.arguments);
  auto envp = pointersTo(environment);
  const int error =
      ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(input_.get(), text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("write");
    written += static_cast<std::size_t>(count);
  }
}

void Child::closeInput() { input_.reset(); }

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto end = outputBuffer_.find('\n'); end != std::string::npos) {
      std::string line = outputBuffer_.substr(0, end);
      outputBuffer_.erase(0, end + 1);
      return line;
    }
    if (Clock::now() >= deadline || !readSome(output_.get(), outputBuffer_, deadline)) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Child::readLineStartingWith(const std::string& prefix,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             std::max(Clock::duration::zero(), deadline - Clock::now())))) {
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> Child::ask(const std::string& line, std::chrono::milliseconds limit) {
  writeLine(line);
  return readLine(limit);
}

std::string Child::readAll(platform::os::UniqueFd& fd, std::string& buffered,
                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && readSome(fd.get(), buffered, deadline)) {
  }
  return std::exchange(buffered, {});
}

std::string Child::allOutput(std::chrono::milliseconds limit) {
  return readAll(output_, outputBuffer_, limit);
}

std::string Child::allErrors(std::chrono::milliseconds limit) {
  return readAll(errors_, errorBuffer_, limit);
}

std::optional<int> Child::waitForExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  pollfd exited{pidfd_.get(), POLLIN, 0};
  const auto deadline = Clock::now() + limit;
  int count;
  do {
    count = ::poll(&exited, 1, remainingMilliseconds(deadline));
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return std::nullopt;
  int waitStatus = 0;
  while (::waitpid(pid_, &waitStatus, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  status_ = statusOf(waitStatus);
  return status_;
}

bool Child::running() { return !waitForExit(0ms); }

void Child::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

Finished runToEnd(const fs::path& executable, Child::Options options,
                  std::chrono::milliseconds limit) {
  Child child(executable, std::move(options));
  child.closeInput();
  Finished finished;
  finished.output = child.allOutput(limit);
  finished.errors = child.allErrors(limit);
  auto status = child.waitForExit(limit);
  if (!status) throw std::runtime_error(executable.string() + " did not end in time");
  finished.status = *status;
  return finished;
}

std::string codesign(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"orvo-codesign"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto finished = runToEnd(builtTool("orvo-codesign"), {argv, environmentWith({}), {}});
  if (finished.status != 0) {
    std::string command;
    for (const auto& argument : arguments) command += " " + argument;
    throw std::runtime_error("orvo-codesign" + command + " failed (" +
                             std::to_string(finished.status) + "): " + finished.errors);
  }
  return finished.output;
}

TestTeam::TestTeam(std::string teamID) : teamID_(std::move(teamID)) {
  const fs::path anchorFolder = platform::codesign::TrustAnchors::configuredFolder();
  fs::create_directories(anchorFolder);
  anchorInstalled_ = anchorFolder / ("test-" + Uuid::random().string() + ".anchor");
  codesign({"anchor-key", (keys_.path() / "anchor.key").string(), anchorInstalled_.string()});
  makeTeam(teamID_, keys_.path() / "team.key", keys_.path() / "team.cert");
}

TestTeam::~TestTeam() {
  std::error_code ignored;
  fs::remove(anchorInstalled_, ignored);
}

void TestTeam::makeTeam(const std::string& teamID, const fs::path& key,
                        const fs::path& certificate) const {
  codesign({"team-key", "--anchor-key", (keys_.path() / "anchor.key").string(), "--team", teamID,
            "--name", "Orvo test team " + teamID, key.string(), certificate.string()});
}

void TestTeam::signWith(const fs::path& key, const fs::path& certificate, const fs::path& source,
                        const fs::path& destination, const std::string& identifier) const {
  copyExecutable(source, destination);
  codesign({"sign", "--key", key.string(), "--certificate", certificate.string(), "--identifier",
            identifier, destination.string()});
}

void TestTeam::sign(const fs::path& source, const fs::path& destination,
                    const std::string& identifier) const {
  signWith(keys_.path() / "team.key", keys_.path() / "team.cert", source, destination, identifier);
}

void TestTeam::signAsOtherTeam(const fs::path& source, const fs::path& destination,
                               const std::string& identifier,
                               const std::string& otherTeamID) const {
  const fs::path key = keys_.path() / (otherTeamID + ".key");
  const fs::path certificate = keys_.path() / (otherTeamID + ".cert");
  if (!fs::exists(key)) makeTeam(otherTeamID, key, certificate);
  signWith(key, certificate, source, destination, identifier);
}

void signAdHoc(const fs::path& source, const fs::path& destination, const std::string& identifier) {
  copyExecutable(source, destination);
  codesign({"sign", "--ad-hoc", "--identifier", identifier, destination.string()});
}

}  // namespace orvo::testing
