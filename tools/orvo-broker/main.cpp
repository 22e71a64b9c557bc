// orvo-broker: the per-user daemon where the Orvo app publishes its agent
// endpoint and Orvo's command-line client looks it up. It takes no options.
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "orvo/broker/identity.hpp"
#include "orvo/broker/lifecycle.hpp"

int main(int argc, char** argv) {
  const auto identity = orvo::OrvoIdentity::current();
  if (!identity) {
    const auto message = orvo::kBrokerNoIdentityMessage;
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 1;
  }
  try {
    orvo::serveBroker(*identity,
                      std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& error) {
    // A service that cannot be set up, most often because another broker
    // already serves it: say so rather than end on an unhandled exception.
    const std::string message = std::string("orvo-broker: cannot serve: ") + error.what() + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 1;
  }
}
