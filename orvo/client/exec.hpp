// `orvo exec`: runs a command with keys from Orvo in its environment, their
// values masked in everything it prints.
//
//   orvo exec [--env VAR=project/name …] [--env-file FILE] [--timeout SECONDS] -- COMMAND [ARGS…]
//
// The variables come from --env (each a key path), from --env-file FILE, or,
// with neither, from ./.env when it holds orvo:// references; a .env's plain
// lines are passed as they are, and --env wins over a .env line for the same
// variable. The app is asked with a run request (the command as one shell
// text, the folder, each variable's reference, who asks); on its grant the
// command runs with the values (orvo/platform/exec), every byte it prints
// through a masking stream (orvo/masking) per output, and runFinished is
// sent however it ends.
//
// The exit status is the command's own, or 128 + the signal that ended it;
// 77 when the app declines, refuses or does not answer; 69 for the app's
// failure; 64 for a command line it cannot take; 66 for a .env file it
// cannot read.
#pragma once

#include <map>
#include <span>
#include <string>

#include "orvo/client/connector_commands.hpp"

namespace orvo::client {

int execCommand(std::span<const std::string> words,
                const std::map<std::string, std::string>& environment, const Output& output);

}  // namespace orvo::client
