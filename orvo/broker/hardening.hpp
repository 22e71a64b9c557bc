// The hardening of an Orvo program, as its build set it.
//
// A hardened build names one group for each of the three roles (the build
// settings ORVO_APP_GROUP, ORVO_HELPER_GROUP and ORVO_BROKER_GROUP; all
// empty, the default of the dev and asan presets, is an unhardened build).
// The names travel in each program's Info property list (OrvoAppGroup,
// OrvoHelperGroup, OrvoBrokerGroup), so that a program reads them from its
// own signed file; a test builds programs with groups and identifiers of its
// own, which change nothing for any other program.
//
// Installed hardened, a program is owned by root and set-group-ID to its
// role's group (orvo-harden, after verifying its signature). Such a program:
//   - makes itself not dumpable first thing (beginProgram), although the
//     kernel started it so already, in case the system lets set-group-ID
//     programs dump;
//   - trusts nothing its starter, the user, handed it: it closes every
//     descriptor above standard error first thing (beginProgram), and
//     ignores sockets passed under LISTEN_FDS when the kernel started it in
//     secure-execution mode (os/socket_activation.hpp), making its own;
//   - checks peers of the three roles by their groups and never by their
//     files (checkPeersByGroup; codesign/hardening.hpp), since no program of
//     the user may read the file of a process that is not dumpable;
//   - starts children with its real group only (os/process.hpp).
// A broker refuses to serve a user who belongs to one of the groups: every
// program of such a user could pass as Orvo's.
//
// An unhardened build stays dumpable and checks every peer by its file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo/broker/identity.hpp"

namespace orvo {

struct HardeningGroups {
  std::string app;
  std::string helper;
  std::string broker;

  // Whether the build names groups at all.
  bool enabled() const { return !app.empty() || !helper.empty() || !broker.empty(); }

  // The groups of the running program's Info property list; all empty when
  // it names none. Never throws.
  static HardeningGroups ofThisProgram();

  // Each named group with the signing identifier of its role in `identity`:
  // the app bundle identifier, helperID() and brokerID().
  std::vector<std::pair<std::string, std::string>> byIdentifier(const OrvoIdentity& identity) const;

  // The first of the groups that the user belongs to, or nothing.
  std::optional<std::string> heldByTheUser() const;
};

// The first thing of every Orvo program's main: reads its hardening and,
// when it is hardened, closes every descriptor above standard error and
// makes the process not dumpable. Throws std::system_error when the kernel
// refuses either.
HardeningGroups beginProgram();

// For a daemon (the broker, the app), after beginProgram: when a system
// service manager started it with CAP_SETGID in place of its set-group-ID
// bit (its hardened unit sets no_new_privs, under which the kernel ignores
// that bit), takes its role's `group` as its effective group, and gives up
// every capability either way. Changes nothing when `group` is empty (an
// unhardened build). Throws std::system_error when the kernel refuses a
// step.
void takeRoleGroup(const std::string& group);

// Once the program knows its identity: when `groups` are enabled, peers
// required as one of the three roles are checked by their groups from now
// on. Group names that are no groups (yet) give roles that no peer holds.
void checkPeersByGroup(const HardeningGroups& groups, const OrvoIdentity& identity);

// What `orvo-broker` writes to standard error, and exits with status 1,
// when the user belongs to the hardened group `group`.
std::string brokerRefusalForMember(const std::string& group);

}  // namespace orvo
