// Files: the few file operations the connector needs, done the careful way.
//
// Agents keep tokens and settings in the files the connector edits, so a write
// must never leave a file half-written, widen who may read it, or replace a
// symbolic link that a dotfile manager put there. Every write here is atomic
// (a temporary file in the same folder, fsync, rename, fsync of the folder),
// keeps the permission bits of the file it replaces, and goes through a
// symbolic link to the file it names.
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

// Creates `folder` and every missing parent. An existing folder is no error;
// anything else in the way is.
void createFolders(const std::filesystem::path& folder);

// The whole content of the file at `path`. Throws when it cannot be opened or
// read, also for a folder (EISDIR).
std::string readFile(const std::filesystem::path& path);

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
// permission bits; otherwise it is made as open(2) would make it (0666 less
// the umask). A caller that gives `mode` gets exactly those bits instead
// (set-user-ID and the like included, as a signed executable needs).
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
  // folder. Throws when any step fails; before the rename the target is then
  // unchanged.
  void commit();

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
// `from`. Returns false, and changes nothing, when anything (even a dangling
// symbolic link) is already at `to`. Throws on any other error, after removing
// what it had written of the copy.
bool copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file (or symbolic link) at `path`. Throws when that fails, also
// when nothing is there.
void removeFile(const std::filesystem::path& path);

}  // namespace orvo::platform::os
