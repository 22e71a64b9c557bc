// `orvo status`: whether Orvo runs and answers this client, and how many
// stored keys agents can use.
//
// It asks the broker for the app's endpoint and the app for its list of
// keys, so it fails (69) naming what is missing: the broker, or the app, or
// an app that is not Orvo's.
#pragma once

#include <span>
#include <string>

#include "orvo/client/connector_commands.hpp"

namespace orvo::client {

int statusCommand(std::span<const std::string> words, const Output& output);

}  // namespace orvo::client
