/*
 * Builds the fixed command catalog, answers look-ups in it, and defines equality and hashing for
 * its records. One small function per command returns a filled-in record; buildGroups() and
 * buildRunByAgents() gather these into two lists, kept in function-local statics from the first
 * call to groups() or runByAgents(). The look-ups walk those lists through the same two accessors
 * and hand out copies, so callers cannot alter the shared data. Equality and hashing both go
 * through the canonical text functions and cover the same fields, so a field added to a record has
 * to be added to both.
 */
#include "orvo/help/catalog.hpp"

#include <algorithm>

#include "orvo/base/text.hpp"
#include "orvo/agents/agent_kind.hpp"
#include "orvo/help/internal/agents_note.hpp"

namespace orvo::CommandHelp {
namespace {

// Stands in for the vector's own ==, which would compare the strings byte by byte and so disagree
// with the canonical hashes of the notes.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // With both end iterators given, lists of different lengths compare unequal and neither is read
  // past its end.
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const std::string& x, const std::string& y) { return text::canonicallyEqual(x, y); });
}

// Mixes `value` into `seed`, so that the order of the mixed values matters.
void combine(std::size_t& seed, std::size_t value) {
  // The shifted copies of the old seed make the result depend on what was mixed before. The added
  // constant keeps a zero value from leaving a zero seed at zero, so an empty list's length still
  // changes the hash.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Must stay paired with text::canonicallyEqual in the == operators: texts that compare equal have
// to hash alike, or unordered containers would miss them.
void combineText(std::size_t& seed, std::string_view text) {
  combine(seed, text::canonicalHash(text));
}

// A list mixes in its length first, so that moving an element from one list
// to the next changes the hash.
template <class T, class Hasher>
void combineList(std::size_t& seed, const std::vector<T>& list, Hasher hasher) {
  // For example, the lists {x}, {} mix 1, x, 0 while {}, {x} mix 0, 1, x; without the lengths both
  // would mix x alone.
  combine(seed, list.size());
  for (const T& element : list) combine(seed, hasher(element));
}

// Starts the overloads that build on each other: a Group's hash uses its Commands' hashes, and a
// Command's uses its Examples'. Each has to be declared before the overload that calls it.
std::size_t hashOf(const Example& example) {
  std::size_t seed = 0;
  combineText(seed, example.command);
  combineText(seed, example.explanation);
  return seed;
}

std::size_t hashOf(const Command& command) {
  std::size_t seed = 0;
  combineText(seed, command.name);
  combineText(seed, command.syntax);
  combineText(seed, command.summary);
  // The lambda picks the overload; the bare name hashOf is an overload set, from which the
  // template could not deduce Hasher.
  combineList(seed, command.examples, [](const Example& example) { return hashOf(example); });
  // Notes are plain strings, so they are hashed as texts directly, matching sameTexts in ==.
  combineList(seed, command.notes,
              [](const std::string& note) { return text::canonicalHash(note); });
  return seed;
}

std::size_t hashOf(const Group& group) {
  std::size_t seed = 0;
  combineText(seed, group.title);
  combineText(seed, group.symbol);
  combineList(seed, group.commands, [](const Command& command) { return hashOf(command); });
  return seed;
}

std::size_t hashOf(const Internal& internal) {
  std::size_t seed = 0;
  combineText(seed, internal.name);
  combineText(seed, internal.explanation);
  return seed;
}

// The designated initialisers here and in the functions below have to follow the order in which
// Command declares its fields; C++ rejects any other order.
Command execCommand() {
  return {
      .name = "exec",
      .syntax =
          "orvo exec [--env VAR=project/name \u2026] [--env-file FILE] [--timeout SECONDS] -- "
          "COMMAND [ARGS\u2026]",
      .summary =
          "Runs a command with keys from Orvo in its environment. Orvo asks for Touch ID or your "
          "password first, and masks the keys in the command's output.",
      .examples =
          {
              {"orvo exec --env STRIPE_KEY=shop/stripe -- npm run deploy",
               "Gives npm the key stripe from the project shop, as STRIPE_KEY."},
              {"orvo exec --env-file .env -- npm run dev",
               "Takes the keys from the orvo:// references in .env; its other lines are passed as "
               "they are."},
              {"orvo exec -- npm run dev",
               "With no --env, ./.env is used when it has orvo:// references."},
          },
      .notes =
          {
              "Everything after -- is the command. --env wins over a .env line for the same "
              "variable.",
              "No time limit unless --timeout. The command gets the terminal, so prompts and "
              "Ctrl-C "
              "work.",
              "The approval panel can allow the same command in the same folder for 8 hours "
              "(Orvo \u203A Apps).",
              "Exits with the command's own code; 77 when you decline or the app isn't allowed.",
          },
  };
}

Command importCommand() {
  return {
      .name = "import",
      .syntax = "orvo import FILE\u2026 [--project PROJECT]",
      .summary =
          "Opens a .env file in Orvo for review. Nothing is saved until you confirm in the "
          "window, with one Touch ID or your password.",
      .examples =
          {
              {"orvo import .env", "The project is guessed from the folder."},
              {"orvo import .env --project shop", "Saves the keys in the project shop."},
          },
      .notes = {"Afterwards Orvo offers to replace the values in the file with orvo:// references, "
                "move it to the Trash, or keep it."},
  };
}

Command scanCommand() {
  return {
      .name = "scan",
      .syntax = "orvo scan [PATH\u2026]",
      .summary =
          "Looks for your stored keys in plain text: in files and folders, and in their "
          "repository's git history.",
      .examples =
          {
              {"orvo scan",
               "The same as Scan Now: agent transcripts, shell history, your keys' folders and "
               "their "
               "git history."},
              {"orvo scan .", "This folder and its repository's history, from the start."},
          },
      .notes =
          {
              "Prints places only (file and line), never values. Results also show in "
              "Orvo \u203A Leak Scan.",
              "Exits 1 when it finds a stored key, so a script or git hook can stop on it.",
          },
  };
}

// The one command whose notes are computed: the agent names come from AgentKind::allCases(), so
// the help follows that list without an edit here.
Command connectCommand() {
  return {
      .name = "connect",
      .syntax = "orvo connect AGENT [--no-masking]",
      .summary =
          "Adds Orvo to an agent's settings, with hooks that mask stored keys in what the "
          "agent sees.",
      .examples =
          {
              {"orvo connect claude-code", "Orvo's tools and masking for Claude Code."},
              {"orvo connect codex --no-masking", "Orvo's tools only, without the masking hooks."},
          },
      .notes = {internal::agentsNote(AgentKind::allCases())},
  };
}

// The empty notes are written out; they still count in the hash, as a list of length 0.
Command disconnectCommand() {
  return {
      .name = "disconnect",
      .syntax = "orvo disconnect AGENT",
      .summary =
          "Takes Orvo out of an agent's settings. Its other settings stay as they are, and a "
          "backup is kept next to each file.",
      .examples = {{"orvo disconnect codex", "Codex no longer starts Orvo."}},
      .notes = {},
  };
}

Command agentsCommand() {
  return {
      .name = "agents",
      .syntax = "orvo agents",
      .summary =
          "Lists every agent, whether Orvo is connected to it and whether masking is on, then "
          "how to add Orvo to any other MCP client.",
      .examples = {{"orvo agents", "The same as Orvo \u203A AI Agents."}},
      .notes = {},
  };
}

Command hooksCommand() {
  return {
      .name = "hooks",
      .syntax = "orvo hooks install | uninstall | status",
      .summary = "Manages Claude Code's masking hooks alone, without touching its MCP settings.",
      .examples =
          {
              {"orvo hooks status", "Shows each hook; exits 1 when one is missing."},
              {"orvo hooks install", "Adds them, or points them at this Orvo."},
          },
      .notes = {},
  };
}

Command statusCommand() {
  return {
      .name = "status",
      .syntax = "orvo status",
      .summary =
          "Checks that Orvo is running and answers this app, and says how many keys agents can "
          "use.",
      .examples = {{"orvo status", "Prints \u201CConnected to Orvo.\u201D and the count."}},
      .notes = {"The first time from an app, Orvo asks you to allow it (Orvo \u203A Apps)."},
  };
}

Command whoamiCommand() {
  return {
      .name = "whoami",
      .syntax = "orvo whoami",
      .summary =
          "Shows which app Orvo sees as the caller: its name, identifier and developer. Works "
          "even when Orvo isn't running.",
      .examples = {{"orvo whoami", "The first thing to check when a request is refused."}},
      .notes = {},
  };
}

// The order here is the order in which groups(), commands() and command() go through the catalog.
// A new command has to be placed in one of these groups, since the look-ups find it only through
// them.
std::vector<Group> buildGroups() {
  return {
      {"Use keys in a command", "play.rectangle", {execCommand()}},
      {"Bring keys in", "square.and.arrow.down", {importCommand()}},
      {"Find leaks", "doc.text.magnifyingglass", {scanCommand()}},
      {"Connect AI agents",
       "sparkles",
       {connectCommand(), disconnectCommand(), agentsCommand(), hooksCommand()}},
      {"Check things", "checkmark.circle", {statusCommand(), whoamiCommand()}},
  };
}

// Kept apart from the groups, so these names are accepted by allNames() but are not found by
// command() or listed by commands().
std::vector<Internal> buildRunByAgents() {
  return {
      {"mcp", "The MCP server your AI agents start. orvo connect sets it up; you never type it."},
      {"hook", "Run by an agent's hooks to mask stored keys in what it sees."},
  };
}

}  // namespace

namespace internal {

// Joins the agents' raw values in the order given, without sorting or removing duplicates. Two
// agents give "AGENT is one of: vscode, claude-code."; an empty span gives "AGENT is one of: ."
// with no name.
std::string agentsNote(std::span<const AgentKind> agents) {
  std::string note = "AGENT is one of: ";
  for (std::size_t i = 0; i < agents.size(); ++i) {
    // The separator goes before each name but the first, so none trails before the full stop.
    if (i > 0) note += ", ";
    note += agents[i].rawValue();
  }
  note += ".";
  return note;
}

}  // namespace internal

// Fields are compared one to one, so the same two texts in swapped fields are not equal.
bool operator==(const Example& a, const Example& b) {
  return text::canonicallyEqual(a.command, b.command) &&
         text::canonicallyEqual(a.explanation, b.explanation);
}

// The examples compare through Example's own ==, in order and with their count; the notes need
// sameTexts, because std::string has only a bytewise ==.
bool operator==(const Command& a, const Command& b) {
  return text::canonicallyEqual(a.name, b.name) && text::canonicallyEqual(a.syntax, b.syntax) &&
         text::canonicallyEqual(a.summary, b.summary) && a.examples == b.examples &&
         sameTexts(a.notes, b.notes);
}

// Compares the commands in depth and in order, down to their examples and notes.
bool operator==(const Group& a, const Group& b) {
  return text::canonicallyEqual(a.title, b.title) && text::canonicallyEqual(a.symbol, b.symbol) &&
         a.commands == b.commands;
}

bool operator==(const Internal& a, const Internal& b) {
  return text::canonicallyEqual(a.name, b.name) &&
         text::canonicallyEqual(a.explanation, b.explanation);
}

const std::vector<Group>& groups() {
  // A function-local static is initialised exactly once, even when several
  // threads arrive at once, and is never changed afterwards.
  static const std::vector<Group> catalog = buildGroups();
  // Returns a reference to the one stored list, so repeated calls give the same address and cost
  // no copy.
  return catalog;
}

const std::vector<Internal>& runByAgents() {
  // A separate static from the one in groups(): either list can be built first, and using one does
  // not build the other.
  static const std::vector<Internal> internals = buildRunByAgents();
  return internals;
}

// Flattens the groups into a new vector of full copies, which the caller may change or keep
// without touching the catalog.
std::vector<Command> commands() {
  std::vector<Command> all;
  for (const Group& group : groups()) {
    all.insert(all.end(), group.commands.begin(), group.commands.end());
  }
  return all;
}

std::set<std::string> allNames() {
  // "help" is in neither list, so it is added by hand. The set sorts the names and merges
  // duplicates, so the result does not keep catalog order.
  std::set<std::string> names = {"help"};
  for (const Group& group : groups()) {
    for (const Command& each : group.commands) names.insert(each.name);
  }
  for (const Internal& internal : runByAgents()) names.insert(internal.name);
  return names;
}

// Returns a copy of the whole record, found by a linear search through the groups.
std::optional<Command> command(std::string_view name) {
  for (const Group& group : groups()) {
    for (const Command& each : group.commands) {
      // Compares bytes, unlike the records' canonical ==, so a name in another case or with a
      // trailing blank is not found.
      if (each.name == name) return each;
    }
  }
  return std::nullopt;
}

}  // namespace orvo::CommandHelp

// The qualified call reaches hashOf although it sits in an unnamed namespace, because that
// namespace's members are visible through the enclosing one within this source file. The four
// specialisations therefore have to be defined here.
std::size_t std::hash<orvo::CommandHelp::Example>::operator()(
    const orvo::CommandHelp::Example& example) const noexcept {
  return orvo::CommandHelp::hashOf(example);
}

std::size_t std::hash<orvo::CommandHelp::Command>::operator()(
    const orvo::CommandHelp::Command& command) const noexcept {
  return orvo::CommandHelp::hashOf(command);
}

std::size_t std::hash<orvo::CommandHelp::Group>::operator()(
    const orvo::CommandHelp::Group& group) const noexcept {
  return orvo::CommandHelp::hashOf(group);
}

std::size_t std::hash<orvo::CommandHelp::Internal>::operator()(
    const orvo::CommandHelp::Internal& internal) const noexcept {
  return orvo::CommandHelp::hashOf(internal);
}
