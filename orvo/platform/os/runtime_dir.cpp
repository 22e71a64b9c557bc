/*
 * Finds, creates and checks the runtime folder, and builds socket paths in it. Each call chooses
 * the folder anew from the environment, creates it if missing and then examines it, whether or not
 * it was just created. servicePath checks the name before all this, so a bad name creates no
 * folder.
 */
#include "orvo/platform/os/runtime_dir.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::os {

namespace {

using internal::throwSystemError;

// Where the folder should be, by the rules in the header. A relative
// XDG_RUNTIME_DIR is ignored, as the XDG Base Directory rules ask.
std::filesystem::path chosenDirectory() {
  const uid_t uid = ::geteuid();
  // The test for a leading slash also passes over an empty value.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "orvo";
  }
  const std::filesystem::path session = "/run/user/" + std::to_string(uid);
  struct stat status {};
  if (::stat(session.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return session / "orvo";
  return "/tmp/orvo-" + std::to_string(uid);
}

// Creates `path` with mode 0700 when missing. The mode is set again after
// mkdir, since the process's umask may have taken bits from it.
void createPrivately(const std::filesystem::path& path) {
  // Only the last component is created; a missing parent gives ENOENT. An existing entry is left
  // as it is for refuseUnlessPrivate to judge.
  if (::mkdir(path.c_str(), 0700) == 0) {
    if (::chmod(path.c_str(), 0700) != 0) throwSystemError(errno, "chmod " + path.string());
  } else if (errno != EEXIST) {
    throwSystemError(errno, "mkdir " + path.string());
  }
}

void refuseUnlessPrivate(const std::filesystem::path& path) {
  struct stat status {};
  // lstat, so that a symbolic link is seen as a link and fails the folder test below.
  if (::lstat(path.c_str(), &status) != 0) throwSystemError(errno, "lstat " + path.string());
  if (!S_ISDIR(status.st_mode))
    throwSystemError(ENOTDIR, "runtime folder is no folder: " + path.string());
  // 077 covers all bits of group and others: 0750 leaves 050 and is refused, 0700 leaves 0.
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    throwSystemError(EPERM, "runtime folder is not private to this user: " + path.string());
  }
}

// Plain ranges do not depend on the locale, and the bytes of a non-ASCII character fall outside
// all of them.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

std::filesystem::path runtimeDirectory() {
  std::filesystem::path path = chosenDirectory();
  createPrivately(path);
  refuseUnlessPrivate(path);
  return path;
}

bool isValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameBytes || name == "." || name == "..")
    return false;
  for (char c : name) {
    if (!isNameCharacter(c)) return false;
  }
  return true;
}

std::filesystem::path servicePath(std::string_view name) {
  if (!isValidServiceName(name)) throwSystemError(EINVAL, "invalid service name");
  std::filesystem::path path = runtimeDirectory() / std::string(name);
  // `>=` keeps a byte for the closing NUL: with a sun_path of 108 bytes, 107 is the longest path
  // that fits.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    throwSystemError(ENAMETOOLONG, "service path too long: " + path.string());
  }
  return path;
}

}  // namespace orvo::platform::os
