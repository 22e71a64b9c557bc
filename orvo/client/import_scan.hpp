// `orvo import` and `orvo scan`: keys brought in from .env files, and
// stored keys looked for where they leaked.
//
//   orvo import FILE… [--project PROJECT] [--replace | --trash | --keep]
//       The app reads the files itself and asks the user; then each file's
//       values can be replaced with orvo:// references (a backup beside it
//       first, the rest of the file byte for byte), the file moved to the
//       Trash, or kept. At a terminal the client asks which; without one it
//       keeps the file and says how to choose the others. A file that
//       changed since the import is not rewritten.
//   orvo scan [PATH…]
//       The places where stored keys stand, one line each, never a value;
//       exit 1 when any was found, 0 when none, 69 when the app could not
//       be asked. While the app scans, a status line on standard error says
//       how long it has run, when standard error is a terminal
//       (`statusColumns` its width); Ctrl-C erases it and ends the command
//       (the app stops scanning once the command has ended).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "orvo/client/connector_commands.hpp"

namespace orvo::client {

// The user's answer to a question asked at a terminal, or nothing when
// there is no terminal to ask at.
using AskUser = std::function<std::optional<std::string>(const std::string& question)>;

int importCommand(std::span<const std::string> words,
                  const std::map<std::string, std::string>& environment,
                  const std::filesystem::path& home, const AskUser& ask, const Output& output);

int scanCommand(std::span<const std::string> words, std::optional<std::size_t> statusColumns,
                const Output& output);

}  // namespace orvo::client
