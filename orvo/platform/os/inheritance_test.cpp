#include "orvo/platform/os/inheritance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace orvo::platform::os {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(StartedInSecureMode, IsFalseForAProgramItsOwnUserStarted) {
  EXPECT_FALSE(startedInSecureMode());
}

// In a child of its own, since it closes the test's descriptors too: every
// inherited kind (a pipe, a socket, a file, one far up), with and without
// close-on-exec, goes; the standard three stay.
TEST(CloseInheritedDescriptors, ClosesEverythingAboveStandardErrorAndNothingBelow) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int pipeFds[2];
    int pair[2];
    if (::pipe(pipeFds) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(2);
    const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const int high = ::fcntl(file, F_DUPFD, 1000);
    if (file < 0 || high < 0) ::_exit(3);
    closeInheritedDescriptors();
    for (int fd : {pipeFds[0], pipeFds[1], pair[0], pair[1], file, high}) {
      if (isOpen(fd)) ::_exit(10 + (fd % 100));
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (!isOpen(fd)) ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvo::platform::os
