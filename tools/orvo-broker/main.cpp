// orvo-broker: the per-user daemon where the Orvo app publishes its agent
// endpoint and Orvo's command-line client looks it up. It takes no options.
#include <cstddef>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "orvo/broker/hardening.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/broker/lifecycle.hpp"
#include "orvo/platform/os/memory.hpp"

namespace {

int cannotServe(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  return 1;
}

}  // namespace

// The broker's threads come and go with its connections, and it allocates
// little: one arena keeps what a burst of them took from staying with the
// process, at no cost that its lookups show.
constexpr int kMallocArenas = 1;

// The check of a peer reads its executable in pieces of 64 KiB: taken from
// a mapping of their own, they do not leave a heap grown by that much
// resident between checks.
constexpr std::size_t kMappedAllocationBytes = 64 * 1024;

int main(int argc, char** argv) {
  orvo::platform::os::limitMallocArenas(kMallocArenas);
  orvo::platform::os::mapAllocationsOfAtLeast(kMappedAllocationBytes);
  orvo::HardeningGroups hardening;
  try {
    hardening = orvo::beginProgram();
    orvo::takeRoleGroup(hardening.broker);
  } catch (const std::exception& error) {
    return cannotServe(std::string("orvo-broker: cannot serve: ") + error.what() + "\n");
  }
  const auto identity = orvo::OrvoIdentity::current();
  if (!identity) return cannotServe(orvo::brokerNoIdentityMessage());
  if (const auto group = hardening.heldByTheUser()) {
    return cannotServe(orvo::brokerRefusalForMember(*group));
  }
  orvo::checkPeersByGroup(hardening, *identity);
  try {
    orvo::serveBroker(*identity,
                      std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& error) {
    // A service that cannot be set up, most often because another broker
    // already serves it: say so rather than end on an unhandled exception.
    return cannotServe(std::string("orvo-broker: cannot serve: ") + error.what() + "\n");
  }
}
