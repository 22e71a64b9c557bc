// OrvoIdentity: the signing identity that the Orvo executables share.
//
// Every Orvo executable decides whom it trusts from code signatures. The two
// facts it needs are the developer team identifier in its own signature and
// the bundle identifier of the Orvo app; every name by which the executables
// find and check each other is composed from these two strings: the app
// group, the broker's publish and lookup services, the identifiers of the
// helper (the command-line client) and of the broker, and the code-signing
// requirement texts that the broker's listeners enforce.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct OrvoIdentity {
  std::string teamID;
  std::string appBundleID;

  // The identity of the running process: the team identifier of its own
  // signature and the app bundle identifier derived from its bundle
  // identifier (see `make`). Nothing when the process is unsigned, signed ad
  // hoc or otherwise without a team, or has no bundle identifier. Never throws.
  static std::optional<OrvoIdentity> current();

  // The team identifier of the running process's verified signature, exactly
  // as it is recorded (an empty one included), or nothing. Never throws.
  static std::optional<std::string> signingTeamID();

  // The identity for a team identifier and the running code's bundle
  // identifier: the app bundle identifier is `bundleIdentifier` with a final
  // ".helper" taken off, and then a final ".broker", each at most once and
  // compared exactly, so "A.broker.helper" and "A" both give "A" while
  // "A.helper.broker" gives "A.helper". Nothing when either input is missing.
  static std::optional<OrvoIdentity> make(std::optional<std::string> teamID,
                                          std::optional<std::string> bundleIdentifier);

  // teamID "." appBundleID; both service names begin with it.
  std::string appGroup() const;
  // appGroup ".agent.publish": where the app publishes its agent endpoint.
  std::string publishService() const;
  // appGroup ".agent.lookup": where the helper looks that endpoint up.
  std::string lookupService() const;
  // appBundleID ".helper": the signing identifier of the command-line client.
  std::string helperID() const;
  // appBundleID ".broker": the broker's own bundle identifier.
  std::string brokerID() const;
  // appBundleID ".broker.plist": the file name of the broker's launch agent.
  std::string brokerPlistName() const;
  // The requirement admitting code of this team signed as `identifier`:
  // «anchor apple generic and certificate leaf[subject.OU] = "TEAM" and
  // identifier "ID"». Nothing is escaped or checked.
  std::string requirement(std::string_view identifier) const;

  friend bool operator==(const OrvoIdentity&, const OrvoIdentity&) = default;
};

// Why current() gives no identity, for a program's message: "not signed with
// a team identity" when the running executable has no team signature (none,
// ad hoc, or one that does not verify), or, when it is signed by a team
// whose certificate no trusted anchor issued, that team and the folder of
// the trusted anchors. Never throws.
std::string describeMissingIdentity();

}  // namespace orvo
