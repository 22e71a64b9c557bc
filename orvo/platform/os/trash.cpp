/*
 * Moves a file into a Trash folder in two steps: an info file created under a free name, then a
 * rename into files/ under that same name. moveToTrash first makes the folders and builds the info
 * text, then tries names until one can be claimed. A failure after the claim removes the info file
 * again, so the two folders stay in step.
 */
#include "orvo/platform/os/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::os {
namespace {

namespace fs = std::filesystem;

// The path as the Trash standard writes it: each byte that is not
// unreserved (RFC 3986) or "/" as "%XX".
std::string encodedPath(const std::string& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path) {
    // std::isalnum is undefined for a negative char, and the shift below needs 0 to 255 to index
    // the digits. A blank, 0x20, splits into 2 and 0 and becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 15];
    }
  }
  return encoded;
}

// Local time, YYYY-MM-DDThh:mm:ss, as the Trash standard asks.
std::string deletionDate(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

void makePrivateFolder(const fs::path& folder) {
  // An existing folder passes as it is and keeps its mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make " + folder.string());
}

}  // namespace

fs::path trashFolder(const std::map<std::string, std::string>& environment, const fs::path& home) {
  const auto found = environment.find("XDG_DATA_HOME");
  if (found != environment.end() && found->second.starts_with('/')) {
    return fs::path(found->second) / "Trash";
  }
  return home / ".local/share/Trash";
}

std::string moveToTrash(const fs::path& path, const fs::path& trash,
                        std::chrono::system_clock::time_point now) {
  if (!path.is_absolute()) fail("not an absolute path: " + path.string(), EINVAL);
  std::error_code ignored;
  // mkdir makes one level, so the parents must exist first. An error here is ignored because the
  // mkdir that follows then fails and reports it.
  fs::create_directories(trash.parent_path(), ignored);
  makePrivateFolder(trash);
  makePrivateFolder(trash / "files");
  makePrivateFolder(trash / "info");
  const std::string base = path.filename().string();
  const std::string info = "[Trash Info]\nPath=" + encodedPath(path.lexically_normal().string()) +
                           "\nDeletionDate=" + deletionDate(now) + "\n";
  // A name is enough for any real Trash; past this the Trash is not one.
  constexpr int kMostNames = 10000;
  for (int number = 1; number <= kMostNames; ++number) {
    const std::string name = number == 1 ? base : base + "." + std::to_string(number);
    const fs::path infoFile = trash / "info" / (name + ".trashinfo");
    // O_EXCL makes the check and the creation one step, so two processes cannot both claim a name.
    UniqueFd claimed(::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!claimed) {
      if (errno == EEXIST) continue;
      fail("cannot make " + infoFile.string());
    }
    // A short write counts as a failure. The fsync comes before the rename, so the record is
    // flushed before the file leaves its place.
    const bool written = ::write(claimed.get(), info.data(), info.size()) ==
                             static_cast<ssize_t>(info.size()) &&
                         ::fsync(claimed.get()) == 0;
    const fs::path target = trash / "files" / name;
    // A file already in files/ without an info file is not overwritten; the move fails instead.
    if (!written || ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      // unlink may change errno, so the cause is kept first.
      const int error = errno;
      ::unlink(infoFile.c_str());
      fail("cannot move " + path.string() + " to the Trash", error);
    }
    return name;
  }
  fail("no free name in " + trash.string(), EEXIST);
}

}  // namespace orvo::platform::os
