// Installing programs hardened: a program gets its role's group only once
// its signature meets the role's requirement, and it is the very file that
// was verified that gets it.
//
// A hardened program is owned by root and set-group-ID to its role's group
// (hardening.hpp), so the group stands for the verdict on the file's
// signature. The install therefore opens each program once, through folders
// that only root can change (os/root_only_path.hpp), checks that root owns
// it and that no one else may write it, verifies the signature by reading
// that descriptor, and changes owner and mode through the same descriptor.
// Nobody can swap a folder or a file between the verdict and the change:
// no path is looked up again after the file is opened.
//
// Every program is opened and verified before any is changed, so that a
// refusal of one leaves all of them as they were.
//
// What this cannot see: a descriptor open for writing that someone took
// while the file was still theirs. A file is meant to be root's from the
// moment it is written (dpkg unpacks as root; orvo-harden's callers copy as
// root), and the kernel clears the set-group-ID bit at a write by anyone
// else once it is set.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "orvo/platform/codesign/requirement.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"

namespace orvo::platform::codesign {

// One program and what it must be to get its group.
struct ProgramToHarden {
  std::filesystem::path path;
  Requirement requirement;
  gid_t group = 0;
};

// Thrown when a program cannot be installed hardened; its message names the
// program and why. Nothing was changed.
class HardeningRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes each program owned by root and its group, mode 2755 (rwxr-sr-x),
// after checking all of them as above with `anchors`. Throws
// HardeningRefused when one is not placed as it must be or its signature
// does not meet its requirement (nothing is changed then), and
// std::system_error when the kernel refuses a change (fchown, fchmod; the
// programs changed before it keep their change).
void installHardened(const std::vector<ProgramToHarden>& programs, const TrustAnchors& anchors);

}  // namespace orvo::platform::codesign
