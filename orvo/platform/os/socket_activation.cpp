#include "orvo/platform/os/socket_activation.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "orvo/platform/os/inheritance.hpp"

namespace orvo::platform::os {

namespace {

// The sockets passed to this process, by name, as read on first use.
struct PassedSockets {
  std::mutex mutex;
  bool read = false;
  int error = 0;  // the errno of a failed read, rethrown to every caller
  std::multimap<std::string, UniqueFd> byName;
};

PassedSockets& passedSockets() {
  static PassedSockets sockets;
  return sockets;
}

// Reads LISTEN_* once. Every passed descriptor is owned at once, also those
// that no caller will ask for, so that none leaks into a started program
// (sd_listen_fds also marks them close-on-exec).
void readOnce(PassedSockets& sockets) {
  if (sockets.read) return;
  sockets.read = true;
  if (startedInSecureMode()) {
    for (const char* variable : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      ::unsetenv(variable);
    }
    return;
  }
  char** names = nullptr;
  const int count = sd_listen_fds_with_names(1, &names);
  if (count < 0) {
    sockets.error = -count;
    return;
  }
  for (int i = 0; i < count; ++i) {
    UniqueFd fd(SD_LISTEN_FDS_START + i);
    std::string name = names != nullptr && names[i] != nullptr ? names[i] : "";
    sockets.byName.emplace(std::move(name), std::move(fd));
  }
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(static_cast<void*>(names));
  }
}

}  // namespace

std::optional<UniqueFd> takeActivatedSocket(std::string_view name) {
  PassedSockets& sockets = passedSockets();
  std::lock_guard lock(sockets.mutex);
  readOnce(sockets);
  if (sockets.error != 0) {
    throw std::system_error(sockets.error, std::generic_category(), "sd_listen_fds_with_names");
  }
  auto found = sockets.byName.find(std::string(name));
  if (found == sockets.byName.end()) return std::nullopt;
  UniqueFd fd = std::move(found->second);
  sockets.byName.erase(found);
  if (sd_is_socket(fd.get(), AF_UNIX, SOCK_SEQPACKET, 1) <= 0) {
    throw std::system_error(EPROTOTYPE, std::generic_category(),
                            "passed socket is not a listening AF_UNIX SOCK_SEQPACKET socket");
  }
  return fd;
}

}  // namespace orvo::platform::os
