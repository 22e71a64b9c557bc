/*
 * Asks the kernel about the process's start and its descriptors, keeping no state.
 */
#include "orvo/platform/os/inheritance.hpp"

#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::os {

bool startedInSecureMode() { return ::getauxval(AT_SECURE) != 0; }

void closeInheritedDescriptors() {
  constexpr unsigned kFirstInherited = 3;  // after standard input, output and error
  // ~0U leaves the range without an upper end.
  if (::close_range(kFirstInherited, ~0U, 0) != 0) {
    internal::throwSystemError(errno, "close_range");
  }
}

}  // namespace orvo::platform::os
