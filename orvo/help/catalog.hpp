// CommandHelp's catalog: the one description of the commands of Orvo's
// command-line client.
//
// It holds every command's name, syntax line, summary, examples and notes,
// sorted into the groups in which they are shown, and the two commands that
// only AI agents run. The client's help and usage texts (rendering.hpp) are
// drawn from it, and the app shows the same groups with their symbols. The
// catalog is fixed data, built once on first use and never changed, so it may
// be read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::CommandHelp {

// Texts in these records compare by Unicode canonical equivalence, as the
// rest of the product compares texts, and hash consistently with that.

// One example line of a command and what it does.
struct Example {
  std::string command;      // a complete command line as the user would type it
  std::string explanation;  // one sentence on what that line does

  friend bool operator==(const Example&, const Example&);
};

struct Command {
  std::string name;     // the command word, also the command's identity
  std::string syntax;   // the syntax line, beginning with "orvo "
  std::string summary;  // one paragraph on what the command does
  std::vector<Example> examples;
  std::vector<std::string> notes;  // further paragraphs; may be empty

  const std::string& id() const { return name; }
  friend bool operator==(const Command&, const Command&);
};

struct Group {
  std::string title;   // the heading, also the group's identity
  std::string symbol;  // the SF Symbols image name the app shows; text help ignores it
  std::vector<Command> commands;

  const std::string& id() const { return title; }
  friend bool operator==(const Group&, const Group&);
};

// A command the client accepts that only AI agents run.
struct Internal {
  std::string name;
  std::string explanation;  // one sentence on who runs it and why

  friend bool operator==(const Internal&, const Internal&);
};

// The whole catalog: five groups in the order shown.
const std::vector<Group>& groups();

// The commands only agents run: "mcp", then "hook".
const std::vector<Internal>& runByAgents();

// The commands of every group, group by group, each in its group's order;
// a fresh copy on each call.
std::vector<Command> commands();

// Every word the client accepts as a command: the commands' names, the
// internal commands' names and "help".
std::set<std::string> allNames();

// The first command whose name is exactly `name` (case-sensitive, no
// abbreviations or aliases), or nothing. The internal commands and "help"
// are not commands in this sense and are not found.
std::optional<Command> command(std::string_view name);

}  // namespace orvo::CommandHelp

// Each record hashes all of its fields in order, consistently with its ==.
template <>
struct std::hash<orvo::CommandHelp::Example> {
  std::size_t operator()(const orvo::CommandHelp::Example& example) const noexcept;
};
template <>
struct std::hash<orvo::CommandHelp::Command> {
  std::size_t operator()(const orvo::CommandHelp::Command& command) const noexcept;
};
template <>
struct std::hash<orvo::CommandHelp::Group> {
  std::size_t operator()(const orvo::CommandHelp::Group& group) const noexcept;
};
template <>
struct std::hash<orvo::CommandHelp::Internal> {
  std::size_t operator()(const orvo::CommandHelp::Internal& internal) const noexcept;
};
