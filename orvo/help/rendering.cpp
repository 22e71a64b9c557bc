/*
 * Builds the help and usage texts as vectors of lines and joins them only at the end. text() picks
 * the overview or a single entry. Both routes send a command through commandLines and flowing text
 * through wrap, while headings, syntax lines and example lines are pushed as they are.
 * commandLines puts no empty line at either edge of its block, so the caller that places a block
 * adds the spacing. No state is kept between calls.
 */
#include "orvo/help/rendering.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "orvo/base/text.hpp"

namespace orvo::CommandHelp {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kSummaryIndent = "      ";
constexpr std::string_view kExampleIndent = "      ";
constexpr std::string_view kExplanationIndent = "        ";
constexpr std::string_view kNoteIndent = "      ";
constexpr std::string_view kInternalIndent = "  ";

constexpr std::string_view kOverviewIntro =
    "orvo uses your keys from Orvo without showing them. A run that uses keys asks for Touch ID or "
    "your password first.";
constexpr std::string_view kInternalHeading = "RUN BY YOUR AGENTS";
constexpr std::string_view kOverviewClosing = "More on one command: orvo help COMMAND";

// `more` is taken by value, so the strings moved out of it belong to this call alone.
void append(Lines& lines, Lines more) {
  lines.insert(lines.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
}

// Every line followed by one line feed.
std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The headings are fixed ASCII text, so mapping ASCII letters alone is the
// whole of upper-casing them, and it cannot depend on the locale.
std::string upperCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string internalLine(const Internal& internal) {
  return "orvo " + internal.name + ": " + internal.explanation;
}

// One command's help block: the syntax line, the summary, each example with
// its explanation, and the notes after one empty line when there are any.
Lines commandLines(const Command& command, int width) {
  Lines lines = {"  " + command.syntax};
  append(lines, wrap(command.summary, width, kSummaryIndent));
  for (const Example& example : command.examples) {
    lines.emplace_back();
    lines.push_back(std::string(kExampleIndent) + "$ " + example.command);
    append(lines, wrap(example.explanation, width, kExplanationIndent));
  }
  if (!command.notes.empty()) {
    lines.emplace_back();
    for (const std::string& note : command.notes) append(lines, wrap(note, width, kNoteIndent));
  }
  return lines;
}

Lines overviewLines(int width) {
  Lines lines = wrap(kOverviewIntro, width, "");
  for (const Group& group : groups()) {
    lines.emplace_back();
    lines.push_back(upperCased(group.title));
    for (const Command& each : group.commands) {
      lines.emplace_back();
      append(lines, commandLines(each, width));
    }
  }
  lines.emplace_back();
  lines.emplace_back(kInternalHeading);
  // Unlike the command blocks, these entries follow one another without an empty line.
  for (const Internal& internal : runByAgents()) {
    append(lines, wrap(internalLine(internal), width, kInternalIndent));
  }
  lines.emplace_back();
  lines.emplace_back(kOverviewClosing);
  return lines;
}

std::optional<Lines> wordLines(std::string_view word, int width) {
  // Commands are tried first, so a command would win over an internal entry of the same name.
  if (const auto found = command(word)) return commandLines(*found, width);
  for (const Internal& internal : runByAgents()) {
    if (internal.name == word) return wrap(internalLine(internal), width, "");
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> wrap(std::string_view paragraph, int width, std::string_view indent) {
  Lines lines;
  std::string current(indent);
  // Comparing bytes is enough here: an added word is never empty, so even one makes the line
  // longer than its indent.
  const auto holdsWord = [&] { return current.size() > indent.size(); };
  std::size_t start = 0;
  while (start < paragraph.size()) {
    // npos is the largest std::size_t, so std::min turns "no further space" into the end of the
    // paragraph.
    const std::size_t end = std::min(paragraph.find(' ', start), paragraph.size());
    const std::string_view word = paragraph.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // The indent counts towards the width. With no indent and width 4, "a" and "bb" make 1 + 1 + 2
    // = 4 and stay together; "ccc" would make 4 + 1 + 3 = 8 and starts a new line. The first word
    // of a line skips the test, so an overlong one leaves no bare indent behind. std::cmp_greater
    // keeps a negative width below every count, where a plain > would convert it to a huge
    // unsigned number.
    if (holdsWord() &&
        std::cmp_greater(text::characterCount(current) + 1 + text::characterCount(word), width)) {
      lines.push_back(std::move(current));
      current = std::string(indent);
    }
    if (holdsWord()) current += ' ';
    current += word;
  }
  if (holdsWord()) lines.push_back(std::move(current));
  return lines;
}

std::optional<std::string> text(std::optional<std::string_view> word, int width) {
  if (!word) return joined(overviewLines(width));
  if (const auto lines = wordLines(*word, width)) return joined(*lines);
  return std::nullopt;
}

std::string usage() {
  Lines lines = {"usage:"};
  for (const Command& each : commands()) lines.push_back("  " + each.syntax);
  // "help" has no catalog entry, so the loop above does not produce its line.
  lines.emplace_back("  orvo help [COMMAND]");
  lines.emplace_back();
  lines.emplace_back("Run \u201Corvo help\u201D for what each command does.");
  return joined(lines);
}

std::string usage(std::string_view word) {
  const auto found = command(word);
  // Internal commands are not looked up here, so they get the general text although text() has
  // help for them.
  if (!found) return usage();
  return "usage: " + found->syntax + "\nRun \u201Corvo help " + std::string(word) +
         "\u201D for details.\n";
}

}  // namespace orvo::CommandHelp
