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

// For a program that a system service manager starts with the capability
// CAP_SETGID (AmbientCapabilities=) in place of its set-group-ID bit, which
// no_new_privs makes the kernel ignore: when the process holds CAP_SETGID,
// makes `group` its effective and saved group, keeps its real group, and
// gives up every capability (effective, permitted, inheritable, ambient),
// so that it ends as a set-group-ID exec would have left it. Returns whether
// it took the group; without CAP_SETGID it changes nothing and returns
// false. Throws std::system_error when the kernel refuses a step, after
// which the process must not go on.
bool takeGroupByCapability(gid_t group);

// Gives up every capability the process holds (effective, permitted,
// inheritable, ambient); a process that holds none is left as it is.
// Throws std::system_error when the kernel refuses.
void dropCapabilities();

// The id of the group `name` in the group database, or nothing when there is
// no such group (or `name` is empty). Never throws.
std::optional<gid_t> groupNamed(const std::string& name);

// Whether the user this process runs as belongs to `group`: it is the
// process's real group or one of its supplementary groups, or the group
// database lists the user (by the password database's name of the real uid)
// as its member or as having it as primary group. Never throws.
bool userBelongsTo(gid_t group);

}  // namespace orvo::platform::os
