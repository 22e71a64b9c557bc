#include "orvo/platform/os/socket_activation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvo::platform::os {
namespace {

// Runs `body` in a forked child and gives what it returned. Passed sockets
// are read once per process, so every case needs a process of its own; the
// test process has no other threads, so the child may do anything.
std::string inChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    // Out of the way of descriptors 3 and up, where the sockets go.
    const int report = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 64);
    ::close(pipeFds[1]);
    const std::string result = body();
    (void)!::write(report, result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string output;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

int listeningSocket(int type) {
  const int fd = ::fcntl(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0), F_DUPFD_CLOEXEC, 32);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;  // autobind: an abstract address of the kernel's choosing
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t));
  ::listen(fd, 4);
  return fd;
}

// Places `fds` at 3, 4, ... as systemd does, and describes them in the
// environment for this process.
void passAsSystemdWould(std::initializer_list<int> fds, const char* names, pid_t listenPid) {
  int target = SD_LISTEN_FDS_START;
  for (int fd : fds) {
    ::dup2(fd, target);
    ++target;
  }
  ::setenv("LISTEN_PID", std::to_string(listenPid).c_str(), 1);
  ::setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", names, 1);
}

std::string describe(const std::function<std::optional<UniqueFd>()>& take) {
  try {
    std::optional<UniqueFd> fd = take();
    if (!fd) return "none";
    int listening = 0;
    socklen_t size = sizeof listening;
    ::getsockopt(fd->get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    return "fd" + std::to_string(fd->get()) + (listening ? "+listening" : "");
  } catch (const std::system_error& error) {
    return error.code().value() == EPROTOTYPE ? "EPROTOTYPE" : "error";
  }
}

TEST(TakeActivatedSocket, HandsOutEachCheckedSocketOnceByName) {
  const std::string result = inChild([] {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    const int connected = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 32);
    passAsSystemdWould({listeningSocket(SOCK_SEQPACKET), listeningSocket(SOCK_STREAM), connected},
                       "alpha:beta:gamma", ::getpid());
    std::string out;
    out += describe([] { return takeActivatedSocket("alpha"); }) + " ";
    out += std::string(std::getenv("LISTEN_FDS") == nullptr ? "unset" : "set") + " ";
    out += describe([] { return takeActivatedSocket("alpha"); }) + " ";
    out += describe([] { return takeActivatedSocket("beta"); }) + " ";
    out += std::string(::fcntl(4, F_GETFD) < 0 ? "closed" : "open") + " ";
    out += describe([] { return takeActivatedSocket("gamma"); }) + " ";
    out += describe([] { return takeActivatedSocket("delta"); });
    return out;
  });
  EXPECT_EQ(result, "fd3+listening unset none EPROTOTYPE closed EPROTOTYPE none");
}

TEST(TakeActivatedSocket, SocketsMeantForAnotherProcessAreNotTaken) {
  const std::string result = inChild([] {
    passAsSystemdWould({listeningSocket(SOCK_SEQPACKET)}, "alpha", ::getppid());
    return describe([] { return takeActivatedSocket("alpha"); });
  });
  EXPECT_EQ(result, "none");
}

TEST(TakeActivatedSocket, NothingPassedGivesNothing) {
  const std::string result = inChild([] {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return describe([] { return takeActivatedSocket("alpha"); });
  });
  EXPECT_EQ(result, "none");
}

}  // namespace
}  // namespace orvo::platform::os
