// Listening sockets that systemd passes to the process, looked up by name.
//
// A socket unit with `ListenSequentialPacket=` and `FileDescriptorName=`
// starts the service with the sockets already open, described by LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES. The first look-up reads them once for the
// whole process (sd_listen_fds_with_names) and removes the variables from the
// environment, so that programs this process starts do not believe the
// sockets are theirs. Each socket is handed out once, to the first caller
// that asks for its name.
//
// A program started in secure-execution mode (AT_SECURE, inheritance.hpp)
// ignores the variables, and removes them all the same: whoever started it
// set them, and a socket it passed may have a copy in the starter's hands,
// which could accept the connections meant for this program. Activation
// belongs to programs that trust their starter.
#pragma once

#include <optional>
#include <string_view>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {

// The listening socket that systemd passed under `name`, or nothing when it
// passed none of that name (or none at all, or it was taken before, or this
// program started in secure-execution mode). Throws
// std::system_error with EPROTOTYPE when the socket of that name is not a
// listening AF_UNIX SOCK_SEQPACKET socket (the socket is closed), and with the
// errno of sd_listen_fds_with_names when the variables are malformed.
std::optional<UniqueFd> takeActivatedSocket(std::string_view name);

}  // namespace orvo::platform::os
