/*
 * Runs a program in a fresh PID namespace, and makes pids come round by forking short-lived
 * children one after another. runInPrivatePidNamespace forks after unshare because the caller
 * stays in its old PID namespace and only its children enter the new one. That first child mounts
 * /proc, forks the program and reaps until it ends. The program's status then passes up through
 * both processes, encoded by statusOf.
 */
#include "orvo/testing/pid_namespace.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace orvo::testing {

namespace {

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // An end by SIGKILL, signal 9, gives 137.
  return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : 70;
}

pid_t forkAndLeave() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Reaped at once, so that its pid is free to be given out again.
  if (child > 0) waitForExit(child);
  return child;
}

// The namespace's first process.
[[noreturn]] void beFirstProcess(int pidMax, char** program, const std::function<bool()>& prepare) {
  // Made private first, so that the new /proc does not spread to the mount namespace this one was
  // copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    ::_exit(72);
  }
  // A kernel before Linux 6.14 keeps pid_max for the whole system, and
  // refuses it here; the loops of forks are bounded all the same.
  std::ofstream("/proc/sys/kernel/pid_max") << pidMax;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) ::_exit(70);
  if (child == 0) {
    if (!prepare()) ::_exit(72);
    ::execv(program[0], program);
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) ::_exit(70);
    if (ended == child) ::_exit(statusOf(status));
  }
}

}  // namespace

int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 70;
  }
  return statusOf(status);
}

int runInPrivatePidNamespace(int pidMax, char** program, const std::function<bool()>& prepare) {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 71;
  std::fflush(nullptr);
  const pid_t first = ::fork();
  if (first < 0) return 70;
  if (first == 0) beFirstProcess(pidMax, program, prepare);
  return waitForExit(first);
}

bool forkUntilThePidsWrap() {
  pid_t last = 0;
  for (int i = 0; i < kMostForks; ++i) {
    const pid_t child = forkAndLeave();
    if (child < 0) return false;
    // Pids rise until they start over, so a lower one, such as 310 after 390, shows the wrap.
    if (child < last) return true;
    last = child;
  }
  return false;
}

std::optional<int> forkAsPid(pid_t pid, const std::function<int()>& body) {
  // Emptied before the forks, since the chosen child flushes its own copy of the buffers and would
  // write pending text again.
  std::fflush(nullptr);
  for (int i = 0; i < kMostForks; ++i) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
      if (::getpid() != pid) ::_exit(0);
      const int status = body();
      std::fflush(nullptr);
      ::_exit(status);
    }
    const int status = waitForExit(child);
    if (child == pid) return status;
  }
  return std::nullopt;
}

}  // namespace orvo::testing
