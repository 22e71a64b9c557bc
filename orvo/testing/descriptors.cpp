/*
 * Counts descriptors by walking the folder in which the kernel lists them, one entry for each.
 */
#include "orvo/testing/descriptors.hpp"

#include <dirent.h>

#include <cerrno>
#include <system_error>

namespace orvo::testing {

std::size_t openDescriptorCount() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    throw std::system_error(errno, std::generic_category(), "opendir /proc/self/fd");
  }
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    // Leaves out `.` and `..`; descriptors are named by their numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count;
}

}  // namespace orvo::testing
