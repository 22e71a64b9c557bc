// How the socket-activation variables read (socket_activation.hpp), apart
// from the descriptors they describe: the reading of LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES as text, for the unit that takes the sockets and for
// the fuzz target of that reading.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::platform::os::internal {

// The three variables as a process was started with them; nothing when unset.
struct ActivationVariables {
  std::optional<std::string> pid;    // LISTEN_PID
  std::optional<std::string> count;  // LISTEN_FDS
  std::optional<std::string> names;  // LISTEN_FDNAMES
};

// How many descriptors, from 3 on, the variables pass to the process
// `self`: 0 when LISTEN_PID names another process, or it or LISTEN_FDS is
// unset. Throws std::system_error naming the variable: EINVAL when a value
// is not decimal digits or LISTEN_FDS is 0 or beyond INT_MAX - 3, ERANGE
// when a number is larger than its variable can hold or LISTEN_PID is 0.
int passedDescriptorCount(const ActivationVariables& variables, pid_t self);

// The names of `count` passed descriptors: `list` (LISTEN_FDNAMES) split at
// every colon, or "unknown" for each when it is unset. Throws
// std::system_error with EINVAL when the list names more or fewer.
std::vector<std::string> passedDescriptorNames(int count, const std::optional<std::string>& list);

}  // namespace orvo::platform::os::internal
