// orvo-probe: a diagnostic peer of orvo-broker.
//
//   orvo-probe serve          as the app: serve the agent service, published to the broker
//   orvo-probe lookup         as the helper: whether the broker holds an endpoint
//   orvo-probe perform JSON   as the helper: send one agent request, print the answer
//   orvo-probe --help         the usage and the exit statuses, on standard output
#include <cstdio>
#include <exception>
#include <string_view>

#include "orvo/broker/hardening.hpp"
#include "orvo/broker/identity.hpp"
#include "probe.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: orvo-probe serve | orvo-probe lookup | orvo-probe perform JSON\n"
    "       orvo-probe --help | --version\n";

constexpr std::string_view kHelp =
    "\n"
    "A diagnostic peer of orvo-broker, for the team and app of its own signature.\n"
    "  serve         as the app: serve the agent service and publish its endpoint to\n"
    "                the broker; runs until the broker goes away or it is stopped\n"
    "  lookup        as the helper: say whether the broker holds an endpoint\n"
    "  perform JSON  as the helper: send one agent request to the endpoint the broker\n"
    "                holds, and print the answer's JSON\n"
    "\n"
    "Exit status: 0 done; 1 the broker holds no endpoint; 64 a wrong command line;\n"
    "65 JSON that is no agent request; 69 nothing serves the broker's service, or it\n"
    "turned this probe away, or the app went away, or what serves it is not Orvo's;\n"
    "75 no answer in time; 76 an answer that is no agent response; 77 not signed\n"
    "with a team identity, or by a team whose trust anchor is not trusted here.\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return orvo::probe::usage;
}

}  // namespace

int main(int argc, char** argv) {
  orvo::HardeningGroups hardening;
  try {
    hardening = orvo::beginProgram();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvo-probe: %s\n", error.what());
    return orvo::probe::unavailable;
  }
  const std::string_view command = argc >= 2 ? argv[1] : "";
  if (argc == 2 && (command == "--help" || command == "-h")) {
    std::printf("%s%s", kUsage.data(), kHelp.data());
    return orvo::probe::ok;
  }
  if (argc == 2 && command == "--version") {
    std::printf("orvo-probe %s\n", ORVO_VERSION);
    return orvo::probe::ok;
  }
  const bool known = (argc == 2 && (command == "serve" || command == "lookup")) ||
                     (argc == 3 && command == "perform");
  if (!known) return usage();

  const auto identity = orvo::OrvoIdentity::current();
  if (!identity) {
    std::fprintf(stderr, "orvo-probe: %s\n", orvo::describeMissingIdentity().c_str());
    return orvo::probe::notSigned;
  }
  orvo::checkPeersByGroup(hardening, *identity);
  if (command == "serve") orvo::probe::serve(*identity);
  if (command == "lookup") return orvo::probe::lookup(*identity);
  return orvo::probe::perform(*identity, argv[2]);
}
