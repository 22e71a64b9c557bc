// How the platform layer reports a failed system call: a std::system_error
// carrying the errno in the generic category, and a short text saying what
// was being done.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace orvo::platform::os::internal {

[[noreturn]] inline void throwSystemError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The same, for the errno that the failed call has just left.
[[noreturn]] inline void throwErrno(const std::string& what) { throwSystemError(errno, what); }

}  // namespace orvo::platform::os::internal
