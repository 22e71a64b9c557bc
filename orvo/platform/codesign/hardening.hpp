// Hardened programs: a peer checked by the kernel's word instead of its file.
//
// An Orvo program installed hardened is owned by root and set-group-ID to
// the group of its role (app, helper, broker: one group per signing
// identifier, that no user belongs to). The install step gives a program its
// group only after verifying its signature against the requirement of that
// role, so the group carries the signature's verdict. The kernel then starts
// it with AT_SECURE (the loader ignores LD_PRELOAD and its kin) and not
// dumpable (no debugger, no /proc/<pid>/mem, no /proc/<pid>/exe for the same
// user), and a traced exec does not get the group.
//
// So a peer whose requirement names a hardened role's identifier is checked
// by its groups, read from /proc/<pid>/status: it passes when its effective
// group is the role's, its real group is not (the group came from the
// set-group-ID exec, not from a member of the group), and no process traces
// it. Its file is never read; a requirement that names no hardened role is
// checked by the file as before (peer_check.hpp).
//
// The roles are the running program's, set once at start (the program's
// Info property list names the groups; see orvo/broker/hardening.hpp). No
// roles, the default, is an unhardened program: every peer is checked by its
// file. Roles are keyed by identifier, so a program with its own identifiers
// (a test's, for one) never changes how another program checks its peers.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/platform/codesign/requirement.hpp"

namespace orvo::platform::codesign {

// One hardened role: the signing its install step verified, and its group.
struct HardenedRole {
  SigningInfo signing;         // identifier and team the group stands for
  std::string groupName;       // for messages
  std::optional<gid_t> group;  // nothing when the group does not exist: no peer holds it
};

class Hardening {
 public:
  // The roles of this process; empty until configure().
  static const Hardening& current();

  // Sets the roles of this process. Meant for the start of a program, before
  // any peer is checked; a later call replaces them for later checks.
  static void configure(std::vector<HardenedRole> roles);

  // Roles whose groups are looked up in the group database now: each name
  // with the identifier it stands for, all of `teamIdentifier`. A name that
  // is not a group gives a role that no peer can hold.
  static std::vector<HardenedRole> rolesNamed(
      const std::vector<std::pair<std::string, std::string>>& identifiersAndGroups,
      const std::string& teamIdentifier);

  explicit Hardening(std::vector<HardenedRole> roles = {}) : roles_(std::move(roles)) {}

  bool enabled() const { return !roles_.empty(); }
  const std::vector<HardenedRole>& roles() const { return roles_; }

  // The role whose identifier `requirement` names, or nullptr.
  const HardenedRole* roleFor(const Requirement& requirement) const;

 private:
  std::vector<HardenedRole> roles_;
};

// What /proc/<pid>/status tells of a process's groups and tracer.
struct ProcessStatus {
  gid_t realGroup = 0;
  gid_t effectiveGroup = 0;
  pid_t tracer = 0;  // 0: not traced
};

// The groups and tracer in the text of a /proc/<pid>/status file, or nothing
// when it lacks or garbles the "Gid:" or "TracerPid:" line.
std::optional<ProcessStatus> parseProcessStatus(std::string_view text);

// Whether `status` is that of a program started set-group-ID to `group` and
// not traced: effective group `group`, real group another.
bool holdsGroupBySetGroupID(const ProcessStatus& status, gid_t group);

// Whether the process `pid` holds `role` (see above) and `requirement` is met
// by the signing the role stands for. Reads /proc/<pid>/status only; the
// caller confirms afterwards that `pid` still names the process it meant.
bool satisfiesByRole(pid_t pid, const HardenedRole& role, const Requirement& requirement);

}  // namespace orvo::platform::codesign
