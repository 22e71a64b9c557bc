/*
 * Reads and changes the group, capability and dump settings of the process through direct kernel
 * calls and the C library's user and group databases. The functions that change a setting throw
 * when the kernel refuses, while the group lookups turn a failed lookup into an empty result.
 * takeGroupByCapability relies on an order: check the capability, change the group, then give up
 * all capabilities.
 */
#include "orvo/platform/os/credentials.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::os {
namespace {

// Large enough for any entry the group and password databases hold in
// practice; a larger one is retried with more room.
constexpr std::size_t kFirstBufferSize = 16 * 1024;
// Ends the doubling: from 16 KiB a buffer grows at most six times, to 1 MiB, and a lookup that
// still does not fit counts as not found.
constexpr std::size_t kLargestBufferSize = 1024 * 1024;

std::vector<gid_t> supplementaryGroups() {
  // A size of zero asks only for the number of groups. The second call's own count is used
  // afterwards, as the set may have changed in between.
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return {};
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  groups.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return groups;
}

// The groups the group database gives the user with the real uid.
std::vector<gid_t> databaseGroups() {
  std::vector<char> buffer(kFirstBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < kLargestBufferSize) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return {};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the list is too short, the call returns -1 and sets count to the number needed, so one
  // retry with that size follows.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return {};
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// The process's own capability sets, as the kernel's two 32-bit words each.
struct CapabilitySets {
  // The braces set every word to zero, which dropCapabilities relies on to pass empty sets.
  __user_cap_data_struct words[_LINUX_CAPABILITY_U32S_3]{};
};

CapabilitySets capabilitySets() {
  // Process id 0 stands for the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapabilitySets sets;
  if (::syscall(SYS_capget, &header, sets.words) != 0) internal::throwErrno("capget");
  return sets;
}

bool permits(const CapabilitySets& sets, int capability) {
  // Each word holds 32 capabilities: number 38 would be bit 6 of word 1. Only the effective set is
  // looked at, as that is the one the kernel checks.
  const auto word = static_cast<std::size_t>(capability / 32);
  return (sets.words[word].effective & (1U << (capability % 32))) != 0;
}

}  // namespace

void dropCapabilities() {
  // The ambient set is not among the sets that capset takes, so it needs a call of its own.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    internal::throwErrno("prctl PR_CAP_AMBIENT_CLEAR_ALL");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapabilitySets none;
  if (::syscall(SYS_capset, &header, none.words) != 0) internal::throwErrno("capset");
}

bool takeGroupByCapability(gid_t group) {
  if (!permits(capabilitySets(), CAP_SETGID)) return false;
  // The -1 leaves the real group as it is. This must come before dropCapabilities, since setting
  // an arbitrary group needs CAP_SETGID.
  if (::setresgid(static_cast<gid_t>(-1), group, group) != 0) internal::throwErrno("setresgid");
  dropCapabilities();
  return true;
}

void makeNotDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) internal::throwErrno("prctl PR_SET_DUMPABLE");
}

// Only the value 1 counts as dumpable; an error (-1) and the kernel's root-only mode (2) give
// false.
bool isDumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

std::optional<gid_t> groupNamed(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(kFirstBufferSize);
  group entry{};
  group* found = nullptr;
  int error = 0;
  while ((error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < kLargestBufferSize) {
    buffer.resize(buffer.size() * 2);
  }
  // A name without an entry is no error for getgrnam_r: it returns 0 and leaves found null, so
  // both are tested.
  if (error != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

bool userBelongsTo(gid_t group) {
  try {
    if (::getgid() == group) return true;
    const auto held = supplementaryGroups();
    if (std::find(held.begin(), held.end(), group) != held.end()) return true;
    // The database is asked as well because a user added to a group after logging in does not yet
    // hold it in running processes.
    const auto listed = databaseGroups();
    return std::find(listed.begin(), listed.end(), group) != listed.end();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvo::platform::os
