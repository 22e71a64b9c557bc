#include "orvo/platform/os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::os {
namespace {

using internal::throwSystemError;

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The argument and environment arrays that posix_spawn takes. A NUL byte would
// silently cut a word short in the child, so such words are refused.
class SpawnWords {
 public:
  void add(std::string word) {
    if (holdsNul(word)) throwSystemError(EINVAL, "a word for the child holds a NUL byte");
    words_.push_back(std::move(word));
  }

  // Valid while this object lives and is not changed.
  std::vector<char*> pointers() {
    std::vector<char*> result;
    result.reserve(words_.size() + 1);
    for (std::string& word : words_) result.push_back(word.data());
    result.push_back(nullptr);
    return result;
  }

 private:
  std::vector<std::string> words_;
};

class FileActions {
 public:
  FileActions() {
    if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
      throwSystemError(error, "posix_spawn_file_actions_init");
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  void openNullDevice(int fd, int flags) {
    if (const int error = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
        error != 0) {
      throwSystemError(error, "posix_spawn_file_actions_addopen");
    }
  }
  // Closes every descriptor from `lowest` up in the child, so that one this
  // process opened without O_CLOEXEC (a library's, say) is not handed on.
  void closeFrom(int lowest) {
    if (const int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
        error != 0) {
      throwSystemError(error, "posix_spawn_file_actions_addclosefrom_np");
    }
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Signals the child starts with: none blocked, every one at its default, so
// that a signal this process ignores or blocks (SIGPIPE, say) does not carry
// over into someone else's program.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
      throwSystemError(error, "posix_spawnattr_init");
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    check(::posix_spawnattr_setsigmask(&attributes_, &none));
    check(::posix_spawnattr_setsigdefault(&attributes_, &all));
    // POSIX_SPAWN_RESETIDS: the child's effective ids become the real ones
    // before the exec, so that a hardened program's set-group-ID group
    // (codesign/hardening.hpp) never reaches the code it starts; the exec
    // then sets the saved ids to them as well.
    check(::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_RESETIDS));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  static void check(int error) {
    if (error != 0) throwSystemError(error, "posix_spawnattr");
  }
  posix_spawnattr_t attributes_{};
};

pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment) {
  SpawnWords argv;
  argv.add(executable.string());
  for (const std::string& argument : arguments) argv.add(argument);
  SpawnWords envp;
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos)
      throwSystemError(EINVAL, "a variable name is not valid");
    envp.add(name + "=" + value);
  }
  FileActions actions;
  actions.openNullDevice(STDIN_FILENO, O_RDONLY);
  actions.openNullDevice(STDOUT_FILENO, O_WRONLY);
  actions.openNullDevice(STDERR_FILENO, O_WRONLY);
  actions.closeFrom(STDERR_FILENO + 1);
  const SpawnAttributes attributes;

  std::vector<char*> argvPointers = argv.pointers();
  std::vector<char*> envpPointers = envp.pointers();
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(),
                                  argvPointers.data(), envpPointers.data());
  if (error != 0) throwSystemError(error, "posix_spawn");
  return pid;
}

// How the child ended, by the status waitpid gave for it. Without WUNTRACED
// or WCONTINUED, waitpid reports only a child that exited or was killed.
Termination terminationOf(int status) {
  if (WIFSIGNALED(status)) return Termination::signalled(WTERMSIG(status));
  return Termination::exited(WEXITSTATUS(status));
}

// How the child ended once it has (it is then reaped), or nothing while it
// runs.
std::optional<Termination> poll(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) return terminationOf(status);
    if (result == 0) return std::nullopt;
    if (errno != EINTR) throwSystemError(errno, "waitpid");
  }
}

// Waits for the child on a thread of its own, so that it does not stay a
// zombie. If no thread can be made, the child stays unreaped until this
// process ends; that costs a process-table entry, not correctness.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

std::optional<Termination> runWithTimeLimit(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::string>& environment,
                                            std::chrono::steady_clock::duration limit,
                                            std::chrono::steady_clock::duration pollInterval) {
  const pid_t pid = spawn(executable, arguments, environment);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const std::optional<Termination> ended = poll(pid)) return ended;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pollInterval);
  }
  ::kill(pid, SIGTERM);
  reapInBackground(pid);
  return std::nullopt;
}

// The kernel keeps this much of a program's name, less its terminating NUL.
constexpr std::size_t kCommandNameBytes = 15;

bool isProgramRunning(std::span<const std::string_view> names) {
  const uid_t user = ::getuid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0 || status.st_uid != user) continue;
    std::ifstream file(entry.path() / "comm");
    std::string name;
    if (!std::getline(file, name)) continue;
    const bool named = std::any_of(names.begin(), names.end(), [&](std::string_view wanted) {
      return name == wanted.substr(0, kCommandNameBytes);
    });
    if (named) return true;
  }
  return false;
}

}  // namespace orvo::platform::os
