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
//
// `parseCompact` reads the same assignments, by the same rules and with the
// same fields, for callers that read large files: its entries are views
// into the caller's text wherever a value is the text's own bytes, and into
// one buffer of the result only where a value had to change. On a file of
// usual lines they take less memory than its text, where `parse`'s entries
// and strings take more than twice as much, and they need no allocation per
// entry. Read into one DotEnvEntries again and again, they need none for a
// file no larger than those read before:
//
//   const std::string text = readFile(path);  // must outlive `entries`
//   const DotEnvEntries entries = DotEnv::parseCompact(text);
//   for (const DotEnvEntryView& entry : entries) {
//     if (entry.name == "DATABASE_URL") use(entry.value);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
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

class DotEnvEntries;
namespace DotEnv {
// Described below, with parse.
DotEnvEntries parseCompact(std::string_view text);
void parseCompact(std::string_view text, DotEnvEntries& entries);
}  // namespace DotEnv

// One assignment of a .env file as a view: DotEnvEntry's fields, with the
// name and the value borrowed rather than owned. Both point into the text
// that was read or into the DotEnvEntries object that gave the view, so a
// view is valid only while both of them live.
struct DotEnvEntryView {
  std::string_view name;
  std::string_view value;
  DotEnvEntry::Quote quote = DotEnvEntry::Quote::none;
  bool exported = false;
  int line = 1;
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;

  // As DotEnvEntry's, for the same value and quote.
  std::optional<OrvoReference> reference() const;
  bool interpolates() const;

  // The same assignment with its name and value copied: the entry that
  // DotEnv::parse gives for it.
  DotEnvEntry entry() const;
};

// The assignments of one text as DotEnv::parseCompact reads them, in text
// order. Each is kept in 28 bytes: 32-bit offsets into the text, and for a
// value that differs from its text (escapes resolved, CR LF folded, invalid
// UTF-8 replaced) the place of its bytes in a buffer that the entries own.
// The views that indexing and iteration give are made from these on the
// way out. The entries refer to the text they were read from and must not
// outlive it; copies and moves keep referring to that same text.
class DotEnvEntries {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DotEnvEntryView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DotEnvEntryView;

    Iterator() = default;
    DotEnvEntryView operator*() const { return (*entries_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class DotEnvEntries;
    Iterator(const DotEnvEntries* entries, std::size_t index) : entries_(entries), index_(index) {}

    const DotEnvEntries* entries_ = nullptr;
    std::size_t index_ = 0;
  };

  DotEnvEntries() = default;

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // The entry at `index`, which must be below size().
  DotEnvEntryView operator[](std::size_t index) const;
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, slots_.size()}; }

  // Every entry copied out, as DotEnv::parse gives them for the same text.
  std::vector<DotEnvEntry> entries() const;

 private:
  friend void DotEnv::parseCompact(std::string_view text, DotEnvEntries& entries);

  // Empties the entries and keeps the memory they hold.
  void dropEntries();

  // A value whose bytes are the text's own has no place in the buffer.
  static constexpr std::uint32_t kInText = UINT32_MAX;

  struct Slot {
    std::uint32_t nameStart;
    std::uint32_t nameLength;
    std::uint32_t valueStart;
    std::uint32_t valueEnd;
    std::uint32_t line;
    // Index into changed_, or kInText.
    std::uint32_t changed;
    // A DotEnvEntry::Quote, in one byte rather than an int's four.
    std::uint8_t quote;
    bool exported;
  };
  static_assert(sizeof(Slot) == 28, "an entry's slot is meant to stay this small");

  // Where in buffer_ a changed value's bytes lie.
  struct Changed {
    std::size_t start;
    std::size_t length;
  };

  const char* text_ = nullptr;
  std::vector<Slot> slots_;
  std::vector<Changed> changed_;
  std::string buffer_;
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
// UTF-8 become U+FFFD in the value (a name is ASCII); the offsets still
// count the text's own bytes. Never fails.
std::vector<DotEnvEntry> parse(std::string_view text);

// The same entries as parse, read by the same rules, as views: a name, and
// a value that is its text's own bytes, point into `text`; a value that
// differs from them points into the result. `text` must outlive the result
// and every view taken from it. Offsets are kept in 32 bits, so a text of
// 4 GiB or more is refused: throws std::length_error.
DotEnvEntries parseCompact(std::string_view text);

// The same, read into `entries` in place of what they held, in the memory
// they already have: a caller that reads many texts into one DotEnvEntries
// allocates only for a text that needs more room than those before it, and
// its pages are not handed out anew for every text. Views taken from the
// entries before are no longer valid. Throws as above, leaving
// `entries` as they were for a text that is too long and empty for any
// other failure (std::bad_alloc).
void parseCompact(std::string_view text, DotEnvEntries& entries);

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
