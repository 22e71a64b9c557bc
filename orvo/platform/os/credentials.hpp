// The process's credentials as hardened programs need them: whether another
// process of the same user may debug it, and the groups its user belongs to.
//
// A hardened Orvo program is set-group-ID to the group of its role, which no
// user belongs to (codesign/hardening.hpp). It makes itself not dumpable
// first thing, and its broker refuses to serve a user who belongs to one of
// the groups, since such a user's every program could pass as Orvo's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orvo::platform::os {

// Makes this process not dumpable (PR_SET_DUMPABLE 0): a process of the same
// user can then neither attach to it with ptrace nor open its
// /proc/<pid>/mem or /proc/<pid>/exe, and it leaves no core file. Throws
// std::system_error when the kernel refuses.
void makeNotDumpable();

// Whether this process is dumpable now.
bool isDumpable();

// The id of the group `name` in the group database, or nothing when there is
// no such group (or `name` is empty). Never throws.
std::optional<gid_t> groupNamed(const std::string& name);

// Whether the user this process runs as belongs to `group`: it is the
// process's real group or one of its supplementary groups, or the group
// database lists the user (by the password database's name of the real uid)
// as its member or as having it as primary group. Never throws.
bool userBelongsTo(gid_t group);

}  // namespace orvo::platform::os
