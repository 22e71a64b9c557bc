// How the XPC layer's own units reach the private parts of its public types.
//
// The public classes of xpc.hpp keep their state behind private members so
// that callers cannot forge an endpoint or a reply; this one friend is the
// layer's way in. Nothing outside orvo/platform/xpc/ includes it.
#pragma once

#include <sys/types.h>

#include <memory>

#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::platform::xpc {

// The socket behind an endpoint, with the kernel's identity of it (the inode
// of the socket), which survives being passed between processes.
struct Endpoint::Socket {
  os::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

namespace internal {

struct Access {
  // Adopts `socket` as an endpoint. Throws std::system_error when it cannot
  // be examined.
  static Endpoint makeEndpoint(os::UniqueFd socket);
  static int descriptor(const Endpoint& endpoint) { return endpoint.socket_->fd.get(); }

  static Reply makeReply(std::shared_ptr<ReplyState> state) { return Reply(std::move(state)); }

  static std::shared_ptr<Connection> makeConnection(std::shared_ptr<ConnectionCore> core);
  static std::shared_ptr<Listener> makeListener(std::shared_ptr<ListenerCore> core);
};

}  // namespace internal
}  // namespace orvo::platform::xpc
