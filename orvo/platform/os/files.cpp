#include "orvo/platform/os/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <system_error>

namespace orvo::platform::os {
namespace {

namespace fs = std::filesystem;

// The kernel gives up a path lookup after this many symbolic links (ELOOP);
// following more here would only chase a loop.
constexpr int maximumLinks = 40;

// A temporary name is taken with O_EXCL, so a clash only costs another try;
// this many clashes in a row mean something else is wrong with the folder.
constexpr int temporaryNameAttempts = 100;

// Only the permission bits are carried over to a replacement or a copy: a
// settings file has no business being set-user-ID.
constexpr mode_t permissionBits = 0777;

// Every new file starts readable and writable by its owner alone, whatever
// the umask, and gets its final bits only then: a file that others may open
// for a moment can be read through that descriptor later, once the secrets
// are in it.
constexpr mode_t privateBits = 0600;

// What open(2) and mkdir(2) give a new file or folder before the umask.
constexpr mode_t newFileBits = 0666;
constexpr mode_t newFolderBits = 0777;

// Where the kernel does not tell the umask, new files stay private.
constexpr mode_t unknownUmask = 077;

[[noreturn]] void fail(std::string_view what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(std::string(what), path,
                             std::error_code(error, std::system_category()));
}

UniqueFd openRetrying(const fs::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return UniqueFd();
  }
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void syncFile(int fd, const fs::path& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) fail("cannot flush to disk", path);
  }
}

// Flushes a folder right after an entry in it was made, renamed or removed,
// so that the change survives a crash of the machine. The change itself has
// happened by then, so a failure here is not reported as if it had not (a
// caller would take the new content for lost and act on that): only the
// durability of the change is then less than it could be. Some file systems
// cannot flush a folder at all (EINVAL).
void syncFolderAfterChange(const fs::path& folder) noexcept {
  const UniqueFd fd = openRetrying(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  while (::fsync(fd.get()) != 0 && errno == EINTR) {
  }
}

bool isFolder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Renames `from` to `to` when nothing is at `to`; false, and nothing
// renamed, when something is. A file system that cannot rename without
// replacing gets a hard link and an unlink instead, which cannot replace
// either.
bool renameToFreeName(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail("cannot rename to", to);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("cannot link to", to);
  }
  ::unlink(from.c_str());
  return true;
}

std::string temporaryName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ticks % 1000000);
}

fs::path folderOf(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Makes a new file at `path`, not through a link there, open for writing and
// private to its owner; nothing when it cannot be made (errno says why).
UniqueFd createPrivateFile(const fs::path& path) {
  return openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, privateBits);
}

// The process's umask, read without setting it (umask(2) only sets, which
// would race with threads that make files meanwhile).
mode_t currentUmask() {
  try {
    const std::string status = readFile("/proc/self/status");
    constexpr std::string_view field = "\nUmask:";
    const std::size_t at = status.find(field);
    if (at == std::string::npos) return unknownUmask;
    return static_cast<mode_t>(std::stoul(status.substr(at + field.size()), nullptr, 8)) &
           permissionBits;
  } catch (const std::exception&) {
    return unknownUmask;
  }
}

}  // namespace

bool pathExists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<std::string> folderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

void createFolders(const fs::path& folder) {
  if (folder.empty() || isFolder(folder)) return;
  const fs::path parent = folder.parent_path();
  if (parent != folder) createFolders(parent);
  if (::mkdir(folder.c_str(), newFolderBits) != 0) {
    // Another process may have made it in the meantime.
    if (errno == EEXIST && isFolder(folder)) return;
    fail("cannot create folder", folder);
  }
  syncFolderAfterChange(folderOf(folder));
}

std::string readFile(const fs::path& path) {
  const UniqueFd fd = openRetrying(path, O_RDONLY);
  if (!fd) fail("cannot open", path);
  std::string content;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);
    }
    if (count == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

namespace {

// Reads `fd` from where it stands to its end, at most `maximumBytes`.
std::string readToEnd(int fd, std::size_t maximumBytes, const fs::path& path) {
  std::string content;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);
    }
    if (count == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(count));
    if (content.size() > maximumBytes) {
      throw std::system_error(EFBIG, std::generic_category(), "larger than it may be: " + path.string());
    }
  }
}

}  // namespace

std::string readRegularFile(const fs::path& path, std::size_t maximumBytes) {
  // Looked at first through O_PATH, which reads nothing, never blocks and
  // opens no device (opening one for reading may act: a tape rewinds). Only
  // a regular file is then opened for reading, through that descriptor
  // itself, so that nothing put in its place meanwhile is opened instead.
  const UniqueFd handle = openRetrying(path, O_PATH);
  if (!handle) fail("cannot open", path);
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) fail("cannot look at", path);
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
  }
  const UniqueFd fd = openRetrying("/proc/self/fd/" + std::to_string(handle.get()),
                                   O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) fail("cannot open", path);
  return readToEnd(fd.get(), maximumBytes, path);
}

UniqueFd makeAnonymousFile(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "memfd_create");
  return fd;
}

std::string readWholeFile(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "lseek");
  return readToEnd(fd, std::string().max_size() / 2, "(anonymous file)");
}

fs::path resolvingLinks(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops <= maximumLinks; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return current;
      fail("cannot look at", current);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (length < 0) fail("cannot read link", current);
    if (static_cast<std::size_t>(length) == buffer.size())
      fail("cannot read link", current, ENAMETOOLONG);
    const fs::path target(std::string(buffer.data(), static_cast<std::size_t>(length)));
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  fail("too many symbolic links", path, ELOOP);
}

AtomicWrite::AtomicWrite(fs::path target, fs::path temporary, UniqueFd file)
    : target_(std::move(target)), temporary_(std::move(temporary)), file_(std::move(file)) {}

AtomicWrite AtomicWrite::begin(const fs::path& path, std::optional<mode_t> mode) {
  fs::path target = resolvingLinks(path);
  if (!mode) {
    struct stat old {};
    mode = ::stat(target.c_str(), &old) == 0 ? old.st_mode & permissionBits
                                             : newFileBits & ~currentUmask();
  }
  for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
    fs::path temporary = folderOf(target) / temporaryName(target);
    UniqueFd fd = createPrivateFile(temporary);
    if (!fd) {
      if (errno == EEXIST) continue;
      fail("cannot create a temporary file beside", target);
    }
    AtomicWrite write(std::move(target), std::move(temporary), std::move(fd));
    if (::fchmod(write.file_.get(), *mode) != 0) {
      fail("cannot set permissions of", write.temporary_);
    }
    return write;
  }
  fail("cannot create a temporary file beside", target, EEXIST);
}

AtomicWrite::~AtomicWrite() {
  if (file_.valid() && !committed_) ::unlink(temporary_.c_str());
}

void AtomicWrite::write(std::string_view bytes) { writeAll(file_.get(), bytes, temporary_); }

void AtomicWrite::commit() {
  syncFile(file_.get(), temporary_);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("cannot replace", target_);
  committed_ = true;
  syncFolderAfterChange(folderOf(target_));
}

bool AtomicWrite::commitAsNewFile() {
  syncFile(file_.get(), temporary_);
  if (!renameToFreeName(temporary_, target_)) return false;
  committed_ = true;
  syncFolderAfterChange(folderOf(target_));
  return true;
}

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  AtomicWrite write = AtomicWrite::begin(path);
  write.write(bytes);
  write.commit();
}

bool copyToNewFile(const fs::path& from, const fs::path& to) {
  const UniqueFd source = openRetrying(from, O_RDONLY);
  if (!source) fail("cannot open", from);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) fail("cannot look at", from);
  // A link at `to`, even a dangling one, is something there: the copy must
  // neither go through it nor replace it.
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return false;
  if (errno != ENOENT) fail("cannot look at", to);
  AtomicWrite copy = AtomicWrite::begin(to, info.st_mode & permissionBits);
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", from);
    }
    if (count == 0) break;
    copy.write(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  return copy.commitAsNewFile();
}

void removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) fail("cannot remove", path);
  syncFolderAfterChange(folderOf(path));
}

}  // namespace orvo::platform::os
