// ShellQuoting: words written so that a POSIX shell reads them back unchanged.
//
// The agent connector writes command lines that a shell will run later: the
// hook command in an agent's settings and the "claude mcp add" line offered
// for running by hand. Both begin with the path of Orvo's command-line
// client, which may hold spaces or other characters the shell would act on.
// `quote` leaves a word alone when the shell cannot misread it and otherwise
// wraps it in apostrophes, the one quoting form inside which a POSIX shell
// gives no character a meaning.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvo::ShellQuoting {

// The shell form of `word`: the word itself when it is not empty and made
// only of ASCII letters, digits and "@%+=:,./-_"; otherwise the word between
// apostrophes, each apostrophe inside it written as '\'' (close the quotes,
// an escaped apostrophe, reopen them). Every non-ASCII character counts as
// unsafe. Never fails.
//   quote("abc") == "abc"   quote("it's") == "'it'\\''s'"   quote("") == "''"
std::string quote(std::string_view word);

// The quoted words, in order, joined by single spaces; empty for no words.
//   join({"/Applications/My App/tool", "hook"}) == "'/Applications/My App/tool' hook"
std::string join(std::span<const std::string> words);

}  // namespace orvo::ShellQuoting
