// Listening sockets that systemd passes to the process, looked up by name.
//
// A socket unit with `ListenSequentialPacket=` and `FileDescriptorName=`
// starts the service with the sockets already open, from descriptor 3 on,
// described by three variables: LISTEN_PID, the process they are meant for;
// LISTEN_FDS, how many there are; and LISTEN_FDNAMES, their names separated
// by colons, in the same order. The first look-up reads the variables once
// for the whole process, marks the descriptors close-on-exec, and removes
// the variables from the environment (whatever they held), so that programs
// this process starts do not believe the sockets are theirs. Each socket is
// handed out once, to the first caller that asks for its name; of several
// with the same name, the first passed goes first.
//
// The values are read as systemd writes them: the numbers in plain decimal
// digits (no sign, no space, no prefix), the names as they stand between the
// colons (no escapes; an empty name is a name). Without LISTEN_FDNAMES every
// socket is named "unknown", as systemd names an unnamed one.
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
// passed none of that name (or none at all, or only to another process
// under LISTEN_PID, or it was taken before, or this program started in
// secure-execution mode). Throws std::system_error with EPROTOTYPE when the
// socket of that name is not a listening AF_UNIX SOCK_SEQPACKET socket (the
// socket is closed). When the variables are malformed, every call throws
// std::system_error saying which is wrong, with EINVAL (a value that is not
// a decimal number, LISTEN_FDS 0, or more or fewer names than sockets),
// ERANGE (a number too large, or LISTEN_PID 0) or EBADF (LISTEN_FDS counts a
// descriptor that is not open); no socket is handed out then.
std::optional<UniqueFd> takeActivatedSocket(std::string_view name);

}  // namespace orvo::platform::os
