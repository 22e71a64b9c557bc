/*
 * Derives the signing identity of the running process, composes the shared names from it and
 * explains its absence. current() passes the team of the signature and the bundle identifier to
 * make(), which strips the executable suffixes so that app, helper and broker arrive at the same
 * app identifier. Programs that derive the same pair therefore agree on every name without
 * exchanging any. Failures while reading become an empty result without a reason, so
 * describeMissingIdentity() inspects the executable again to find one.
 */
#include "orvo/broker/identity.hpp"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "orvo/platform/bundle/bundle.hpp"
#include "orvo/platform/codesign/codesign.hpp"

namespace orvo {

namespace {

// The executables' identifiers are the app's with one of these appended; they
// come off in this order, so that a helper of a broker identifier is handled
// the same way the broker's own is.
constexpr std::array<std::string_view, 2> kExecutableSuffixes = {".helper", ".broker"};

std::string appBundleIDFrom(std::string identifier) {
  for (std::string_view suffix : kExecutableSuffixes) {
    // The view is made anew for each suffix because the resize below changes the string. A match
    // means the identifier is at least as long as the suffix, so the subtraction cannot wrap;
    // ".broker" alone becomes empty.
    if (std::string_view(identifier).ends_with(suffix)) {
      identifier.resize(identifier.size() - suffix.size());
    }
  }
  return identifier;
}

}  // namespace

std::optional<OrvoIdentity> OrvoIdentity::current() {
  try {
    return make(signingTeamID(), platform::bundle::Bundle::main().bundleIdentifier);
  } catch (const std::exception&) {
    return std::nullopt;  // no identity is what every failure amounts to
  }
}

std::optional<std::string> OrvoIdentity::signingTeamID() {
  try {
    auto info = platform::codesign::signingInfoOfSelf();
    if (!info) return std::nullopt;
    // The team may be missing here too: a signature can be present and name none.
    return info->teamIdentifier;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string describeMissingIdentity() {
  namespace codesign = platform::codesign;
  constexpr std::string_view kUnsigned = "not signed with a team identity";
  try {
    const auto anchors = codesign::TrustAnchors::configuredFolder();
    const auto inspection =
        codesign::inspectFile("/proc/self/exe", codesign::TrustAnchors::load(anchors));
    // The team is read whatever the status, since the branch for an untrusted certificate has to
    // name it.
    const auto team = inspection.blob ? inspection.blob->teamIdentifier() : std::nullopt;
    if (inspection.status == codesign::Inspection::Status::untrustedCertificate && team) {
      return "signed by the team " + *team + ", whose trust anchor is not trusted here: no anchor in " +
             anchors.string() + " issued its certificate";
    }
    // With a valid signature and a team, the half that make() lacks is the bundle identifier.
    if (inspection.status == codesign::Inspection::Status::valid && team) {
      return "signed by the team " + *team + ", but without a bundle identifier";
    }
    // A valid status that gets this far has no team, because the branch above has taken those with
    // one; swapping the two would lose that message.
    if (inspection.status == codesign::Inspection::Status::valid ||
        inspection.status == codesign::Inspection::Status::unsigned_) {
      return std::string(kUnsigned);  // signed ad hoc, or not at all
    }
    return std::string(kUnsigned) + " (" + std::string(codesign::describe(inspection.status)) + ")";
  } catch (const std::exception&) {
    return std::string(kUnsigned);
  }
}

std::optional<OrvoIdentity> OrvoIdentity::make(std::optional<std::string> teamID,
                                               std::optional<std::string> bundleIdentifier) {
  if (!teamID || !bundleIdentifier) return std::nullopt;
  // Both optionals were checked above, so they can be dereferenced and moved from.
  return OrvoIdentity{std::move(*teamID), appBundleIDFrom(std::move(*bundleIdentifier))};
}

std::string OrvoIdentity::appGroup() const { return teamID + "." + appBundleID; }

std::string OrvoIdentity::publishService() const { return appGroup() + ".agent.publish"; }

std::string OrvoIdentity::lookupService() const { return appGroup() + ".agent.lookup"; }

std::string OrvoIdentity::helperID() const { return appBundleID + ".helper"; }

std::string OrvoIdentity::brokerID() const { return appBundleID + ".broker"; }

std::string OrvoIdentity::brokerPlistName() const { return brokerID() + ".plist"; }

std::string OrvoIdentity::requirement(std::string_view identifier) const {
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
  text += teamID;
  text += "\" and identifier \"";
  text += identifier;
  text += '"';
  return text;
}

}  // namespace orvo
