#include "orvo/platform/os/root_only_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::os {

namespace {

using internal::throwSystemError;

struct stat statusOf(int fd, const std::filesystem::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throwSystemError(errno, "fstat " + path.string());
  return status;
}

// Nobody but root may add, remove or rename an entry of the folder open as
// `fd`: root owns it and neither its group nor others may write it. A
// sticky folder such as /tmp is refused too, although others cannot rename
// root's entries there, to keep the rule one that a reader checks at a
// glance.
void requireRootOnly(int fd, const std::filesystem::path& folder) {
  const struct stat status = statusOf(fd, folder);
  if (status.st_uid != 0) throw UntrustedPath("the folder " + folder.string() + " is not owned by root");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw UntrustedPath("the folder " + folder.string() + " is writable by others than root");
  }
}

UniqueFd openAt(int folder, const std::string& name, int flags, const std::filesystem::path& path) {
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throwSystemError(errno, "open " + path.string());
  return fd;
}

// The components of `path` after "/", refused unless each is a plain name.
std::vector<std::string> namesOf(const std::filesystem::path& path) {
  if (!path.is_absolute()) throw UntrustedPath(path.string() + " is not an absolute path");
  std::vector<std::string> names;
  for (const auto& component : path.relative_path()) {
    const std::string name = component.string();
    if (name.empty()) throw UntrustedPath(path.string() + " ends with a slash");
    if (name == "." || name == "..") {
      throw UntrustedPath(path.string() + " has a \"" + name + "\" component");
    }
    names.push_back(name);
  }
  if (names.empty()) throw UntrustedPath(path.string() + " names no file");
  return names;
}

}  // namespace

UniqueFd openUnderRootOnlyFolders(const std::filesystem::path& path) {
  const std::vector<std::string> names = namesOf(path);
  std::filesystem::path reached = "/";
  UniqueFd folder = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY, reached);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    requireRootOnly(folder.get(), reached);
    reached /= names[i];
    folder = openAt(folder.get(), names[i], O_PATH | O_DIRECTORY, reached);
  }
  requireRootOnly(folder.get(), reached);

  const UniqueFd located = openAt(folder.get(), names.back(), O_PATH, path);
  const struct stat found = statusOf(located.get(), path);
  if (!S_ISREG(found.st_mode)) throw UntrustedPath(path.string() + " is not a regular file");
  UniqueFd opened = openAt(folder.get(), names.back(), O_RDONLY, path);
  const struct stat reopened = statusOf(opened.get(), path);
  if (reopened.st_dev != found.st_dev || reopened.st_ino != found.st_ino) {
    // Only root can have put another file there meanwhile.
    throw UntrustedPath(path.string() + " was replaced while it was opened");
  }
  return opened;
}

}  // namespace orvo::platform::os
