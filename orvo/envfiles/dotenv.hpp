// DotEnv: reading .env files, and writing references back into them.
//
// A .env file holds lines of the form NAME=value, optionally preceded by
// "export", with values unquoted or in apostrophes, double quotes or
// backquotes. `parse` turns a file's text into its assignments, each with the
// exact byte range of its value's text, so that `rewrite` can put an
// orvo:// reference in place of a secret value and leave every other byte of
// the file as it was. `environment` splits the assignments into plain values
// and references, which is how a command run with an env file takes its keys.
// All three are pure functions on texts; none reads or writes a file, and
// none fails.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/envfiles/reference.hpp"

namespace orvo {

// One assignment of a .env file.
struct DotEnvEntry {
  // How the value was written: unquoted, in apostrophes, in double quotes or
  // in backquotes (grave accents).
  enum class Quote { none, single, double_, backtick };

  // ASCII letters, digits, "_", "." and "-", starting with a letter or "_".
  std::string name;
  // The value without its quotes; for double quotes with escapes resolved.
  std::string value;
  Quote quote = Quote::none;
  // Whether the assignment was preceded by "export" and a blank.
  bool exported = false;
  // The 1-based line on which the assignment begins, counted by line feeds.
  int line = 1;
  // The value's text is bytes valueStart up to, not including, valueEnd,
  // quotes included, counted from the start of the text (a byte-order mark
  // included).
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;

  // The value read as a reference text, or nothing; a single-quoted value,
  // which a shell would take literally, never gives one.
  std::optional<OrvoReference> reference() const;

  // Whether the value holds "${" and is not single-quoted, so that a shell or
  // a dotenv loader would expand variables in it.
  bool interpolates() const;

  // All seven fields equal; the name and the value compare by Unicode
  // canonical equivalence, as texts do everywhere in the product.
  friend bool operator==(const DotEnvEntry& a, const DotEnvEntry& b);
};

namespace DotEnv {

// The assignments of a .env text, in the order in which they stand; a name
// assigned twice gives two entries. Lines are read as follows (blanks are
// space and tab only):
//   - a leading UTF-8 byte-order mark is skipped, but counts for offsets;
//   - blank lines and lines whose first non-blank byte is "#" or a carriage
//     return are passed over;
//   - "export" followed by blanks marks the entry exported;
//   - a name, blanks, "=", blanks, then the value;
//   - a value opening with an apostrophe, a double quote or a backquote runs
//     to the matching closing quote, across lines; inside double quotes "\n",
//     "\t" and "\r" stand for line feed, tab and carriage return, and a
//     backslash before a double quote, "$" or a backslash for that character;
//     in double and backquoted values CR LF becomes LF; whatever follows the
//     closing quote on its line is ignored;
//   - a quote that is never closed is read as part of an unquoted value;
//   - an unquoted value ends at a line break or at a "#" that follows a
//     blank, and its trailing blanks are dropped.
// A line that is not an assignment gives no entry. Bytes that are not valid
// UTF-8 become U+FFFD in the name and the value; the offsets still count the
// text's own bytes. Never fails.
std::vector<DotEnvEntry> parse(std::string_view text);

// A value to replace: the entry, as parse gave it for the same text, and the
// reference whose text takes the value's place.
struct Replacement {
  DotEnvEntry entry;
  OrvoReference reference;
};

// The text with each replacement's value (its quotes included) replaced by
// the reference text, and every other byte unchanged. The reference is
// written bare, except where the replaced value was quoted and more text
// follows its closing quote on the line (`KEY="abc"#x`, `KEY='abc' x`):
// there the bare reference would run on into that text and name another
// key, so it is written in double quotes, or in backquotes when a double
// quote would close an earlier value whose quote was never closed; when
// both would, it is written bare and followed by " #", which turns the rest
// of the line, ignored before, into a comment. Either way the line reads
// back as the given reference. Replacements are applied from the last
// value to the first; one whose range is reversed or reaches past the end
// of the text as it stands is passed over. When the text is valid UTF-8, so
// is the result (a range that splits a character leaves U+FFFD); a text
// that is not valid UTF-8 keeps its bytes as they are. Never fails.
std::string rewrite(std::string_view text, const std::vector<Replacement>& replacing);

// The variables of a set of entries: those whose value reads as a reference,
// and the rest with their values as they are.
struct Environment {
  std::map<std::string, std::string> plain;
  std::map<std::string, OrvoReference> references;
};

// Splits `entries` into plain values and references by name; for a name
// assigned more than once the last entry decides alone, so a name lands in
// at most one of the two maps. Never fails.
Environment environment(const std::vector<DotEnvEntry>& entries);

}  // namespace DotEnv
}  // namespace orvo
