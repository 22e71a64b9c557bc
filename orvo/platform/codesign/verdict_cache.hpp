// The verdicts that a verifier keeps on the files it has hashed.
//
// A verdict is kept under the file's version: its device and inode, with its
// size, mtime and ctime. Whoever writes to a file moves its ctime on, and no
// process, whatever its privileges over the file, can set a ctime back (only
// changing the system clock could, which takes root); a file put in another's
// place is another inode, or, should an inode number be used again, one with
// a ctime of its own creation. So a verdict found under a file's version now
// is one for the bytes that the file holds now, on two conditions that a
// verdict must meet before it is kept:
//
//   - the file is settled: its ctime lies at least the settle time (a few
//     seconds) before the clock read before any of its bytes were. The
//     kernel stamps ctime from a coarse clock, so two writes within one of
//     its ticks may leave the same ctime; a write after the reading began
//     lies many ticks after a settled ctime, and so cannot leave it as it
//     was;
//   - its file system is one whose times the kernel itself keeps (local
//     disks, tmpfs, overlays of them). A FUSE or network file system reports
//     whatever times its server chooses, and the server may be a process of
//     the same user.
//
// A file that does not meet them is hashed again at each check. Safe to use
// from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "orvo/platform/codesign/requirement.hpp"

namespace orvo::platform::codesign {

// A file as it is now: which file, and the marks that every write moves.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanoseconds = 0;
  std::int64_t ctimeSeconds = 0;
  std::int64_t ctimeNanoseconds = 0;

  static FileVersion of(const struct stat& status);
  // Device and inode: the file whatever its version.
  std::pair<dev_t, ino_t> file() const { return {device, inode}; }
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// Whether the file open as `fd` lies on a file system whose times the
// kernel keeps, so that its ctime moves with every write.
bool kernelKeepsTimesOf(int fd);

class VerdictCache {
 public:
  using Verdict = std::optional<SigningInfo>;

  // How long before the reading of a file its ctime must lie for its verdict
  // to be kept: many ticks of the kernel's coarse clock, and room for the
  // clock's small corrections.
  static constexpr std::chrono::milliseconds kSettleTime{3000};

  // At most `capacity` verdicts; see keep for which goes when it is reached.
  explicit VerdictCache(std::size_t capacity, std::chrono::milliseconds settleTime = kSettleTime);

  // The verdict kept for `version`, if any.
  std::optional<Verdict> find(const FileVersion& version);

  // The time on the system clock to pass to keep: read it before the first
  // byte of the file is.
  static std::chrono::system_clock::time_point now();

  // Keeps `verdict` for the file open as `fd`, whose bytes gave it when read
  // from `readFrom` on (a time from now()) while the file was at `version`,
  // when the file is settled and on a file system that the kernel keeps the
  // times of. Gives whether it was kept. When the cache is full, the entry
  // used longest ago makes room, a refusal before a signature that
  // verified, so that a peer that floods the cache with files that fail
  // pushes out its own entries first; touching a file replaces its entry.
  bool keep(int fd, const FileVersion& version, std::chrono::system_clock::time_point readFrom,
            const Verdict& verdict);

  // Whether a file at `version` counts as settled when read from `readFrom` on.
  bool isSettled(const FileVersion& version, std::chrono::system_clock::time_point readFrom) const;

  std::chrono::milliseconds settleTime() const { return settleTime_; }

 private:
  struct Entry {
    FileVersion version;
    Verdict verdict;
    std::uint64_t lastUse = 0;
  };

  void makeRoom();

  const std::size_t capacity_;
  const std::chrono::milliseconds settleTime_;
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Entry> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace orvo::platform::codesign
