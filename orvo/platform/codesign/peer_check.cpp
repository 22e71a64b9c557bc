#include "orvo/platform/codesign/peer_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "orvo/platform/codesign/hardening.hpp"
#include "orvo/platform/os/unique_fd.hpp"

// Linux 6.5 added SO_PEERPIDFD; the C library's headers may predate it. The
// value is the same on every architecture that uses the generic socket
// options, x86 and arm64 among them.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace orvo::platform::codesign {
namespace {

// The pid of the same peer, as the socket recorded it.
std::optional<pid_t> peerPid(int connectedSocket) {
  const std::optional<ucred> credentials = peerCredentials(connectedSocket);
  // A pid of 0 names a peer in a pid namespace that this one cannot see.
  if (!credentials || credentials->pid <= 0) return std::nullopt;
  return credentials->pid;
}

os::UniqueFd openExecutable(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  os::UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  } while (!fd && errno == EINTR);
  return fd;
}

// Whether the executable of `pid` satisfies `requirement`, read through
// /proc/<pid>/exe. The file is hashed, when its verdict is not cached, on the
// verifier's check threads while this thread waits, so that the wait is
// bounded by Verifier::kCheckTimeout however slowly the file reads.
bool executableSatisfies(pid_t pid, const Requirement& requirement, Verifier& verifier) {
  os::UniqueFd executable = openExecutable(pid);
  if (!executable) return false;
  struct Outcome {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Verifier::Verdict> verdict;
  };
  auto outcome = std::make_shared<Outcome>();
  verifier.verifyDescriptorAsync(std::move(executable), [outcome](Verifier::Verdict verdict) {
    std::lock_guard lock(outcome->mutex);
    outcome->verdict = std::move(verdict);
    outcome->answered.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  outcome->answered.wait(lock, [&] { return outcome->verdict.has_value(); });
  const Verifier::Verdict& info = *outcome->verdict;
  return info && requirement.isSatisfiedBy(*info);
}

}  // namespace

uid_t ourUid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

std::optional<ucred> peerCredentials(int connectedSocket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connectedSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials;
}

os::UniqueFd peerPidfd(int connectedSocket) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(connectedSocket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 ||
      length != sizeof pidfd) {
    return os::UniqueFd();
  }
  return os::UniqueFd(pidfd);
}

// The system call is made directly: the C library may predate its wrapper.
os::UniqueFd openPidfd(pid_t pid) {
  return os::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// A pidfd polls readable once its process has exited. One poll costs about
// a fifth of what taking and comparing each message's own SCM_PIDFD would
// (bench/xpc_bench.cpp, ReceiveWithSenderCheck), which is why connections
// hold their peer to a process this way.
bool hasExited(int pidfd) {
  if (pidfd < 0) return true;
  pollfd entry{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

std::optional<pid_t> verifyProcess(int pidfd, pid_t pid, const Requirement& requirement,
                                   Verifier& verifier) {
  try {
    if (pidfd < 0 || pid <= 0) return std::nullopt;
    // A requirement that names a hardened role is met by the kernel's word,
    // the groups of the process; any other by its signed file.
    const HardenedRole* role = Hardening::current().roleFor(requirement);
    const bool satisfied = role != nullptr ? satisfiesByRole(pid, *role, requirement)
                                           : executableSatisfies(pid, requirement, verifier);
    if (!satisfied) return std::nullopt;
    // While the pidfd's process lives, its pid belongs to no one else. So if
    // it is alive now, it was alive when its /proc entries were opened above,
    // and what was checked is its own, not that of a process that reused the
    // pid after it exited.
    if (hasExited(pidfd)) return std::nullopt;
    return pid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<pid_t> verifyProcess(int pidfd, pid_t pid, const Requirement& requirement) {
  return verifyProcess(pidfd, pid, requirement, Verifier::shared());
}

std::optional<pid_t> verifyPeer(int connectedSocket, const Requirement& requirement,
                                Verifier& verifier) {
  // The socket holds one reference to its peer process; SO_PEERPIDFD and
  // SO_PEERCRED both read it, so the pidfd and the pid name the same
  // process. The pidfd is taken first: it pins that process, while the pid
  // is only a number that a later process may reuse.
  const os::UniqueFd pidfd = peerPidfd(connectedSocket);
  if (!pidfd) return std::nullopt;
  const auto pid = peerPid(connectedSocket);
  if (!pid) return std::nullopt;
  return verifyProcess(pidfd.get(), *pid, requirement, verifier);
}

void verifyProcessAsync(os::UniqueFd pidfd, pid_t pid, const Requirement& requirement,
                        Verifier& verifier, PeerCheckDone done) {
  // A hardened role is checked by the process's groups, which reads no file
  // and costs no more than a cached verdict: answered at once.
  if (pidfd.valid() && Hardening::current().roleFor(requirement) != nullptr) {
    return done(verifyProcess(pidfd.get(), pid, requirement, verifier));
  }
  os::UniqueFd executable = pidfd.valid() && pid > 0 ? openExecutable(pid) : os::UniqueFd();
  if (!executable) return done(std::nullopt);
  verifier.verifyDescriptorAsync(
      std::move(executable), [pidfd = std::make_shared<os::UniqueFd>(std::move(pidfd)), pid,
                              requirement, done = std::move(done)](Verifier::Verdict info) {
        // As in verifyPeer: alive after the check means that the executable
        // checked was this process's own.
        const bool passed = info && requirement.isSatisfiedBy(*info) && !hasExited(pidfd->get());
        done(passed ? std::optional<pid_t>(pid) : std::nullopt);
      });
}

void verifyPeerAsync(int connectedSocket, const Requirement& requirement, Verifier& verifier,
                     PeerCheckDone done) {
  // The pidfd first, as in verifyPeer.
  os::UniqueFd pidfd = peerPidfd(connectedSocket);
  if (!pidfd) return done(std::nullopt);
  const auto pid = peerPid(connectedSocket);
  if (!pid) return done(std::nullopt);
  verifyProcessAsync(std::move(pidfd), *pid, requirement, verifier, std::move(done));
}

std::optional<pid_t> verifyPeer(int connectedSocket, const Requirement& requirement) {
  return verifyPeer(connectedSocket, requirement, Verifier::shared());
}

std::optional<pid_t> verifyPeer(int connectedSocket, std::string_view requirementText) {
  const auto requirement = Requirement::parse(requirementText);
  if (!requirement) return std::nullopt;
  return verifyPeer(connectedSocket, *requirement);
}

}  // namespace orvo::platform::codesign
