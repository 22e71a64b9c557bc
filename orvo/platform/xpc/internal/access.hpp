// How the XPC layer's own units reach the private parts of its public types.
//
// The public classes of xpc.hpp keep their state behind private members so
// that callers cannot forge an endpoint or a reply; this one friend is the
// layer's way in. Nothing outside orvo/platform/xpc/ includes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::platform::xpc {

// The socket behind an endpoint, and the kernel's identity of it (the device
// and inode of the socket), which survives being passed between processes.
struct Endpoint::Socket {
  explicit Socket(os::UniqueFd socket) : fd(std::move(socket)) {}

  // Looked up when the endpoint is first compared: most endpoints are only
  // connected through or passed on, and never need it. Nothing when the
  // socket cannot be examined.
  std::optional<std::pair<dev_t, ino_t>> identity() const;

  const os::UniqueFd fd;

 private:
  // Threads that compare at once may each look it up; all find the same.
  // Atomics rather than std::call_once, which makes a system call each
  // time it completes.
  mutable std::atomic<bool> known_{false};
  mutable std::atomic<dev_t> device_{0};
  mutable std::atomic<ino_t> inode_{0};
};

namespace internal {

struct Access {
  // Adopts `socket` as an endpoint.
  static Endpoint makeEndpoint(os::UniqueFd socket);
  static int descriptor(const Endpoint& endpoint) { return endpoint.socket_->fd.get(); }

  static Reply makeReply(std::shared_ptr<ReplyState> state) { return Reply(std::move(state)); }

  static std::shared_ptr<Connection> makeConnection(std::shared_ptr<ConnectionCore> core);
  static std::shared_ptr<Listener> makeListener(std::shared_ptr<ListenerCore> core);
};

}  // namespace internal
}  // namespace orvo::platform::xpc
