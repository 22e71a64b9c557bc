#include "orvo/platform/codesign/verdict_cache.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace orvo::platform::codesign {

FileVersion FileVersion::of(const struct stat& status) {
  return FileVersion{status.st_dev,          status.st_ino,          status.st_size,
                     status.st_mtim.tv_sec,  status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                     status.st_ctim.tv_nsec};
}

bool kernelKeepsTimesOf(int fd) {
  // Local file systems and memory ones, and overlays, whose times come from
  // the layers beneath. Anything else (FUSE, NFS, SMB, 9p, …) may be served
  // by a process that reports times as it likes.
  static constexpr std::array<unsigned long, 10> kept = {
      EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC,     F2FS_SUPER_MAGIC,
      TMPFS_MAGIC,      RAMFS_MAGIC,      OVERLAYFS_SUPER_MAGIC, SQUASHFS_MAGIC,
      EROFS_SUPER_MAGIC_V1, 0xca451a4eUL /* bcachefs */};
  struct statfs system;
  int result = 0;
  do {
    result = ::fstatfs(fd, &system);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  const auto type = static_cast<unsigned long>(system.f_type);
  return std::find(kept.begin(), kept.end(), type) != kept.end();
}

VerdictCache::VerdictCache(std::size_t capacity, std::chrono::milliseconds settleTime)
    : capacity_(capacity), settleTime_(settleTime) {}

std::chrono::system_clock::time_point VerdictCache::now() {
  return std::chrono::system_clock::now();
}

std::optional<VerdictCache::Verdict> VerdictCache::find(const FileVersion& version) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(version.file());
  if (found == entries_.end() || found->second.version != version) return std::nullopt;
  found->second.lastUse = ++uses_;
  return found->second.verdict;
}

bool VerdictCache::isSettled(const FileVersion& version,
                             std::chrono::system_clock::time_point readFrom) const {
  const auto ctime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(version.ctimeSeconds) +
          std::chrono::nanoseconds(version.ctimeNanoseconds)));
  // A ctime ahead of the clock (which was set back) is not settled either.
  return ctime + settleTime_ <= readFrom;
}

bool VerdictCache::keep(int fd, const FileVersion& version,
                        std::chrono::system_clock::time_point readFrom, const Verdict& verdict) {
  if (!isSettled(version, readFrom) || !kernelKeepsTimesOf(fd)) return false;
  const std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_ && !entries_.contains(version.file())) makeRoom();
  entries_.insert_or_assign(version.file(), Entry{version, verdict, ++uses_});
  return true;
}

void VerdictCache::makeRoom() {
  if (entries_.empty()) return;
  // The entry used longest ago, a refusal before a valid signature.
  auto victim = entries_.begin();
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    const bool refusal = !entry->second.verdict.has_value();
    const bool victimRefusal = !victim->second.verdict.has_value();
    if (refusal != victimRefusal ? refusal : entry->second.lastUse < victim->second.lastUse) {
      victim = entry;
    }
  }
  entries_.erase(victim);
}

}  // namespace orvo::platform::codesign
