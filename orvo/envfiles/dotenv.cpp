#include "orvo/envfiles/dotenv.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "orvo/base/text.hpp"

namespace orvo {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExport = "export";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameStart(char c) { return isAsciiLetter(c) || c == '_'; }
// Names are scanned a byte at a time, so their characters are looked up in
// a table rather than tested range by range.
constexpr std::array<bool, 256> kNameCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    table[static_cast<std::size_t>(c)] = isAsciiLetter(byte) || (byte >= '0' && byte <= '9') ||
                                         byte == '_' || byte == '.' || byte == '-';
  }
  return table;
}();

bool isNameCharacter(char c) { return kNameCharacters[static_cast<unsigned char>(c)]; }

std::optional<DotEnvEntry::Quote> quoteOpenedBy(char c) {
  switch (c) {
    case '\'':
      return DotEnvEntry::Quote::single;
    case '"':
      return DotEnvEntry::Quote::double_;
    case '`':
      return DotEnvEntry::Quote::backtick;
    default:
      return std::nullopt;
  }
}

// The number of bytes at `offset` that one U+FFFD stands for: the longest
// start of a well-formed UTF-8 sequence found there, or the one byte when
// none starts there (the "maximal subpart" practice of the Unicode
// standard, chapter 3, which is also what most decoders do). Called only
// where no well-formed sequence starts.
std::size_t maximalSubpartLength(std::string_view bytes, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(bytes[offset]);
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length <= needed && offset + length < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[offset + length]);
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

// Whether every byte is below 0x80, tested eight bytes at a time: most .env
// values are ASCII, and this spares them the UTF-8 decoder.
bool isAscii(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= bytes.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & kHighBits) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

// `bytes` as valid UTF-8: every ill-formed part replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes) {
  if (isAscii(bytes) || text::isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (const auto point = text::decodeAt(bytes, offset)) {
      out.append(bytes.substr(offset, point->length));
      offset += point->length;
    } else {
      out.append(kReplacementCharacter);
      offset += maximalSubpartLength(bytes, offset);
    }
  }
  return out;
}

void collapseCarriageReturnLineFeeds(std::string& value) {
  if (value.find('\r') == std::string::npos) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    value[kept++] = value[i];
  }
  value.resize(kept);
}

// The byte that a backslash escape inside double quotes stands for, or
// nothing when the pair stays in the value as it is.
std::optional<char> escapedByte(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case '"':
    case '$':
    case '\\':
      return c;
    default:
      return std::nullopt;
  }
}

// A quoted value: its bytes after escapes and the offset of its closing
// quote.
struct QuotedValue {
  std::string bytes;
  std::size_t closingQuote;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::vector<DotEnvEntry> run() {
    if (text_.starts_with(kByteOrderMark)) position_ = kByteOrderMark.size();
    while (readLine()) {
    }
    return std::move(entries_);
  }

 private:
  bool atEnd() const { return position_ >= text_.size(); }

  void skipBlanks() {
    while (!atEnd() && isBlank(text_[position_])) ++position_;
  }

  // Moves past the next line feed, counting it; false when there is none,
  // which ends the text.
  bool skipPastLineFeed() {
    const std::size_t lineFeed = text_.find('\n', position_);
    if (lineFeed == std::string_view::npos) return false;
    position_ = lineFeed + 1;
    ++line_;
    return true;
  }

  std::size_t lineFeedsIn(std::size_t start, std::size_t end) const {
    const std::string_view part = text_.substr(start, end - start);
    return static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
  }

  // Reads one line, or several when a quoted value spans them. False when
  // the text has ended.
  bool readLine() {
    skipBlanks();
    if (atEnd()) return false;
    const char first = text_[position_];
    if (isLineBreak(first) || first == '#') return skipPastLineFeed();

    const bool exported = skipExportPrefix();
    if (atEnd()) return false;
    if (!isNameStart(text_[position_])) return skipPastLineFeed();
    const std::size_t nameStart = position_;
    while (!atEnd() && isNameCharacter(text_[position_])) ++position_;
    const std::string_view name = text_.substr(nameStart, position_ - nameStart);

    skipBlanks();
    if (atEnd()) return false;
    if (text_[position_] != '=') return skipPastLineFeed();
    ++position_;
    skipBlanks();
    return readValue(name, exported);
  }

  // Skips "export" and the blanks after it when the word is followed by a
  // blank; otherwise leaves it to be read as the start of a name.
  bool skipExportPrefix() {
    if (!text_.substr(position_).starts_with(kExport)) return false;
    const std::size_t after = position_ + kExport.size();
    if (after >= text_.size() || !isBlank(text_[after])) return false;
    position_ = after;
    skipBlanks();
    return true;
  }

  bool readValue(std::string_view name, bool exported) {
    DotEnvEntry entry;
    entry.name = std::string(name);
    entry.exported = exported;
    entry.line = static_cast<int>(line_);
    entry.valueStart = position_;
    if (atEnd()) {
      entry.valueEnd = position_;
      entries_.push_back(std::move(entry));
      return false;
    }
    const auto quote = quoteOpenedBy(text_[position_]);
    if (quote && position_ + 1 < text_.size()) {
      if (auto quoted = readQuoted(*quote)) {
        entry.quote = *quote;
        entry.value = repairedUtf8(quoted->bytes);
        entry.valueEnd = quoted->closingQuote + 1;
        position_ = entry.valueEnd;
        line_ += lineFeedsIn(entry.valueStart, entry.valueEnd);
        entries_.push_back(std::move(entry));
        return skipPastLineFeed();
      }
    }
    return readUnquoted(std::move(entry));
  }

  // The value between the quote at position_ and the first matching quote,
  // or nothing when the text ends before one.
  std::optional<QuotedValue> readQuoted(DotEnvEntry::Quote quote) const {
    const char quoteCharacter = text_[position_];
    const std::size_t start = position_ + 1;
    if (quote != DotEnvEntry::Quote::double_) {
      const std::size_t closing = text_.find(quoteCharacter, start);
      if (closing == std::string_view::npos) return std::nullopt;
      QuotedValue value{std::string(text_.substr(start, closing - start)), closing};
      if (quote == DotEnvEntry::Quote::backtick) collapseCarriageReturnLineFeeds(value.bytes);
      return value;
    }
    return readDoubleQuoted(start);
  }

  // Runs of ordinary bytes are found with memchr and copied whole; only
  // backslashes are looked at one by one.
  std::optional<QuotedValue> readDoubleQuoted(std::size_t start) const {
    std::string bytes;
    std::size_t runStart = start;
    std::size_t closing = text_.find('"', start);
    while (true) {
      // Searched again only when an escape took the quote, so that each
      // byte is looked at once however many backslashes the value holds.
      if (runStart > closing) closing = text_.find('"', runStart);
      if (closing == std::string_view::npos) return std::nullopt;
      const std::size_t backslash = findIn('\\', runStart, closing);
      if (backslash == closing) {
        bytes.append(text_.substr(runStart, closing - runStart));
        collapseCarriageReturnLineFeeds(bytes);
        return QuotedValue{std::move(bytes), closing};
      }
      // The backslash comes before the closing quote, so a byte follows it.
      bytes.append(text_.substr(runStart, backslash - runStart));
      const char next = text_[backslash + 1];
      if (const auto escaped = escapedByte(next)) {
        bytes.push_back(*escaped);
      } else {
        bytes.push_back('\\');
        bytes.push_back(next);
      }
      runStart = backslash + 2;
    }
  }

  // The offset of the first `c` in bytes start up to end, or end.
  std::size_t findIn(char c, std::size_t start, std::size_t end) const {
    const void* found = std::memchr(text_.data() + start, c, end - start);
    if (found == nullptr) return end;
    return static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
  }

  // An unquoted value runs to a line break or to a "#" that follows a
  // blank; blanks inside it are kept, trailing ones are not.
  bool readUnquoted(DotEnvEntry entry) {
    const std::size_t start = position_;
    const std::size_t lineEnd = findIn('\n', start, text_.size());
    std::size_t stop = findIn('\r', start, lineEnd);
    for (std::size_t hash = findIn('#', start, stop); hash < stop;
         hash = findIn('#', hash + 1, stop)) {
      if (hash > start && isBlank(text_[hash - 1])) {
        stop = hash;
        break;
      }
    }
    std::size_t end = stop;
    while (end > start && isBlank(text_[end - 1])) --end;
    entry.value = repairedUtf8(text_.substr(start, end - start));
    entry.valueEnd = end;
    entries_.push_back(std::move(entry));
    position_ = stop;
    return !atEnd() && skipPastLineFeed();
  }

  std::string_view text_;
  std::size_t position_ = 0;
  // Kept wider than DotEnvEntry::line so that counting can never overflow.
  std::size_t line_ = 1;
  std::vector<DotEnvEntry> entries_;
};

// Whether a bare reference written in place of a quoted value that ended at
// `end` would run on into the text after it. An unquoted value reads up to
// a line break or a "#" after a blank, so anything else on the rest of the
// line, a "#" directly after the quote as well as words after a blank,
// would join the reference and make it name another key.
bool bareReferenceRunsOn(std::string_view text, std::size_t end) {
  std::size_t next = end;
  while (next < text.size() && isBlank(text[next])) ++next;
  if (next >= text.size() || isLineBreak(text[next])) return false;
  return !(text[next] == '#' && next > end);
}

// Where a quote character written into the text would change an earlier
// value: a value that opens with a double quote or a backquote that is
// never closed is read unquoted, and a quote of the same kind written
// anywhere after it would close it and swallow every line in between.
class OpenQuotes {
 public:
  explicit OpenQuotes(std::string_view text) {
    for (const DotEnvEntry& entry : DotEnv::parse(text)) {
      if (entry.quote != DotEnvEntry::Quote::none || entry.valueStart + 1 >= text.size()) {
        continue;
      }
      const char first = text[entry.valueStart];
      if (first == '"') firstDouble_ = std::min(firstDouble_, entry.valueStart);
      if (first == '`') firstBacktick_ = std::min(firstBacktick_, entry.valueStart);
    }
  }

  // The quote, double before backquote, that can enclose a value starting
  // at `start` without closing an earlier value; nothing when neither can.
  std::optional<char> safeQuoteAt(std::size_t start) const {
    if (firstDouble_ >= start) return '"';
    if (firstBacktick_ >= start) return '`';
    return std::nullopt;
  }

 private:
  std::size_t firstDouble_ = std::string_view::npos;
  std::size_t firstBacktick_ = std::string_view::npos;
};

// The text that takes the place of a replaced value. The reference text
// holds no blank, "#", quote or line break, so written bare it reads back
// as itself, except after a quoted value that had text directly behind it.
// There it goes inside double quotes (or backquotes), in which it also
// reads as itself: it holds no backslash, "$" or quote for the quotes to
// act on. Only when both kinds of quote would close an earlier unclosed
// value is it written bare, with " #" after it so that the rest of the
// line, ignored before, becomes a comment.
// `text` is the text that the entries were read from; the bytes after a
// value are looked at there.
std::string replacementText(const DotEnv::Replacement& replacement, std::string_view text,
                            std::optional<OpenQuotes>& openQuotes) {
  std::string written = replacement.reference.description();
  const DotEnvEntry& entry = replacement.entry;
  if (entry.quote == DotEnvEntry::Quote::none || !bareReferenceRunsOn(text, entry.valueEnd)) {
    return written;
  }
  if (!openQuotes) openQuotes.emplace(text);
  if (const auto quote = openQuotes->safeQuoteAt(entry.valueStart)) {
    return *quote + written + *quote;
  }
  return written + " #";
}

using ReplacementOrder = std::vector<const DotEnv::Replacement*>;

// Whether the ranges, from the last to the first, all lie within the text
// and apart from each other, as those of entries read from the text do.
bool rangesLieApart(const ReplacementOrder& lastFirst, std::size_t size) {
  std::size_t bound = size + 1;  // the last range may end at the text's end
  for (const DotEnv::Replacement* replacement : lastFirst) {
    const DotEnvEntry& entry = replacement->entry;
    if (entry.valueStart > entry.valueEnd || entry.valueEnd >= bound) return false;
    bound = entry.valueStart;
  }
  return true;
}

// Ranges that lie apart give the same text whether replaced one after the
// other or copied around in one pass; the pass takes linear time.
std::string splicedInOnePass(std::string_view text, const ReplacementOrder& lastFirst,
                             std::optional<OpenQuotes>& openQuotes) {
  std::string out;
  out.reserve(text.size() + 32 * lastFirst.size());
  std::size_t copied = 0;
  for (auto it = lastFirst.rbegin(); it != lastFirst.rend(); ++it) {
    const DotEnvEntry& entry = (*it)->entry;
    out.append(text.substr(copied, entry.valueStart - copied));
    out.append(replacementText(**it, text, openQuotes));
    copied = entry.valueEnd;
  }
  out.append(text.substr(copied));
  return out;
}

// Replaces the ranges one by one from the last, each checked against the
// text as it stands at that moment; ranges that overlap or touch, which
// entries of one text never do, are replaced this way.
std::string replacedOneByOne(std::string_view text, const ReplacementOrder& lastFirst,
                             std::optional<OpenQuotes>& openQuotes) {
  std::string out(text);
  for (const DotEnv::Replacement* replacement : lastFirst) {
    const std::size_t start = replacement->entry.valueStart;
    const std::size_t end = replacement->entry.valueEnd;
    if (start > end || end > out.size()) continue;
    out.replace(start, end - start, replacementText(*replacement, text, openQuotes));
  }
  return out;
}

}  // namespace

std::optional<OrvoReference> DotEnvEntry::reference() const {
  if (quote == Quote::single) return std::nullopt;
  return OrvoReference::parse(value);
}

bool DotEnvEntry::interpolates() const {
  return quote != Quote::single && value.find("${") != std::string::npos;
}

bool operator==(const DotEnvEntry& a, const DotEnvEntry& b) {
  return a.quote == b.quote && a.exported == b.exported && a.line == b.line &&
         a.valueStart == b.valueStart && a.valueEnd == b.valueEnd &&
         text::canonicallyEqual(a.name, b.name) && text::canonicallyEqual(a.value, b.value);
}

namespace DotEnv {

std::vector<DotEnvEntry> parse(std::string_view text) { return Parser(text).run(); }

std::string rewrite(std::string_view text, const std::vector<Replacement>& replacing) {
  // From the last value to the first, so that each replacement leaves the
  // offsets of those still to come where they were.
  ReplacementOrder order;
  order.reserve(replacing.size());
  for (const Replacement& replacement : replacing) order.push_back(&replacement);
  std::stable_sort(order.begin(), order.end(), [](const Replacement* a, const Replacement* b) {
    return a->entry.valueStart > b->entry.valueStart;
  });

  std::optional<OpenQuotes> openQuotes;  // found only when a quoted value needs them
  const std::string out = rangesLieApart(order, text.size())
                              ? splicedInOnePass(text, order, openQuotes)
                              : replacedOneByOne(text, order, openQuotes);
  // A text that was not valid UTF-8 to begin with keeps its bytes: repairing
  // them would change lines that no replacement was meant to touch.
  if (!text::isValidUtf8(text)) return out;
  return repairedUtf8(out);
}

Environment environment(const std::vector<DotEnvEntry>& entries) {
  Environment result;
  for (const DotEnvEntry& entry : entries) {
    if (auto reference = entry.reference()) {
      result.plain.erase(entry.name);
      result.references.insert_or_assign(entry.name, std::move(*reference));
    } else {
      result.references.erase(entry.name);
      result.plain.insert_or_assign(entry.name, entry.value);
    }
  }
  return result;
}

}  // namespace DotEnv
}  // namespace orvo
