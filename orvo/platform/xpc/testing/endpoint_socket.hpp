// The socket behind an endpoint, for the tests and attack programs that play
// a peer by hand and send on it what no client of the layer would.
#pragma once

#include "orvo/platform/xpc/internal/access.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo::platform::xpc::testing {

// The endpoint's socket, owned by the endpoint.
inline int endpointSocket(const Endpoint& endpoint) {
  return internal::Access::descriptor(endpoint);
}

}  // namespace orvo::platform::xpc::testing
