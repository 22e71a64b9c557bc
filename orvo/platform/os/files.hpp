// Files: the few file operations the connector needs, done the careful way.
//
// Agents keep tokens and settings in the files the connector edits, so a write
// must never leave a file half-written, widen who may read it, or replace a
// symbolic link that a dotfile manager put there. Every write here is atomic
// (a temporary file in the same folder, fsync, rename, fsync of the folder),
// keeps the permission bits of the file it replaces, and goes through a
// symbolic link to the file it names. Every file made here is private to its
// owner until it has its final permission bits, and every new, renamed or
// removed folder entry is flushed to disk with its folder.
//
// Failures are std::filesystem::filesystem_error (a std::system_error) with
// the errno and the path; the queries that cannot fail say so.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {

// Whether a file, folder or anything else is at `path`, following symbolic
// links: a link to nothing counts as nothing. Never fails.
bool pathExists(const std::filesystem::path& path);

// Whether `path` names a regular file (following links) that this process may
// execute. Never fails.
bool isExecutableFile(const std::filesystem::path& path);

// The names of the entries of a folder, without "." and "..", in no
// particular order. Throws when the folder cannot be listed.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

// Creates `folder` and every missing parent, each flushed into its parent
// folder. An existing folder is no error; anything else in the way is.
void createFolders(const std::filesystem::path& folder);

// The whole content of the file at `path`. Throws when it cannot be opened or
// read, also for a folder (EISDIR).
std::string readFile(const std::filesystem::path& path);

// The whole content of the regular file at `path`, at most `maximumBytes`.
// What `path` names is looked at before it is opened for reading, so a FIFO
// or a device is never opened for reading at all. Throws std::system_error:
// EINVAL for anything but a regular file, EFBIG for one larger than
// `maximumBytes`, and the error of opening or reading it.
std::string readRegularFile(const std::filesystem::path& path, std::size_t maximumBytes);

// A file with no name, in memory (memfd_create), for output that is to be
// read back whole; `name` shows only in /proc. Throws std::system_error.
UniqueFd makeAnonymousFile(const char* name);

// Everything in the file `fd` from its start. Throws std::system_error.
std::string readWholeFile(int fd);

// The path that `path` ends up at once every symbolic link in its last
// component is followed, or `path` itself when it is no link. The final
// target need not exist. Throws ELOOP after 40 links, the kernel's own limit
// for a path lookup, and any error of reading a link.
std::filesystem::path resolvingLinks(const std::filesystem::path& path);

// One atomic replacement of a file, in two steps so that nothing that can fail
// happens in a destructor: `begin` makes a temporary file beside the target,
// `write` fills it, and `commit` puts it in the target's place. An
// AtomicWrite that is destroyed without a commit removes its temporary file,
// and the target stays as it was.
//
// The target is resolvingLinks(path): a symbolic link stays a link and its
// target gets the new content. When the target exists, the new file gets its
// permission bits; otherwise the bits open(2) would give it (0666 less the
// umask). A caller that gives `mode` gets exactly those bits instead
// (set-user-ID and the like included, as a signed executable needs). The
// temporary file is made private (0600) and given those bits before `begin`
// returns, before anything is written to it.
class AtomicWrite {
 public:
  static AtomicWrite begin(const std::filesystem::path& path,
                           std::optional<mode_t> mode = std::nullopt);

  AtomicWrite(AtomicWrite&&) noexcept = default;
  AtomicWrite& operator=(AtomicWrite&&) noexcept = delete;
  AtomicWrite(const AtomicWrite&) = delete;
  AtomicWrite& operator=(const AtomicWrite&) = delete;
  ~AtomicWrite();

  // Appends `bytes` to the new content. Throws on a write error.
  void write(std::string_view bytes);

  // Flushes the new file to disk, renames it over the target and flushes the
  // folder. Throws when the flush of the file or the rename fails, and the
  // target is then unchanged; once the rename is done nothing more is
  // reported, not even a failed flush of the folder, since the new content
  // is in place.
  void commit();

  // Like commit, but only when nothing (not even a dangling link) is at the
  // target: returns false then, and the new file goes with the AtomicWrite.
  bool commitAsNewFile();

 private:
  AtomicWrite(std::filesystem::path target, std::filesystem::path temporary, UniqueFd file);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  UniqueFd file_;
  bool committed_ = false;
};

// Replaces the content of `path` by `bytes` with one AtomicWrite.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Copies the file at `from` to a new file at `to`, with the permission bits of
// `from`, through a temporary file that takes the name `to` only once it is
// complete and flushed, so that no crash leaves a part of a copy under that
// name. Returns false, and changes nothing, when anything (even a dangling
// symbolic link) is already at `to`. Throws on any other error, after removing
// what it had written of the copy.
bool copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file (or symbolic link) at `path` and flushes its folder. Throws
// when the removal fails, also when nothing is there.
void removeFile(const std::filesystem::path& path);

}  // namespace orvo::platform::os
