// Opening a file that only root can change or put in its place.
//
// A privileged step that checks a file and then acts on it (orvo-harden
// verifies a program's signature, then makes it set-group-ID) must act on
// the file it checked. Acting by path is not enough: whoever may write any
// folder on the way, the immediate one or one above it, can swap a folder
// (renameat2 RENAME_EXCHANGE) between the check and the act, and the act
// lands on a file of their choosing. So the file is opened once, walking
// from "/" down one folder descriptor at a time, never through a symbolic
// link, and each folder on the way must be owned by root and writable by
// no one else: then nobody but root can change which file the path names,
// and the caller checks and changes the one descriptor it got.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {

// Thrown when a path is one that someone other than root could change; its
// message names the path or folder and why, e.g. "the folder /tmp is
// writable by others than root".
class UntrustedPath : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The regular file at `path`, open for reading (O_RDONLY, close-on-exec):
// reached from "/" through folders that are owned by root and writable by
// no one else (no group or other write bit), none a symbolic link, and the
// file itself no symbolic link. It is first opened with O_PATH, so that
// nothing that is not a regular file (a FIFO, a device) is ever opened for
// reading, and then opened again from the same folder and compared by
// device and inode. Throws UntrustedPath when `path` is not absolute, has a
// "." or ".." component, or fails one of the rules (a symbolic link at its
// end is no regular file), and std::system_error when a component cannot
// be opened (ENOENT; ENOTDIR for a folder that is no folder or a symbolic
// link).
UniqueFd openUnderRootOnlyFolders(const std::filesystem::path& path);

}  // namespace orvo::platform::os
