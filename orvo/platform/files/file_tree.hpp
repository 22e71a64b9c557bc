// FileTree: a walk through a folder tree that reads only what is safe to read.
//
// The leak scan reads every file under the folders a user names, which may
// hold anything: links out of the tree, FIFOs that block a reader forever,
// devices that never end (/dev/zero) or act when opened (a tape rewinds).
// So the walk follows no symbolic link at all, not even one given as the
// root, and opens nothing for reading before it has seen what it is: every
// entry is first opened with O_PATH | O_NOFOLLOW, which reads nothing and
// does not block, and fstat(2) on that says what it is. Only a regular file
// is then opened for reading (O_NOFOLLOW | O_NONBLOCK, and checked to be the
// same inode, so that an entry swapped in between is passed over too).
// Folders are opened relative to their parent's descriptor (openat), so a
// folder renamed during the walk cannot lead it elsewhere.
//
//   struct Printer : FileTreeVisitor {
//     bool enterFolder(const fs::path&) override { return true; }
//     void file(const fs::path& path, OpenFile& file) override { read(file); }
//     void passedOver(const fs::path& path, PassedOver why, int error) override {}
//   };
//   Printer printer;
//   walkFileTree("/home/me/shop", printer);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::files {

// A regular file of the walk, open for reading.
class OpenFile {
 public:
  OpenFile(os::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  // Its size when it was opened.
  std::uint64_t size() const { return size_; }

  // Reads up to buffer.size() bytes; 0 at the end. Throws std::system_error
  // with the errno on a read error (EIO, EISDIR on some file systems).
  std::size_t read(std::span<std::uint8_t> buffer);

 private:
  os::UniqueFd fd_;
  std::uint64_t size_;
};

// Why an entry was neither entered nor read.
enum class PassedOver {
  symbolicLink,    // never followed
  notRegularFile,  // a FIFO, socket or device: never opened for reading
  unreadable,      // it could not be opened or listed; the errno says why
  tooDeep,         // below the deepest level the walk goes to
};

class FileTreeVisitor {
 public:
  virtual ~FileTreeVisitor() = default;
  // Whether to walk into the folder at `path` (the root included).
  virtual bool enterFolder(const std::filesystem::path& path) = 0;
  // A regular file, open for reading; the walk closes it afterwards.
  virtual void file(const std::filesystem::path& path, OpenFile& file) = 0;
  // An entry that was not walked into nor read; `error` is the errno for
  // PassedOver::unreadable, 0 otherwise.
  virtual void passedOver(const std::filesystem::path& path, PassedOver why, int error) = 0;
  // Asked before each entry: true ends the walk there.
  virtual bool cancelled() { return false; }
};

// The number of nested folders the walk enters below its root. Each level
// holds one descriptor open, and this keeps them well inside the usual limit
// of 1024 while going far deeper than real trees (node_modules included).
inline constexpr int maximumFolderDepth = 256;

// Walks `root` (a folder, a file or anything else) and tells `visitor` of
// each entry, in name order within each folder. Never throws for what it
// finds: every entry it cannot use goes to passedOver. Exceptions from the
// visitor pass through.
void walkFileTree(const std::filesystem::path& root, FileTreeVisitor& visitor);

}  // namespace orvo::platform::files
