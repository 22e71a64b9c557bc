#include "orvo/envfiles/testing/bytewise_dotenv.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "orvo/base/text.hpp"

namespace orvo::DotEnv::testing {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isNameStart(char c) { return isLetter(c) || c == '_'; }

bool isNameCharacter(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

std::optional<DotEnvEntry::Quote> quoteOf(char c) {
  if (c == '\'') return DotEnvEntry::Quote::single;
  if (c == '"') return DotEnvEntry::Quote::double_;
  if (c == '`') return DotEnvEntry::Quote::backtick;
  return std::nullopt;
}

// Whether some bytes after `start` would make it the start of a
// well-formed sequence. Every second byte that a lead byte allows lies in
// 80..8F, 90..9F or A0..BF, so one of three fillings finds a way when there
// is one.
bool startsSequence(std::string_view start) {
  for (const char filling : {'\x80', '\x90', '\xA0'}) {
    const std::string filled = std::string(start) + std::string(4 - start.size(), filling);
    const auto point = text::decodeAt(filled, 0);
    if (point && point->length >= start.size()) return true;
  }
  return false;
}

// The bytes with each ill-formed part replaced by U+FFFD: at each offset a
// well-formed sequence is kept; otherwise the longest start of one (at
// least one byte) becomes a single U+FFFD.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const auto point = text::decodeAt(bytes, i)) {
      out += bytes.substr(i, point->length);
      i += point->length;
      continue;
    }
    std::size_t replaced = 1;
    for (std::size_t length = 2; length <= 3 && i + length <= bytes.size(); ++length) {
      if (startsSequence(bytes.substr(i, length))) replaced = length;
    }
    out += "\xEF\xBF\xBD";
    i += replaced;
  }
  return out;
}

std::string withoutCarriageReturnsBeforeLineFeeds(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    out += value[i];
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::vector<DotEnvEntry> entries() {
    if (text_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    while (readLine()) {
    }
    return entries_;
  }

 private:
  bool atEnd() const { return p_ >= text_.size(); }

  void skipBlanks() {
    while (!atEnd() && isBlank(text_[p_])) ++p_;
  }

  // Past the next line feed, counting it; false when there is none.
  bool skipLine() {
    while (!atEnd() && text_[p_] != '\n') ++p_;
    if (atEnd()) return false;
    ++p_;
    ++line_;
    return true;
  }

  // One line, or more for a quoted value; false when the text has ended.
  bool readLine() {
    skipBlanks();
    if (atEnd()) return false;
    if (text_[p_] == '\n' || text_[p_] == '\r' || text_[p_] == '#') return skipLine();
    DotEnvEntry entry;
    if (text_.substr(p_).starts_with("export") && p_ + 6 < text_.size() && isBlank(text_[p_ + 6])) {
      p_ += 6;
      skipBlanks();
      entry.exported = true;
      if (atEnd()) return false;
    }
    if (!isNameStart(text_[p_])) return skipLine();
    while (!atEnd() && isNameCharacter(text_[p_])) entry.name += text_[p_++];
    skipBlanks();
    if (atEnd()) return false;
    if (text_[p_] != '=') return skipLine();
    ++p_;
    skipBlanks();
    entry.line = line_;
    entry.valueStart = p_;
    if (atEnd()) {
      entry.valueEnd = p_;
      entries_.push_back(entry);
      return false;
    }
    const auto quote = quoteOf(text_[p_]);
    if (quote && p_ + 1 < text_.size() && readQuoted(*quote, entry)) {
      entries_.push_back(entry);
      return skipLine();
    }
    readUnquoted(entry);
    entries_.push_back(entry);
    return !atEnd() && skipLine();
  }

  // From the opening quote at p_ through the closing one; false, with p_
  // left at the opening quote, when the text ends first.
  bool readQuoted(DotEnvEntry::Quote quote, DotEnvEntry& entry) {
    const char closing = text_[p_];
    std::string value;
    int lineFeeds = 0;
    std::size_t i = p_ + 1;
    while (i < text_.size() && text_[i] != closing) {
      const char c = text_[i];
      if (quote == DotEnvEntry::Quote::double_ && c == '\\' && i + 1 < text_.size()) {
        const char next = text_[i + 1];
        if (next == 'n') {
          value += '\n';
        } else if (next == 't') {
          value += '\t';
        } else if (next == 'r') {
          value += '\r';
        } else if (next == '"' || next == '$' || next == '\\') {
          value += next;
        } else {
          value += c;
          value += next;
        }
        if (next == '\n') ++lineFeeds;
        i += 2;
        continue;
      }
      if (c == '\n') ++lineFeeds;
      value += c;
      ++i;
    }
    if (i >= text_.size()) return false;
    if (quote != DotEnvEntry::Quote::single) value = withoutCarriageReturnsBeforeLineFeeds(value);
    entry.value = validUtf8(value);
    entry.quote = quote;
    entry.valueEnd = i + 1;
    p_ = i + 1;
    line_ += lineFeeds;
    return true;
  }

  // Up to a line break, or a "#" after a blank, less trailing blanks; p_
  // is left at what ended it.
  void readUnquoted(DotEnvEntry& entry) {
    const std::size_t start = p_;
    while (!atEnd()) {
      const char c = text_[p_];
      if (c == '\n' || c == '\r') break;
      if (c == '#' && p_ > start && isBlank(text_[p_ - 1])) break;
      ++p_;
    }
    std::size_t end = p_;
    while (end > start && isBlank(text_[end - 1])) --end;
    entry.value = validUtf8(text_.substr(start, end - start));
    entry.quote = DotEnvEntry::Quote::none;
    entry.valueEnd = end;
  }

  std::string_view text_;
  std::size_t p_ = 0;
  int line_ = 1;
  std::vector<DotEnvEntry> entries_;
};

}  // namespace

std::vector<DotEnvEntry> parseBytewise(std::string_view text) { return Reader(text).entries(); }

}  // namespace orvo::DotEnv::testing
