#include "orvo/platform/files/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace orvo::platform::files {
namespace fs = std::filesystem;
using os::UniqueFd;

std::size_t OpenFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

namespace {

UniqueFd openAt(int folder, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(folder, name, flags | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return UniqueFd();
  }
}

// The names in the folder open at `folder`, without "." and "..", sorted.
// Gives the errno instead when it cannot be listed.
int listFolder(int folder, std::vector<std::string>& names) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* const listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* const entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return error;
}

class Walk {
 public:
  explicit Walk(FileTreeVisitor& visitor) : visitor_(visitor) {}

  // Returns false once the visitor has cancelled the walk.
  bool entry(int parent, const char* name, const fs::path& path, int depth) {
    if (visitor_.cancelled()) return false;
    // O_PATH reads nothing and never blocks, whatever the entry is; with
    // O_NOFOLLOW a symbolic link gives a descriptor of the link itself.
    const UniqueFd handle = openAt(parent, name, O_PATH | O_NOFOLLOW);
    struct stat status {};
    if (!handle || ::fstat(handle.get(), &status) != 0) {
      visitor_.passedOver(path, PassedOver::unreadable, errno);
      return true;
    }
    if (S_ISLNK(status.st_mode)) {
      visitor_.passedOver(path, PassedOver::symbolicLink, 0);
    } else if (S_ISDIR(status.st_mode)) {
      return folder(handle, path, depth);
    } else if (S_ISREG(status.st_mode)) {
      regularFile(parent, name, path, status);
    } else {
      visitor_.passedOver(path, PassedOver::notRegularFile, 0);
    }
    return true;
  }

 private:
  bool folder(const UniqueFd& handle, const fs::path& path, int depth) {
    if (depth > maximumFolderDepth) {
      visitor_.passedOver(path, PassedOver::tooDeep, 0);
      return true;
    }
    if (!visitor_.enterFolder(path)) return true;
    // Opened through the O_PATH descriptor, so it is the folder just checked.
    const UniqueFd folder = openAt(handle.get(), ".", O_RDONLY | O_DIRECTORY);
    std::vector<std::string> names;
    const int error = folder ? listFolder(folder.get(), names) : errno;
    if (error != 0) {
      visitor_.passedOver(path, PassedOver::unreadable, error);
      if (!folder) return true;
    }
    for (const std::string& name : names) {
      if (!entry(folder.get(), name.c_str(), path / name, depth + 1)) return false;
    }
    return true;
  }

  void regularFile(int parent, const char* name, const fs::path& path, const struct stat& checked) {
    // O_NONBLOCK: should a FIFO have taken the file's place since the check,
    // opening it does not wait for a writer; the inode check then passes it
    // over.
    UniqueFd file = openAt(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file) {
      visitor_.passedOver(path, PassedOver::unreadable, errno);
      return;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
      visitor_.passedOver(path, PassedOver::unreadable, errno);
      return;
    }
    if (status.st_dev != checked.st_dev || status.st_ino != checked.st_ino ||
        !S_ISREG(status.st_mode)) {
      visitor_.passedOver(path, PassedOver::notRegularFile, 0);
      return;
    }
    OpenFile open(std::move(file), static_cast<std::uint64_t>(status.st_size));
    visitor_.file(path, open);
  }

  FileTreeVisitor& visitor_;
};

}  // namespace

void walkFileTree(const fs::path& root, FileTreeVisitor& visitor) {
  Walk(visitor).entry(AT_FDCWD, root.c_str(), root, 0);
}

}  // namespace orvo::platform::files
