// orvo-probe: a diagnostic peer of orvo-broker.
//
//   orvo-probe serve          as the app: serve the agent service, published to the broker
//   orvo-probe lookup         as the helper: whether the broker holds an endpoint
//   orvo-probe perform JSON   as the helper: send one agent request, print the answer
#include <cstdio>
#include <string_view>

#include "orvo/broker/identity.hpp"
#include "probe.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: orvo-probe serve | orvo-probe lookup | orvo-probe perform JSON\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return orvo::probe::usage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  const bool known = (argc == 2 && (command == "serve" || command == "lookup")) ||
                     (argc == 3 && command == "perform");
  if (!known) return usage();

  const auto identity = orvo::OrvoIdentity::current();
  if (!identity) {
    std::fputs("orvo-probe: not signed with a team identity\n", stderr);
    return orvo::probe::notSigned;
  }
  if (command == "serve") orvo::probe::serve(*identity);
  if (command == "lookup") return orvo::probe::lookup(*identity);
  return orvo::probe::perform(*identity, argv[2]);
}
