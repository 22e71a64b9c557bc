#include "orvo/platform/exec/internal/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::exec::internal {
namespace {

using os::UniqueFd;
using os::internal::throwErrno;
using os::internal::throwSystemError;

// execvp's search path when the environment has no PATH (confstr _CS_PATH).
constexpr std::string_view defaultSearchPath = "/usr/bin:/bin";

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string findProgram(const std::string& name, std::string_view searchPath) {
  if (name.find('/') != std::string::npos) return name;
  while (true) {
    const std::size_t colon = searchPath.find(':');
    std::string_view directory = searchPath.substr(0, colon);
    // An empty entry means the working directory, as it does for execvp.
    std::string candidate = directory.empty() ? "." : std::string(directory);
    candidate += "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  throwSystemError(ENOENT, "no program " + name + " in the command's PATH");
}

// What the child tells the parent through the report pipe: 8-byte records.
enum class Report : std::int32_t { commandPid = 1, failure = 2 };
struct ReportRecord {
  Report kind;
  std::int32_t value;
};

void report(int fd, Report kind, std::int32_t value) noexcept {
  const ReportRecord record{kind, value};
  // One write of 8 bytes to a pipe is atomic; a failure leaves the parent
  // with the end of the pipe, which it takes for a child that vanished.
  [[maybe_unused]] const ssize_t written = ::write(fd, &record, sizeof record);
}

[[noreturn]] void fail(int reportFd) noexcept {
  report(reportFd, Report::failure, errno);
  ::_exit(127);
}

// Makes `input`, `output` and `error` the standard streams, whichever
// numbers they have now (one of them may be 0, 1 or 2 already).
void placeStreams(int reportFd, int input, int output, int error) noexcept {
  const std::array<int, 3> sources{input, output, error};
  std::array<int, 3> copies{};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    copies[i] = ::fcntl(sources[i], F_DUPFD, 3);
    if (copies[i] < 0) fail(reportFd);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(copies[static_cast<std::size_t>(fd)], fd) < 0) fail(reportFd);
  }
}

// The rest of the child's way to the program: nothing of this process but
// the standard streams, the working directory, the real ids (a hardened
// program's set-group-ID group must not reach the command), the default
// handling of every signal, none blocked.
[[noreturn]] void becomeCommand(const LaunchPlan& plan, int reportFd) noexcept {
  // Marks the rest close-on-exec rather than closing it, so that the report
  // pipe stays open until the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(reportFd);
  if (!plan.folder.empty() && ::chdir(plan.folder.c_str()) != 0) fail(reportFd);
  if (::setegid(::getgid()) != 0 || ::seteuid(::getuid()) != 0) fail(reportFd);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaultAction, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  fail(reportFd);
}

// Ends this process the way the command ended: by the same signal (without
// a core file of the keeper's own), or with the same status.
[[noreturn]] void endAs(int status) noexcept {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
  }
  ::_exit(WEXITSTATUS(status));
}

// The keeper: leads the session, waits for the command and shows the
// parent what happens to it. It keeps every signal blocked (the pty's SIGHUP
// included), so that only the command's end ends it.
[[noreturn]] void keep(const LaunchPlan& plan, int terminal, int reportFd) noexcept {
  if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) fail(reportFd);
  const pid_t command = ::fork();
  if (command < 0) fail(reportFd);
  if (command == 0) {
    // The group is made on both sides of the fork, so that it exists before
    // either goes on. SIGTTOU is blocked, so a background group may take
    // the terminal's foreground.
    ::setpgid(0, 0);
    if (::tcsetpgrp(terminal, ::getpid()) != 0) fail(reportFd);
    report(reportFd, Report::commandPid, ::getpid());
    placeStreams(reportFd, terminal, terminal, terminal);
    becomeCommand(plan, reportFd);
  }
  ::setpgid(command, command);
  ::syscall(SYS_close_range, 0U, ~0U, 0U);
  for (;;) {
    int status = 0;
    if (::waitpid(command, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      ::_exit(127);
    }
    if (WIFSTOPPED(status)) {
      ::kill(::getpid(), SIGSTOP);
      ::kill(-command, SIGCONT);
      continue;
    }
    endAs(status);
  }
}

// Blocks every signal for the fork, so that no handler of this process runs
// in the child before the child resets them, and unblocks them after.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

// Reads the child's records to the end of the pipe, that is until the
// command's program has been executed or the child has gone. Returns the
// command's pid when the child sent one.
pid_t awaitExec(pid_t child, UniqueFd reportRead) {
  pid_t commandPid = -1;
  for (;;) {
    ReportRecord record{};
    const ssize_t got = ::read(reportRead.get(), &record, sizeof record);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwErrno("reading the child's report");
    if (got == 0) break;
    if (got != sizeof record) throwSystemError(EPROTO, "the child's report is cut short");
    if (record.kind == Report::commandPid) commandPid = record.value;
    if (record.kind == Report::failure) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      throwSystemError(record.value, "starting the command");
    }
  }
  return commandPid;
}

}  // namespace

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

LaunchPlan planLaunch(Command& command) {
  if (command.arguments.empty()) throwSystemError(EINVAL, "no program to run");
  LaunchPlan plan;
  for (std::string& word : command.arguments) {
    if (word.find('\0') != std::string::npos)
      throwSystemError(EINVAL, "an argument holds a NUL byte");
    plan.argv.push_back(word.data());
  }
  plan.argv.push_back(nullptr);
  plan.program = findProgram(command.arguments.front(),
                             command.environment.find("PATH").value_or(defaultSearchPath));
  plan.envp = command.environment.words();
  plan.folder = command.folder.string();
  return plan;
}

Launched launchInTerminal(const LaunchPlan& plan, int terminal) {
  Pipe pipe = makePipe();
  pid_t keeper = -1;
  {
    const SignalsBlocked blocked;
    keeper = ::fork();
    if (keeper == 0) keep(plan, terminal, pipe.write.get());
  }
  if (keeper < 0) throwErrno("fork");
  pipe.write.reset();
  const pid_t command = awaitExec(keeper, std::move(pipe.read));
  if (command <= 0) {
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    throwSystemError(ECHILD, "the command's keeper ended before the command started");
  }
  return {keeper, command};
}

Launched launchWithStreams(const LaunchPlan& plan, int input, int output, int error) {
  Pipe pipe = makePipe();
  pid_t child = -1;
  {
    const SignalsBlocked blocked;
    child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      placeStreams(pipe.write.get(), input, output, error);
      becomeCommand(plan, pipe.write.get());
    }
  }
  if (child < 0) throwErrno("fork");
  // On both sides of the fork, so that the group exists before either goes
  // on (the parent may signal it at once).
  ::setpgid(child, child);
  pipe.write.reset();
  awaitExec(child, std::move(pipe.read));
  return {child, child};
}

}  // namespace orvo::platform::exec::internal
