// The command-line client `orvo`: one call from the words of its command line
// to its exit status.
//
// It reads the command word and hands the rest to that command: the help
// texts of the catalog at the terminal's width, the connector's commands on
// the agents' settings, and `whoami` and `status`. A word that is no command
// gets the general usage and the nearest command; a command that cannot
// take its words gets its own usage, both with status 64. Everything it says
// goes through `output`, so tests see it and tools/orvo only wires it up.
//
//   orvo::client::Invocation call{.words = {"agents"}, ...};
//   const int status = orvo::client::run(call);
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvo/client/connector_commands.hpp"

namespace orvo::client {

struct Invocation {
  std::vector<std::string> words;  // the command line after the program's name
  std::map<std::string, std::string> environment;
  std::filesystem::path home;  // the user's home folder
  std::string clientPath;      // where this client is installed, written into agents' settings
  std::string version;
  std::size_t width = 80;  // of standard output, for the help texts
  // The width of standard error when it is a terminal, where a long command
  // shows a status line; nothing when it is not one.
  std::optional<std::size_t> statusColumns;
  Output output;
  // Up to the given number of bytes of standard input, for the commands
  // that read an agent's message there.
  std::function<std::string(std::size_t)> readInput;
  // A question put to the user at the terminal, and the line typed; nothing
  // without a terminal.
  std::function<std::optional<std::string>(const std::string&)> askUser;
};

int run(const Invocation& invocation);

}  // namespace orvo::client
