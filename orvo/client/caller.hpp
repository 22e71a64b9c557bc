// Who the client asks for: the application it runs under, as the app is
// told it in each request (ClientInfo.caller) and as `orvo whoami` shows it.
//
// On Linux this names an application; it proves nothing, since any program
// of the user can start itself under any name. The app never lets it stand
// in for the user's consent.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

#include "orvo/client/connector_commands.hpp"
#include "orvo/protocol/records.hpp"

namespace orvo::client {

// The caller for a request, with no developer team (Linux applications carry
// no signature to take one from); nothing when no application can be told.
std::optional<CallerApp> caller(const std::map<std::string, std::string>& environment);

// `orvo whoami`: the caller's name, identifier and developer.
int whoamiCommand(std::span<const std::string> words,
                  const std::map<std::string, std::string>& environment, const Output& output);

}  // namespace orvo::client
