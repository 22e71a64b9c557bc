/*
 * Forks a child, follows its progress bytes through a pipe, then kills it and counts what it sent.
 * The count is split in two: awaitProgress takes the first `steps` bytes, and drainProgress takes
 * the rest once the child is dead. A pipe keeps unread bytes after its writer has gone, so steps
 * finished during the delay still count.
 */
#include "orvo/testing/child_progress.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace orvo::testing {
namespace {

// Waits until `count` bytes have come through `progress`; false when it
// ends, or fails, before.
bool awaitProgress(int progress, int count) {
  for (int done = 0; done < count;) {
    char byte = 0;
    // One byte a read, so that none past `count` is taken here and missed by drainProgress.
    const ssize_t got = ::read(progress, &byte, 1);
    if (got == 1) {
      ++done;
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The number of bytes that come through `progress` until it ends.
long drainProgress(int progress) {
  long count = 0;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(progress, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return count;
    count += got;
  }
}

}  // namespace

KilledChild killDuringWork(const std::function<void(int progress)>& work, int steps,
                           std::chrono::microseconds delay) {
  int progress[2];
  if (::pipe(progress) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::system_category(), "fork");
  if (child == 0) {
    ::close(progress[0]);
    try {
      work(progress[1]);
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(progress[1]);
  KilledChild result;
  result.progressed = awaitProgress(progress[0], steps);
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  // With `steps` 3 and five bytes sent, this is 3 + 2 = 5. The drain can meet the pipe's end
  // because the parent closed its own write end above.
  result.reported = (result.progressed ? steps : 0) + drainProgress(progress[0]);
  ::close(progress[0]);
  result.killed = WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL;
  return result;
}

}  // namespace orvo::testing
