#include "orvo/envfiles/dotenv.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "orvo/base/byte_blocks.hpp"
#include "orvo/base/text.hpp"

namespace orvo {
namespace {

namespace blocks = byte_blocks;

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

unsigned nameCharacterBit(char c) { return isNameCharacter(c) ? 1U : 0U; }

#if ORVO_SSE2_BLOCKS
// A bit for each of the sixteen bytes that is not a name's character.
unsigned nonNameBits(blocks::Block bytes) {
  const blocks::Block letters = blocks::bytesInRange(blocks::withBits(bytes, 0x20), 'a', 26);
  // "-", "." and the digits, with the "/" between them left out below.
  const blocks::Block dashToNine = blocks::bytesInRange(bytes, '-', '9' - '-' + 1);
  const blocks::Block name =
      blocks::either(blocks::either(letters, blocks::bytesEqual(bytes, '_')),
                     blocks::butNot(dashToNine, blocks::bytesEqual(bytes, '/')));
  return ~blocks::maskOf(name) & blocks::kWholeBlock;
}
#endif

// The end of the run of a name's characters that starts at `at`. Sixteen
// bytes are tested at once where SSE2 is at hand, four bytes are looked up
// for each test elsewhere: a test for every byte took a large share of the
// reading. Inlined, as a call cost about as much as the test of a short name.
[[gnu::always_inline]] inline std::size_t nameEnd(std::string_view text, std::size_t at) {
#if ORVO_SSE2_BLOCKS
  for (; at + blocks::kBlockSize <= text.size(); at += blocks::kBlockSize) {
    const unsigned others = nonNameBits(blocks::loadBlock(text.data() + at));
    if (others != 0) return at + static_cast<std::size_t>(std::countr_zero(others));
  }
#endif
  while (at + 4 <= text.size()) {
    const char* bytes = text.data() + at;
    if ((nameCharacterBit(bytes[0]) & nameCharacterBit(bytes[1]) & nameCharacterBit(bytes[2]) &
         nameCharacterBit(bytes[3])) == 0) {
      break;
    }
    at += 4;
  }
  while (at < text.size() && isNameCharacter(text[at])) ++at;
  return at;
}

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
  std::size_t i = 0;
  if constexpr (blocks::kWords) {
    for (; i + blocks::kWordSize <= bytes.size(); i += blocks::kWordSize) {
      if (blocks::highBytes(blocks::loadWord(bytes.data() + i)) != 0) return false;
    }
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

bool isUtf8(std::string_view bytes) { return isAscii(bytes) || text::isValidUtf8(bytes); }

// `bytes`, which are not valid UTF-8, with every ill-formed part replaced by
// U+FFFD.
std::string replacingIllFormedParts(std::string_view bytes) {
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

// `bytes` as valid UTF-8: every ill-formed part replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes) {
  return isUtf8(bytes) ? std::string(bytes) : replacingIllFormedParts(bytes);
}

// Makes the bytes of `out` from `start` on valid UTF-8.
void repairUtf8From(std::string& out, std::size_t start) {
  const std::string_view tail = std::string_view(out).substr(start);
  if (isUtf8(tail)) return;
  const std::string repaired = replacingIllFormedParts(tail);
  out.resize(start);
  out.append(repaired);
}

// Folds each CR LF into LF in the bytes of `out` from `start` on.
void collapseCarriageReturnLineFeeds(std::string& out, std::size_t start) {
  if (out.find('\r', start) == std::string::npos) return;
  std::size_t kept = start;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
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

// Where one assignment's parts lie in the text.
struct Assignment {
  std::string_view name;
  bool exported = false;
  std::size_t line = 1;
  DotEnvEntry::Quote quote = DotEnvEntry::Quote::none;
  // The value's text, its quotes included.
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;
  // For a quoted value: whether the bytes between the quotes may change on
  // the way into the value (escapes in double quotes, CR LF in double
  // quotes or backquotes); when not, they are the value as they stand.
  bool reworked = false;
  // Whether every byte the value is read from is below 0x80, which makes it
  // valid UTF-8 without a look at its characters.
  bool ascii = true;
};

// What a scan notes about the bytes it passes over on its way to a target,
// so that a value is read in one pass rather than once for each question.
// Each kind of notes takes a block of sixteen bytes with a bit for each byte
// that was passed over, where SSE2 is at hand; eight bytes at a time, of
// which those that were not passed over are zero; or one byte.

// Nothing: for scans whose bytes raise no question.
struct NoNotes {
#if ORVO_SSE2_BLOCKS
  void block(blocks::Block, unsigned) {}
#endif
  void word(std::uint64_t) {}
  void byte(char) {}
  bool ascii() const { return true; }
  bool sawCarriageReturn() const { return false; }
  std::size_t lineFeeds() const { return 0; }
};

// Whether some byte is 0x80 or above, for an unquoted value, which no
// carriage return or line feed is part of.
struct HighBits {
#if ORVO_SSE2_BLOCKS
  // `passed` has a bit for each byte of `bytes` that was passed over.
  void block(blocks::Block bytes, unsigned passed) { bits |= blocks::maskOf(bytes) & passed; }
#endif
  void word(std::uint64_t bytes) { bits |= blocks::highBytes(bytes); }
  void byte(char c) { bits |= static_cast<unsigned char>(c) & 0x80U; }
  bool ascii() const { return bits == 0; }

  std::uint64_t bits = 0;
};

// For a quoted value, which may span lines: also its carriage returns and
// its line feeds.
struct PassedOver : HighBits {
#if ORVO_SSE2_BLOCKS
  void block(blocks::Block bytes, unsigned passed) {
    HighBits::block(bytes, passed);
    carriageReturns |= blocks::maskOf(blocks::bytesEqual(bytes, '\r')) & passed;
    // Most values span no line, and they are spared the count.
    if (const unsigned lineFeeds = blocks::maskOf(blocks::bytesEqual(bytes, '\n')) & passed;
        lineFeeds != 0) {
      lineFeedCount += blocks::bitCount16(lineFeeds);
    }
  }
#endif
  void word(std::uint64_t bytes) {
    HighBits::word(bytes);
    // Nonzero exactly when a CR is; the count needs exact flags.
    carriageReturns |= blocks::firstEqual(bytes, '\r');
    lineFeedCount += blocks::flagCount(blocks::bytesEqual(bytes, '\n'));
  }
  void byte(char c) {
    HighBits::byte(c);
    carriageReturns |= c == '\r' ? 1U : 0U;
    lineFeedCount += c == '\n' ? 1U : 0U;
  }
  bool sawCarriageReturn() const { return carriageReturns != 0; }
  std::size_t lineFeeds() const { return lineFeedCount; }

  std::uint64_t carriageReturns = 0;
  std::size_t lineFeedCount = 0;
};

// The offset of the first byte in bytes start up to end of `text` that is
// one of `kTargets`, or end; the bytes before it are noted in `notes`.
// Sixteen bytes are looked at in each step where SSE2 is at hand, eight
// elsewhere; the lines and values of a .env file are short, and for them
// this is several times faster than a call of memchr. Inlined into each
// scan, whose calls cost as much as most of their scanning.
template <char... kTargets, class Notes = NoNotes>
[[gnu::always_inline]] inline std::size_t findFirst(std::string_view text, std::size_t start,
                                                    std::size_t end, Notes&& notes = Notes()) {
  std::size_t i = start;
#if ORVO_SSE2_BLOCKS
  for (; i + blocks::kBlockSize <= end; i += blocks::kBlockSize) {
    const blocks::Block bytes = blocks::loadBlock(text.data() + i);
    const unsigned found = blocks::maskOf(blocks::bytesAmong<kTargets...>(bytes));
    if (found == 0) {
      notes.block(bytes, blocks::kWholeBlock);
      continue;
    }
    const auto index = static_cast<unsigned>(std::countr_zero(found));
    notes.block(bytes, (1U << index) - 1);
    return i + index;
  }
#endif
  if constexpr (blocks::kWords) {
    for (; i + blocks::kWordSize <= end; i += blocks::kWordSize) {
      const std::uint64_t word = blocks::loadWord(text.data() + i);
      const std::uint64_t found = blocks::firstAmong<kTargets...>(word);
      if (found == 0) {
        notes.word(word);
        continue;
      }
      const std::size_t index = blocks::firstFlagged(found);
      notes.word(blocks::bytesBefore(word, index));
      return i + index;
    }
  }
  for (; i < end; ++i) {
    if (((text[i] == kTargets) || ...)) return i;
    notes.byte(text[i]);
  }
  return end;
}

// Reads the lines of a text and hands each assignment to `found`, in text
// order. When `kCounting`, only the assignments' number matters to the
// caller, and what no count depends on (where an unquoted value ends,
// lines, whether a quoted value is reworked) is not worked out.
template <bool kCounting, class Found>
class Lexer {
 public:
  Lexer(std::string_view text, Found& found) : text_(text), found_(found) {}

  void run() {
    if (text_.starts_with(kByteOrderMark)) position_ = kByteOrderMark.size();
    while (readLine()) {
    }
  }

 private:
  bool atEnd() const { return position_ >= text_.size(); }

  void skipBlanks() {
    while (!atEnd() && isBlank(text_[position_])) ++position_;
  }

  // Moves past the next line feed, counting it; false when there is none,
  // which ends the text.
  bool skipPastLineFeed() {
    // Most values end right at their line feed, and are spared the scan.
    const std::size_t lineFeed = !atEnd() && text_[position_] == '\n'
                                     ? position_
                                     : findFirst<'\n'>(text_, position_, text_.size());
    if (lineFeed == text_.size()) return false;
    position_ = lineFeed + 1;
    ++line_;
    return true;
  }

  // Reads one line, or several when a quoted value spans them. False when
  // the text has ended.
  bool readLine() {
    skipBlanks();
    if (atEnd()) return false;
    const char first = text_[position_];
    if (isLineBreak(first) || first == '#') return skipPastLineFeed();

    Assignment assignment;
    assignment.exported = skipExportPrefix();
    if (atEnd()) return false;
    if (!isNameStart(text_[position_])) return skipPastLineFeed();
    const std::size_t nameStart = position_;
    position_ = nameEnd(text_, position_);
    assignment.name = text_.substr(nameStart, position_ - nameStart);

    skipBlanks();
    if (atEnd()) return false;
    if (text_[position_] != '=') return skipPastLineFeed();
    ++position_;
    skipBlanks();
    assignment.line = line_;
    assignment.valueStart = position_;
    return readValue(assignment);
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

  bool readValue(Assignment& assignment) {
    if (atEnd()) {
      assignment.valueEnd = position_;
      found_(assignment);
      return false;
    }
    const auto quote = quoteOpenedBy(text_[position_]);
    if (quote && position_ + 1 < text_.size()) {
      std::conditional_t<kCounting, NoNotes, PassedOver> passed;
      const std::size_t closing = closingQuote(*quote, assignment, passed);
      if (closing != std::string_view::npos) {
        assignment.quote = *quote;
        assignment.valueEnd = closing + 1;
        position_ = assignment.valueEnd;
        if constexpr (!kCounting) {
          line_ += passed.lineFeeds();
          assignment.ascii = passed.ascii();
          if (*quote != DotEnvEntry::Quote::single && passed.sawCarriageReturn()) {
            assignment.reworked = true;
          }
        }
        found_(assignment);
        return skipPastLineFeed();
      }
    }
    return readUnquoted(assignment);
  }

  // The offset of the quote that closes the one at position_, or npos when
  // the text ends before one; the bytes between the quotes are noted in
  // `passed`. Inside double quotes a backslash takes the byte after it
  // along, so a quote right after one closes nothing.
  template <class Notes>
  std::size_t closingQuote(DotEnvEntry::Quote quote, Assignment& assignment, Notes& passed) const {
    const std::size_t start = position_ + 1;
    const std::size_t size = text_.size();
    std::size_t closing = size;
    switch (quote) {
      case DotEnvEntry::Quote::single:
        closing = findFirst<'\''>(text_, start, size, passed);
        break;
      case DotEnvEntry::Quote::backtick:
        closing = findFirst<'`'>(text_, start, size, passed);
        break;
      default:
        closing = closingDoubleQuote(start, assignment, passed);
        break;
    }
    return closing == size ? std::string_view::npos : closing;
  }

  // The first double quote from `start` on that no backslash takes along,
  // or the text's size.
  template <class Notes>
  std::size_t closingDoubleQuote(std::size_t start, Assignment& assignment, Notes& passed) const {
    const std::size_t size = text_.size();
    std::size_t at = start;
#if ORVO_SSE2_BLOCKS
    // Whether the byte at `at` is taken along by a backslash that ended the
    // block before.
    bool escaped = false;
    for (; at + blocks::kBlockSize <= size; at += blocks::kBlockSize) {
      const blocks::Block bytes = blocks::loadBlock(text_.data() + at);
      unsigned quotes = blocks::maskOf(blocks::bytesEqual(bytes, '"'));
      unsigned backslashes = blocks::maskOf(blocks::bytesEqual(bytes, '\\'));
      if (escaped) {
        quotes &= ~1U;
        backslashes &= ~1U;
      }
      escaped = false;
      // Each backslash takes the byte after it along, which is then neither
      // a closing quote nor a backslash of its own.
      // A quote comes first when there are no backslashes left, as the
      // count of a zero's trailing zeros is its width.
      while (std::countr_zero(backslashes) < std::countr_zero(quotes)) {
        assignment.reworked = true;
        const unsigned backslash = blocks::lowestBit(backslashes);
        const unsigned takenAlong = backslash << 1;
        escaped = takenAlong > blocks::kWholeBlock;
        quotes &= ~takenAlong;
        backslashes &= ~(backslash | takenAlong);
      }
      if (quotes != 0) {
        const auto index = static_cast<unsigned>(std::countr_zero(quotes));
        passed.block(bytes, (1U << index) - 1);
        return at + index;
      }
      passed.block(bytes, blocks::kWholeBlock);
    }
    if (escaped) {
      if (at >= size) return size;
      passed.byte(text_[at]);
      ++at;
    }
#endif
    while (true) {
      at = findFirst<'"', '\\'>(text_, at, size, passed);
      if (at == size || text_[at] == '"') return at;
      assignment.reworked = true;
      if (at + 1 < size) passed.byte(text_[at + 1]);
      at += 2;
      if (at >= size) return size;
    }
  }

  // An unquoted value runs to a line break or to a "#" that follows a
  // blank; blanks inside it are kept, trailing ones are not.
  bool readUnquoted(Assignment& assignment) {
    const std::size_t start = position_;
    assignment.quote = DotEnvEntry::Quote::none;
    assignment.reworked = false;  // what a quote left open found holds no more
    if constexpr (kCounting) {
      found_(assignment);
      return skipPastLineFeed();
    } else {
      const std::size_t size = text_.size();
      HighBits passed;
      std::size_t stop = findFirst<'\n', '\r', '#'>(text_, start, size, passed);
      while (stop < size && text_[stop] == '#' && (stop == start || !isBlank(text_[stop - 1]))) {
        stop = findFirst<'\n', '\r', '#'>(text_, stop + 1, size, passed);
      }
      // The blanks dropped from the end are ASCII, so what was passed over
      // up to the stop holds for the value.
      assignment.ascii = passed.ascii();
      std::size_t end = stop;
      while (end > start && isBlank(text_[end - 1])) --end;
      assignment.valueEnd = end;
      found_(assignment);
      position_ = stop;
      return !atEnd() && skipPastLineFeed();
    }
  }

  std::string_view text_;
  Found& found_;
  std::size_t position_ = 0;
  // Kept wider than DotEnvEntry::line so that counting can never overflow.
  std::size_t line_ = 1;
};

template <bool kCounting, class Found>
void forEachAssignment(std::string_view text, Found&& found) {
  Lexer<kCounting, std::remove_reference_t<Found>>(text, found).run();
}

// Appends the bytes between a double-quoted value's quotes to `bytes` with
// their escapes resolved. Runs of ordinary bytes are found with memchr and
// copied whole; only backslashes are looked at one by one. A backslash never
// stands last: it would have taken the closing quote along.
void appendUnescaped(std::string& bytes, std::string_view inner) {
  std::size_t runStart = 0;
  while (true) {
    const std::size_t backslash = inner.find('\\', runStart);
    if (backslash == std::string_view::npos) {
      bytes.append(inner.substr(runStart));
      return;
    }
    bytes.append(inner.substr(runStart, backslash - runStart));
    const char next = inner[backslash + 1];
    if (const auto escaped = escapedByte(next)) {
      bytes.push_back(*escaped);
    } else {
      bytes.push_back('\\');
      bytes.push_back(next);
    }
    runStart = backslash + 2;
  }
}

// The bytes that a value is read from: its range valueStart up to valueEnd
// in `text`, less the quotes of a quoted value.
std::string_view writtenValue(const char* text, DotEnvEntry::Quote quote, std::size_t valueStart,
                              std::size_t valueEnd) {
  const std::size_t quotes = quote == DotEnvEntry::Quote::none ? 0 : 1;
  return std::string_view(text + valueStart + quotes, valueEnd - valueStart - 2 * quotes);
}

std::string_view writtenValueOf(std::string_view text, const Assignment& assignment) {
  return writtenValue(text.data(), assignment.quote, assignment.valueStart, assignment.valueEnd);
}

// Whether the value is the bytes it is read from, unchanged.
bool isValueAsWritten(std::string_view written, const Assignment& assignment) {
  return !assignment.reworked && (assignment.ascii || text::isValidUtf8(written));
}

// Appends the value read from `written` to `out` as entries hold it:
// escapes resolved, CR LF folded into LF, and ill-formed UTF-8 replaced.
// Both forms of entries take their changed values from here.
void appendValue(std::string& out, std::string_view written, const Assignment& assignment) {
  const std::size_t start = out.size();
  if (assignment.reworked && assignment.quote == DotEnvEntry::Quote::double_) {
    appendUnescaped(out, written);
  } else {
    out.append(written);
  }
  if (assignment.reworked) collapseCarriageReturnLineFeeds(out, start);
  // Escapes and folding make ASCII of ASCII.
  if (!assignment.ascii) repairUtf8From(out, start);
}

// The value of an assignment as a DotEnvEntry holds it.
std::string valueOf(std::string_view text, const Assignment& assignment) {
  const std::string_view written = writtenValueOf(text, assignment);
  // Made at its size: appending to an empty string would round it up.
  if (isValueAsWritten(written, assignment)) return std::string(written);
  std::string value;
  value.reserve(written.size());  // what escapes and folding need, or close
  appendValue(value, written, assignment);
  return value;
}

// The number of line feeds in `bytes`. Each block's count is kept in a
// byte, which it cannot outgrow, so that the compiler can compare and add
// sixteen or more bytes at a time.
std::size_t countLineFeeds(std::string_view bytes) {
  constexpr std::size_t kBlock = 128;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + kBlock <= bytes.size(); i += kBlock) {
    std::uint8_t block = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      block = static_cast<std::uint8_t>(block + (bytes[i + k] == '\n' ? 1 : 0));
    }
    count += block;
  }
  for (; i < bytes.size(); ++i) count += bytes[i] == '\n' ? 1 : 0;
  return count;
}

std::optional<OrvoReference> referenceIn(DotEnvEntry::Quote quote, std::string_view value) {
  if (quote == DotEnvEntry::Quote::single) return std::nullopt;
  return OrvoReference::parse(value);
}

bool interpolatesIn(DotEnvEntry::Quote quote, std::string_view value) {
  return quote != DotEnvEntry::Quote::single && value.find("${") != std::string_view::npos;
}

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

std::optional<OrvoReference> DotEnvEntry::reference() const { return referenceIn(quote, value); }

bool DotEnvEntry::interpolates() const { return interpolatesIn(quote, value); }

bool operator==(const DotEnvEntry& a, const DotEnvEntry& b) {
  return a.quote == b.quote && a.exported == b.exported && a.line == b.line &&
         a.valueStart == b.valueStart && a.valueEnd == b.valueEnd &&
         text::canonicallyEqual(a.name, b.name) && text::canonicallyEqual(a.value, b.value);
}

std::optional<OrvoReference> DotEnvEntryView::reference() const {
  return referenceIn(quote, value);
}

bool DotEnvEntryView::interpolates() const { return interpolatesIn(quote, value); }

DotEnvEntry DotEnvEntryView::entry() const {
  return DotEnvEntry{std::string(name), std::string(value), quote, exported, line, valueStart,
                     valueEnd};
}

DotEnvEntryView DotEnvEntries::operator[](std::size_t index) const {
  const Slot& slot = slots_[index];
  const auto quote = static_cast<DotEnvEntry::Quote>(slot.quote);
  std::string_view value;
  if (slot.changed != kInText) {
    const Changed& changed = changed_[slot.changed];
    value = std::string_view(buffer_).substr(changed.start, changed.length);
  } else {
    value = writtenValue(text_, quote, slot.valueStart, slot.valueEnd);
  }
  return DotEnvEntryView{std::string_view(text_ + slot.nameStart, slot.nameLength),
                         value,
                         quote,
                         slot.exported,
                         static_cast<int>(slot.line),
                         slot.valueStart,
                         slot.valueEnd};
}

void DotEnvEntries::dropEntries() {
  slots_.clear();
  changed_.clear();
  buffer_.clear();
}

std::vector<DotEnvEntry> DotEnvEntries::entries() const {
  std::vector<DotEnvEntry> out;
  out.reserve(size());
  for (const DotEnvEntryView& view : *this) out.push_back(view.entry());
  return out;
}

namespace DotEnv {

// Two passes: the first counts the assignments, so that the entries take one
// allocation of exactly their size. Growing the vector instead would move
// every entry several times and, for a large text, touch twice the memory.
std::vector<DotEnvEntry> parse(std::string_view text) {
  std::size_t count = 0;
  forEachAssignment<true>(text, [&count](const Assignment&) { ++count; });
  std::vector<DotEnvEntry> entries;
  entries.reserve(count);
  forEachAssignment<false>(text, [&](const Assignment& assignment) {
    // Braces rather than emplace_back's parentheses: clang before 16 cannot
    // initialise an aggregate from parentheses, and the fuzz build uses clang.
    entries.push_back(DotEnvEntry{std::string(assignment.name), valueOf(text, assignment),
                                  assignment.quote, assignment.exported,
                                  static_cast<int>(assignment.line), assignment.valueStart,
                                  assignment.valueEnd});
  });
  return entries;
}

DotEnvEntries parseCompact(std::string_view text) {
  DotEnvEntries entries;
  parseCompact(text, entries);
  return entries;
}

// One pass: the slots are reserved for as many lines as the text has, which
// no text exceeds, and they hold no allocation of their own. Every value that
// differs from its bytes in the text goes into the one buffer.
// The lines are counted only when the slots run out, from the entry that
// finds them full: entries read into again mostly have room already, and
// are spared the count. Fewer entries follow one than line feeds do, plus
// one, so the slots then never run out again, nor grow past the count of
// the text's lines.
void parseCompact(std::string_view text, DotEnvEntries& entries) {
  // Every offset then fits in 32 bits, and so does every line number: an
  // entry stands after fewer line feeds than the text has bytes.
  constexpr std::size_t kLongest = UINT32_MAX;
  if (text.size() > kLongest) {
    throw std::length_error("a .env text of 4 GiB or more is too long to read compactly");
  }
  entries.text_ = text.data();
  entries.dropEntries();
  try {
    std::vector<DotEnvEntries::Slot>& slots = entries.slots_;
    forEachAssignment<false>(text, [&](const Assignment& assignment) {
      if (slots.size() == slots.capacity()) {
        const std::size_t rest = countLineFeeds(text.substr(assignment.name.data() - text.data()));
        slots.reserve(slots.size() + rest + 1);
      }
      std::uint32_t changed = DotEnvEntries::kInText;
      const std::string_view written = writtenValueOf(text, assignment);
      if (!isValueAsWritten(written, assignment)) {
        std::string& buffer = entries.buffer_;
        const std::size_t start = buffer.size();
        appendValue(buffer, written, assignment);
        const std::size_t length = buffer.size() - start;
        // A backslash that escapes nothing leaves the bytes as they were;
        // such a value stays a view into the text.
        if (std::string_view(buffer).substr(start) == written) {
          buffer.resize(start);
        } else {
          changed = static_cast<std::uint32_t>(entries.changed_.size());
          entries.changed_.push_back({start, length});
        }
      }
      slots.push_back(
          DotEnvEntries::Slot{static_cast<std::uint32_t>(assignment.name.data() - text.data()),
                              static_cast<std::uint32_t>(assignment.name.size()),
                              static_cast<std::uint32_t>(assignment.valueStart),
                              static_cast<std::uint32_t>(assignment.valueEnd),
                              static_cast<std::uint32_t>(assignment.line), changed,
                              static_cast<std::uint8_t>(assignment.quote), assignment.exported});
    });
  } catch (...) {
    entries.dropEntries();
    throw;
  }
}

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
