#include "orvo/platform/os/socket_activation.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "orvo/platform/os/inheritance.hpp"
#include "orvo/platform/os/internal/activation_variables.hpp"
#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::os {

namespace {

using internal::ActivationVariables;
using internal::passedDescriptorCount;
using internal::passedDescriptorNames;
using internal::throwErrno;
using internal::throwSystemError;

// Where the passed descriptors begin (SD_LISTEN_FDS_START).
constexpr int kFirstPassed = 3;
// The name of a socket passed without LISTEN_FDNAMES.
constexpr const char* kUnnamed = "unknown";

// The sockets passed to this process, by name, as read on first use.
struct PassedSockets {
  std::mutex mutex;
  bool read = false;
  std::optional<std::system_error> failure;  // rethrown to every caller
  std::multimap<std::string, UniqueFd> byName;
};

PassedSockets& passedSockets() {
  static PassedSockets sockets;
  return sockets;
}

std::optional<std::string> copyOf(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Reads the variables and removes them from the environment.
ActivationVariables takeVariables() {
  ActivationVariables variables{copyOf("LISTEN_PID"), copyOf("LISTEN_FDS"),
                                copyOf("LISTEN_FDNAMES")};
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  return variables;
}

// The value of `variable` as a decimal number, digits only. Shown in an
// error only when short: the value is the starter's, of any length.
unsigned long long decimal(const char* variable, const std::string& text) {
  unsigned long long value = 0;
  const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string shown = text.size() <= 24 ? " (\"" + text + "\")" : "";
  if (text.empty() || end != text.data() + text.size() ||
      (result != std::errc() && result != std::errc::result_out_of_range)) {
    throwSystemError(EINVAL, std::string(variable) + " is not a decimal number" + shown);
  }
  if (result == std::errc::result_out_of_range) {
    throwSystemError(ERANGE, std::string(variable) + " is too large" + shown);
  }
  return value;
}

// Whether LISTEN_PID names the process `self`.
bool meantFor(pid_t self, const std::string& text) {
  const unsigned long long pid = decimal("LISTEN_PID", text);
  if (pid == 0 || pid > static_cast<unsigned long long>(INT_MAX)) {
    throwSystemError(ERANGE, "LISTEN_PID is not a process id (\"" + std::to_string(pid) + "\")");
  }
  return static_cast<pid_t>(pid) == self;
}

// Marks the `count` passed descriptors close-on-exec, checking that each is
// open (EBADF when one is not).
void keepFromStartedPrograms(int count) {
  for (int fd = kFirstPassed; fd < kFirstPassed + count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
      throwErrno("LISTEN_FDS counts " + std::to_string(count) + " descriptors, but descriptor " +
                 std::to_string(fd) + " is not open");
    }
  }
}

// Reads LISTEN_* once. Every passed descriptor is owned at once, also those
// that no caller will ask for, so that none stays open unseen. They are
// marked close-on-exec before their names are read, so that a malformed
// list leaves none for a started program either.
void readOnce(PassedSockets& sockets) {
  if (sockets.read) return;
  sockets.read = true;
  const ActivationVariables variables = takeVariables();
  if (startedInSecureMode()) return;
  try {
    const int count = passedDescriptorCount(variables, ::getpid());
    if (count == 0) return;
    keepFromStartedPrograms(count);
    std::vector<std::string> names = passedDescriptorNames(count, variables.names);
    for (int i = 0; i < count; ++i) {
      sockets.byName.emplace(std::move(names[static_cast<std::size_t>(i)]),
                             UniqueFd(kFirstPassed + i));
    }
  } catch (const std::system_error& error) {
    sockets.failure = error;
  }
}

int intOption(int fd, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0 || size != sizeof value) return -1;
  return value;
}

bool isListeningSequencedUnixSocket(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
         intOption(fd, SO_DOMAIN) == AF_UNIX && intOption(fd, SO_TYPE) == SOCK_SEQPACKET &&
         intOption(fd, SO_ACCEPTCONN) == 1;
}

}  // namespace

namespace internal {

int passedDescriptorCount(const ActivationVariables& variables, pid_t self) {
  if (!variables.pid || !meantFor(self, *variables.pid) || !variables.count) return 0;
  const unsigned long long count = decimal("LISTEN_FDS", *variables.count);
  if (count > static_cast<unsigned long long>(INT_MAX)) {
    throwSystemError(ERANGE, "LISTEN_FDS is too large (\"" + std::to_string(count) + "\")");
  }
  if (count == 0 || count > static_cast<unsigned long long>(INT_MAX - kFirstPassed)) {
    throwSystemError(EINVAL, "LISTEN_FDS counts no descriptors a process can have (\"" +
                                 std::to_string(count) + "\")");
  }
  return static_cast<int>(count);
}

std::vector<std::string> passedDescriptorNames(int count, const std::optional<std::string>& list) {
  if (!list) return std::vector<std::string>(static_cast<std::size_t>(count), kUnnamed);
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t colon; (colon = list->find(':', start)) != std::string::npos; start = colon + 1) {
    names.push_back(list->substr(start, colon - start));
  }
  names.push_back(list->substr(start));
  if (names.size() != static_cast<std::size_t>(count)) {
    throwSystemError(EINVAL, "LISTEN_FDNAMES names " + std::to_string(names.size()) +
                                 " descriptors, but LISTEN_FDS counts " + std::to_string(count));
  }
  return names;
}

}  // namespace internal

std::optional<UniqueFd> takeActivatedSocket(std::string_view name) {
  PassedSockets& sockets = passedSockets();
  std::lock_guard lock(sockets.mutex);
  readOnce(sockets);
  if (sockets.failure) throw *sockets.failure;
  auto found = sockets.byName.lower_bound(std::string(name));
  if (found == sockets.byName.end() || found->first != name) return std::nullopt;
  UniqueFd fd = std::move(found->second);
  sockets.byName.erase(found);
  if (!isListeningSequencedUnixSocket(fd.get())) {
    throwSystemError(EPROTOTYPE, "passed socket is not a listening AF_UNIX SOCK_SEQPACKET socket");
  }
  return fd;
}

}  // namespace orvo::platform::os
