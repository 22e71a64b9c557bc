// CommandHelp's rendering: the client's help and usage texts, made from the
// catalog (catalog.hpp).
//
// There are three kinds of text: the overview of all commands (what
// "orvo help" shows), the help of one command, and the short usage texts for
// a command line the client cannot accept. Each is lines joined by line
// feeds, with one line feed after the last. Paragraphs are word-wrapped to a
// width the caller chooses, counted in user-perceived characters; syntax
// lines, example lines and headings are never wrapped, so they may be wider.
// Every call builds its text anew; nothing fails and nothing is printed here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/help/catalog.hpp"

namespace orvo::CommandHelp {

// The help of the command or internal command `word`, or the overview of all
// commands when there is no word. Nothing when `word` names neither; "help"
// is accepted by the client but has no help text of its own, so it too gives
// nothing. `width` is the number of characters a wrapped line may hold.
std::optional<std::string> text(std::optional<std::string_view> word, int width);

// The general usage text: every command's syntax line, then how to get help.
std::string usage();

// The two-line usage text of the command `word`, or the general usage text
// when there is no such command.
std::string usage(std::string_view word);

// The lines of `paragraph` word-wrapped to `width` characters, each beginning
// with `indent`. Words are the pieces between spaces (U+0020 only; tabs and
// line feeds stay inside words), runs of spaces count as one, and a line may
// reach exactly the width. A word is never split: one that does not fit
// stands on a line of its own, wider than `width`. A text without words gives
// no lines. Any width is accepted, zero and negative ones too: then every
// word stands on a line of its own.
std::vector<std::string> wrap(std::string_view paragraph, int width, std::string_view indent);

}  // namespace orvo::CommandHelp
