/*
 * Reads the group names of the running program and turns them into process state and peer checks.
 * beginProgram comes first and hands back the groups. takeRoleGroup then settles the group and
 * capabilities of a daemon, while checkPeersByGroup has to wait for the identity, which supplies
 * the identifiers that the groups are paired with. An empty name stands for no group, and with all
 * three empty these steps leave the process as it was.
 */
#include "orvo/broker/hardening.hpp"

#include <exception>

#include "orvo/platform/bundle/bundle.hpp"
#include "orvo/platform/codesign/hardening.hpp"
#include "orvo/platform/os/credentials.hpp"
#include "orvo/platform/os/inheritance.hpp"

namespace orvo {

HardeningGroups HardeningGroups::ofThisProgram() {
  try {
    const auto& bundle = platform::bundle::Bundle::main();
    return HardeningGroups{bundle.infoString("OrvoAppGroup").value_or(""),
                           bundle.infoString("OrvoHelperGroup").value_or(""),
                           bundle.infoString("OrvoBrokerGroup").value_or("")};
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::pair<std::string, std::string>> HardeningGroups::byIdentifier(
    const OrvoIdentity& identity) const {
  std::vector<std::pair<std::string, std::string>> roles;
  // A role without a group gets no pair, so with only `broker` set the result is a single pair.
  if (!app.empty()) roles.emplace_back(identity.appBundleID, app);
  if (!helper.empty()) roles.emplace_back(identity.helperID(), helper);
  if (!broker.empty()) roles.emplace_back(identity.brokerID(), broker);
  return roles;
}

std::optional<std::string> HardeningGroups::heldByTheUser() const {
  // The order decides which name is reported when the user belongs to several groups.
  for (const std::string* name : {&app, &helper, &broker}) {
    const auto group = platform::os::groupNamed(*name);
    if (group && platform::os::userBelongsTo(*group)) return *name;
  }
  return std::nullopt;
}

HardeningGroups beginProgram() {
  HardeningGroups groups = HardeningGroups::ofThisProgram();
  if (groups.enabled()) {
    platform::os::closeInheritedDescriptors();
    platform::os::makeNotDumpable();
  }
  return groups;
}

void takeRoleGroup(const std::string& name) {
  if (name.empty()) return;
  const auto group = platform::os::groupNamed(name);
  // The group has to be taken before the capabilities are dropped, since taking it needs
  // CAP_SETGID.
  if (group && platform::os::takeGroupByCapability(*group)) return;
  platform::os::dropCapabilities();
}

void checkPeersByGroup(const HardeningGroups& groups, const OrvoIdentity& identity) {
  if (!groups.enabled()) return;
  platform::codesign::Hardening::configure(
      platform::codesign::Hardening::rolesNamed(groups.byIdentifier(identity), identity.teamID));
}

std::string brokerRefusalForMember(const std::string& group) {
  return "orvo-broker: cannot serve: the user belongs to the group " + group +
         ", which only Orvo's installed programs may hold\n";
}

}  // namespace orvo
