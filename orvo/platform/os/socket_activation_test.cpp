#include "orvo/platform/os/socket_activation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// --- what a start may describe, read beside libsystemd ----------------------

// One start of a process: `open` listening sockets at 3, 4, ... (not
// close-on-exec, as a starter leaves them; the descriptors after them
// closed), and the three variables, unset when nothing. In `pid`, "$self"
// stands for the process's own pid and "$parent" for its parent's.
struct Start {
  const char* label;
  int open;
  std::optional<std::string> pid;
  std::optional<std::string> count;
  std::optional<std::string> names;
  // What the process then finds: each socket it is handed, as name@fd for
  // the names "a", "b", "" and "unknown" in turn (or the errno and the
  // variable its message names); whether the variables are still set; and
  // whether each of the `open` descriptors is close-on-exec (1), not (0) or
  // closed (-).
  std::string found;
  // Whether sd_listen_fds_with_names reads the start the same (the variable
  // an error names aside). Where it does not, it is more lenient than a
  // service manager writes the values: it takes a sign, a space or a base
  // prefix in a number, and a backslash before a colon in the names.
  bool likeLibsystemd = true;
};

const char* const kProbedNames[] = {"a", "b", "", "unknown"};

std::string errnoName(int error) {
  switch (error) {
    case EINVAL: return "EINVAL";
    case ERANGE: return "ERANGE";
    case EBADF: return "EBADF";
    case EPROTOTYPE: return "EPROTOTYPE";
    default: return "errno " + std::to_string(error);
  }
}

std::string withPids(std::string text) {
  for (const auto& [token, pid] : {std::pair{std::string("$self"), ::getpid()},
                                   std::pair{std::string("$parent"), ::getppid()}}) {
    if (auto at = text.find(token); at != std::string::npos) {
      text.replace(at, token.size(), std::to_string(pid));
    }
  }
  return text;
}

void setUp(const Start& start) {
  for (int fd = 3; fd < 64; ++fd) ::close(fd);
  for (int i = 0; i < start.open; ++i) {
    const int fd = listeningSocket(SOCK_SEQPACKET);
    ::dup2(fd, 3 + i);
    ::close(fd);
  }
  const std::pair<const char*, const std::optional<std::string>*> variables[] = {
      {"LISTEN_PID", &start.pid}, {"LISTEN_FDS", &start.count}, {"LISTEN_FDNAMES", &start.names}};
  for (const auto& [variable, value] : variables) {
    if (*value) {
      ::setenv(variable, withPids(**value).c_str(), 1);
    } else {
      ::unsetenv(variable);
    }
  }
}

// The rest of `found` after the sockets: the variables and the descriptors.
std::string afterwards(const Start& start) {
  const bool set = std::getenv("LISTEN_PID") != nullptr || std::getenv("LISTEN_FDS") != nullptr ||
                   std::getenv("LISTEN_FDNAMES") != nullptr;
  std::string flags;
  for (int fd = 3; fd < 3 + start.open; ++fd) {
    const int got = ::fcntl(fd, F_GETFD);
    flags += got < 0 ? '-' : (got & FD_CLOEXEC) != 0 ? '1' : '0';
  }
  return std::string(set ? " env:set" : " env:unset") + " cloexec:" + flags;
}

std::string foundByUs(const Start& start) {
  return inChild([&start] {
    setUp(start);
    std::string found;
    std::vector<UniqueFd> taken;  // open until the flags are read
    try {
      for (const char* name : kProbedNames) {
        while (std::optional<UniqueFd> fd = takeActivatedSocket(name)) {
          found += (found.empty() ? "" : " ") + std::string(name) + "@" + std::to_string(fd->get());
          taken.push_back(std::move(*fd));
        }
      }
      if (found.empty()) found = "none";
    } catch (const std::system_error& error) {
      const std::string what = error.what();
      const std::string culprit = what.starts_with("LISTEN_FDNAMES") ? "LISTEN_FDNAMES"
                                  : what.starts_with("LISTEN_FDS")   ? "LISTEN_FDS"
                                  : what.starts_with("LISTEN_PID")   ? "LISTEN_PID"
                                                                     : "?";
      found = errnoName(error.code().value()) + "(" + culprit + ")";
    }
    return found + afterwards(start);
  });
}

std::string foundByLibsystemd(const Start& start) {
  return inChild([&start] {
    setUp(start);
    char** names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    std::string found;
    if (count < 0) found = errnoName(-count);
    for (const char* name : kProbedNames) {
      for (int i = 0; i < count; ++i) {
        if (std::string(names[i]) != name) continue;
        found += (found.empty() ? "" : " ") + std::string(name) + "@" + std::to_string(3 + i);
      }
    }
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(static_cast<void*>(names));
    return (found.empty() ? "none" : found) + afterwards(start);
  });
}

std::string withoutCulprit(std::string found) {
  if (auto open = found.find('('); open != std::string::npos) {
    found.erase(open, found.find(')') - open + 1);
  }
  return found;
}

TEST(TakeActivatedSocket, ReadsEachStartAsDescribedAndRefusesMalformedOnes) {
  const Start starts[] = {
      {"one named socket", 1, "$self", "1", "a", "a@3 env:unset cloexec:1"},
      {"unnamed sockets", 2, "$self", "2", {}, "unknown@3 unknown@4 env:unset cloexec:11"},
      {"repeated and empty names, first passed first", 3, "$self", "3", "a::a",
       "a@3 a@5 @4 env:unset cloexec:111"},
      {"a trailing colon names an empty one", 2, "$self", "2", "b:", "b@3 @4 env:unset cloexec:11"},
      {"an empty list is one empty name", 1, "$self", "1", "", "@3 env:unset cloexec:1"},
      {"leading zeros", 1, "$self", "01", "a", "a@3 env:unset cloexec:1"},
      {"meant for another process", 1, "$parent", "1", "a", "none env:unset cloexec:0"},
      {"no LISTEN_PID", 1, {}, "1", "a", "none env:unset cloexec:0"},
      {"no LISTEN_FDS", 1, "$self", {}, "a", "none env:unset cloexec:0"},
      {"LISTEN_PID not a number", 1, "abc", "1", "a", "EINVAL(LISTEN_PID) env:unset cloexec:0"},
      {"LISTEN_PID empty", 1, "", "1", "a", "EINVAL(LISTEN_PID) env:unset cloexec:0"},
      {"LISTEN_PID zero", 1, "0", "1", "a", "ERANGE(LISTEN_PID) env:unset cloexec:0"},
      {"LISTEN_PID beyond any process", 1, "99999999999999", "1", "a",
       "ERANGE(LISTEN_PID) env:unset cloexec:0"},
      {"LISTEN_PID beyond 64 bits", 1, "99999999999999999999999", "1", "a",
       "ERANGE(LISTEN_PID) env:unset cloexec:0"},
      {"LISTEN_PID with a sign", 1, "+$self", "1", "a", "EINVAL(LISTEN_PID) env:unset cloexec:0",
       false},
      {"LISTEN_FDS zero", 0, "$self", "0", {}, "EINVAL(LISTEN_FDS) env:unset cloexec:"},
      {"LISTEN_FDS negative", 0, "$self", "-1", {}, "EINVAL(LISTEN_FDS) env:unset cloexec:"},
      {"LISTEN_FDS not a number", 1, "$self", "1x", "a", "EINVAL(LISTEN_FDS) env:unset cloexec:0"},
      {"LISTEN_FDS empty", 1, "$self", "", "a", "EINVAL(LISTEN_FDS) env:unset cloexec:0"},
      {"LISTEN_FDS with a space after", 1, "$self", "1 ", "a",
       "EINVAL(LISTEN_FDS) env:unset cloexec:0"},
      {"LISTEN_FDS with a space before", 1, "$self", " 1", "a",
       "EINVAL(LISTEN_FDS) env:unset cloexec:0", false},
      {"LISTEN_FDS in hexadecimal", 1, "$self", "0x1", "a",
       "EINVAL(LISTEN_FDS) env:unset cloexec:0", false},
      {"LISTEN_FDS beyond an int", 1, "$self", "99999999999", "a",
       "ERANGE(LISTEN_FDS) env:unset cloexec:0"},
      {"LISTEN_FDS beyond 64 bits", 1, "$self", "184467440737095516160", "a",
       "ERANGE(LISTEN_FDS) env:unset cloexec:0"},
      {"LISTEN_FDS beyond any descriptor number", 1, "$self", "2147483645", "a",
       "EINVAL(LISTEN_FDS) env:unset cloexec:0"},
      {"LISTEN_FDS counts a closed descriptor", 2, "$self", "3", "a:b:c",
       "EBADF(LISTEN_FDS) env:unset cloexec:11"},
      {"fewer names than sockets", 2, "$self", "2", "a", "EINVAL(LISTEN_FDNAMES) env:unset cloexec:11"},
      {"more names than sockets", 2, "$self", "2", "a:b:c",
       "EINVAL(LISTEN_FDNAMES) env:unset cloexec:11"},
      {"a backslash does not escape a colon", 1, "$self", "1", "a\\:b",
       "EINVAL(LISTEN_FDNAMES) env:unset cloexec:1", false},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.label);
    const std::string found = foundByUs(start);
    EXPECT_EQ(found, start.found);
    if (start.likeLibsystemd) {
      EXPECT_EQ(withoutCulprit(found), foundByLibsystemd(start));
    } else {
      EXPECT_NE(withoutCulprit(found), foundByLibsystemd(start));
    }
  }
}

// A socket of the wrong kind under a name asked for: refused and closed,
// and the one of the right kind after it still handed out.
TEST(TakeActivatedSocket, RefusesAndClosesWhatIsNotAListeningSequencedUnixSocket) {
  struct Passed {
    const char* label;
    std::function<int()> make;
  };
  const Passed wrongKinds[] = {
      {"a pipe", [] { int fds[2]; ::pipe2(fds, O_CLOEXEC); return fds[0]; }},
      {"a file", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
      {"a sequenced socket that does not listen",
       [] { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }},
      {"a listening stream socket", [] { return listeningSocket(SOCK_STREAM); }},
      {"a datagram socket", [] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }},
      {"a listening TCP socket",
       [] {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ::listen(fd, 1);  // on a port of the kernel's choosing
         return fd;
       }},
  };
  for (const Passed& passed : wrongKinds) {
    SCOPED_TRACE(passed.label);
    const std::string result = inChild([&passed] {
      const int wrong = ::fcntl(passed.make(), F_DUPFD_CLOEXEC, 32);
      passAsSystemdWould({wrong, listeningSocket(SOCK_SEQPACKET)}, "a:a", ::getpid());
      std::string out = describe([] { return takeActivatedSocket("a"); });
      out += std::string(::fcntl(3, F_GETFD) < 0 ? " closed " : " open ");
      return out + describe([] { return takeActivatedSocket("a"); });
    });
    EXPECT_EQ(result, "EPROTOTYPE closed fd4+listening");
  }
}

// A listening sequenced socket of another family than AF_UNIX: vsock's,
// where the kernel has it.
TEST(TakeActivatedSocket, RefusesAListeningSequencedSocketOfAnotherFamily) {
  UniqueFd probe(::socket(AF_VSOCK, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!probe) GTEST_SKIP() << "no vsock sequenced sockets here";
  const std::string result = inChild([] {
    const int fd = ::fcntl(::socket(AF_VSOCK, SOCK_SEQPACKET | SOCK_CLOEXEC, 0), F_DUPFD_CLOEXEC, 32);
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_cid = VMADDR_CID_ANY;
    address.svm_port = VMADDR_PORT_ANY;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
      return std::string("cannot listen on vsock");
    }
    passAsSystemdWould({fd}, "a", ::getpid());
    return describe([] { return takeActivatedSocket("a"); });
  });
  EXPECT_EQ(result, "EPROTOTYPE");
}

// Every call after a malformed start says so again, and hands nothing out.
TEST(TakeActivatedSocket, AMalformedStartFailsEveryLookUp) {
  const std::string result = inChild([] {
    passAsSystemdWould({listeningSocket(SOCK_SEQPACKET), listeningSocket(SOCK_SEQPACKET)}, "a",
                       ::getpid());
    std::string out;
    for (const char* name : {"a", "a", "b"}) {
      try {
        takeActivatedSocket(name);
        out += "taken ";
      } catch (const std::system_error& error) {
        out += errnoName(error.code().value()) + ": " + error.what() + "\n";
      }
    }
    return out;
  });
  const std::string once =
      "EINVAL: LISTEN_FDNAMES names 1 descriptors, but LISTEN_FDS counts 2: Invalid argument\n";
  EXPECT_EQ(result, once + once + once);
}

}  // namespace
}  // namespace orvo::platform::os
