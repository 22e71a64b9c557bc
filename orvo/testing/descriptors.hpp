// How many descriptors this process holds, for tests that check that an
// operation leaks none: count before, run it, and compare after.
#pragma once

#include <cstddef>

namespace orvo::testing {

// The number of descriptors open in this process, as /proc/self/fd lists
// them. The descriptor used to read that folder is counted too, so two counts
// compare equal exactly when nothing else was opened or closed in between.
// Throws std::system_error when /proc/self/fd cannot be read.
std::size_t openDescriptorCount();

}  // namespace orvo::testing
