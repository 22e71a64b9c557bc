#include "orvo/connector/codex_toml_positions.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/codex_toml.hpp"

namespace orvo {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// A byte range of the text and what takes its place.
struct Splice {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

// `text` with `splices`, which do not overlap, applied.
std::string spliced(std::string_view text, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::string result;
  std::size_t done = 0;
  for (const Splice& splice : splices) {
    result.append(text.substr(done, splice.begin - done));
    result.append(splice.replacement);
    done = splice.end;
  }
  result.append(text.substr(done));
  return result;
}

// A TOML document with the text it was read from, and the byte offsets of
// the places toml++ gives as lines and columns.
class Document {
 public:
  static std::optional<Document> read(std::string_view text) {
    try {
      return Document(text, toml::parse(text));
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
  }

  const toml::table& root() const { return root_; }
  std::string_view text() const { return text_; }
  std::size_t lineCount() const { return lineStarts_.size(); }

  // The offset of the first byte of line `line` (from 0); a byte order mark
  // belongs to no line.
  std::size_t lineStart(std::size_t line) const { return lineStarts_[line]; }

  // The offset just past line `line`, its line end included.
  std::size_t pastLine(std::size_t line) const {
    return line + 1 < lineCount() ? lineStarts_[line + 1] : text_.size();
  }

  // Whether line `line` holds nothing but spaces, tabs and its line end.
  bool isBlankLine(std::size_t line) const {
    const std::string_view bytes = text_.substr(lineStart(line), pastLine(line) - lineStart(line));
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }

  // The line (from 0) that holds the byte at `offset`.
  std::size_t lineAt(std::size_t offset) const {
    const auto after = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    return after == lineStarts_.begin() ? 0
                                        : static_cast<std::size_t>(after - lineStarts_.begin()) - 1;
  }

  // The spaces and tabs that line `line` begins with.
  std::string_view indentOf(std::size_t line) const {
    const std::string_view bytes = text_.substr(lineStart(line), pastLine(line) - lineStart(line));
    return bytes.substr(0, std::min(bytes.find_first_not_of(" \t"), bytes.size()));
  }

  // The offset of a place. toml++ counts columns in code points from 1, and
  // lines from 1 at line feeds, as lineStarts_ does; a place past them is
  // taken for the end.
  std::size_t offset(const toml::source_position& place) const {
    if (place.line == 0 || place.line > lineCount()) return text_.size();
    std::size_t at = lineStart(place.line - 1);
    for (toml::source_index column = 1; column < place.column && at < text_.size(); ++column) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

  std::size_t begin(const toml::node& node) const { return offset(node.source().begin); }

  // The line (from 0) where `node` begins.
  std::size_t firstLine(const toml::node& node) const { return lineAt(begin(node)); }

  // The offset just past the last byte written for `node` and what is in it.
  // A table made by dotted keys is placed at its key only, so its members
  // are looked at too.
  std::size_t furthestEnd(const toml::node& node) const {
    std::size_t end = offset(node.source().end);
    if (const toml::table* table = node.as_table()) {
      for (const auto& [key, member] : *table) end = std::max(end, furthestEnd(member));
    } else if (const toml::array* array = node.as_array()) {
      for (const toml::node& element : *array) end = std::max(end, furthestEnd(element));
    }
    return end;
  }

 private:
  Document(std::string_view text, toml::table root) : text_(text), root_(std::move(root)) {
    lineStarts_.push_back(text.starts_with(byteOrderMark) ? byteOrderMark.size() : 0);
    for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
         feed = text.find('\n', feed + 1)) {
      lineStarts_.push_back(feed + 1);
    }
  }

  std::string_view text_;
  toml::table root_;
  std::vector<std::size_t> lineStarts_;
};

bool isArrayOfTables(const toml::node& node) {
  const toml::array* array = node.as_array();
  return array != nullptr && !array->empty() && array->front().is_table() &&
         !array->front().as_table()->is_inline();
}

// Whether `node` is written after its key and "=" on the key's line: not a
// table of headers or dotted keys, nor an array of tables.
bool isWrittenAfterItsKey(const toml::node& node) {
  const toml::table* table = node.as_table();
  return (table == nullptr || table->is_inline()) && !isArrayOfTables(node);
}

// Whether `node` is a table written with a header of its own, "[…]" or
// "[[…]]". A table made only by the header of a table inside it is placed
// at that header too, which is not its own.
bool hasHeaderOfItsOwn(const Document& document, const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr || table->is_inline()) return false;
  const std::size_t begin = document.begin(*table);
  if (document.text().substr(begin, 1) != "[") return false;
  return std::none_of(table->begin(), table->end(), [&](const auto& member) {
    return !isWrittenAfterItsKey(member.second) && document.begin(member.second) == begin;
  });
}

// The lines (from 0) of every table header in the document.
void collectHeaderLines(const Document& document, const toml::node& node,
                        std::set<std::size_t>& lines) {
  if (const toml::table* table = node.as_table()) {
    if (table->is_inline()) return;
    if (document.text().substr(document.begin(*table), 1) == "[") {
      lines.insert(document.firstLine(*table));
    }
    for (const auto& [key, member] : *table) collectHeaderLines(document, member, lines);
  } else if (isArrayOfTables(node)) {
    for (const toml::node& element : *node.as_array()) {
      collectHeaderLines(document, element, lines);
    }
  }
}

// --- Putting Orvo in ---

// Orvo's server as an inline table: { command = "…", args = ["mcp"] }.
std::string inlineServer(std::string_view helperPath) {
  const auto members = serverMembers(helperPath);
  return "{ " + members[0].text() + ", " + members[1].text() + " }";
}

// `lines`, each with the text's line end, put in at the start of line
// `line`, or at the end of the text when there is no such line.
Splice insertingLines(const Document& document, std::size_t line,
                      const std::vector<std::string>& lines) {
  const std::string_view lineEnd = lineEndOf(document.text());
  std::string inserted;
  for (const std::string& added : lines) inserted += added + std::string(lineEnd);
  if (line < document.lineCount() && document.lineStart(line) < document.text().size()) {
    return {document.lineStart(line), document.lineStart(line), inserted};
  }
  // After a last line that has no line end of its own.
  const std::size_t end = document.text().size();
  if (document.text().ends_with('\n') || end == document.lineStart(0)) return {end, end, inserted};
  inserted.erase(inserted.size() - lineEnd.size());
  return {end, end, std::string(lineEnd) + inserted};
}

// Orvo's table appended to the text, after a blank line.
Splice appendingServerTable(const Document& document, std::string_view helperPath) {
  const std::string_view text = document.text();
  const std::string lineEnd(lineEndOf(text));
  std::string appended;
  if (text.size() > document.lineStart(0)) {
    if (!text.ends_with('\n')) {
      appended += lineEnd + lineEnd;
    } else if (!text.ends_with("\n\n") && !text.ends_with("\n\r\n")) {
      appended += lineEnd;
    }
  }
  appended += std::string(serverTableHeader) + lineEnd;
  for (const TOMLMember& member : serverMembers(helperPath)) appended += member.text() + lineEnd;
  return {text.size(), text.size(), appended};
}

// `members` added to the inline table `table`: after its last member, or in
// place of the braces of an empty one.
Splice addingToInlineTable(const Document& document, const toml::table& table,
                           const std::vector<std::string>& members) {
  std::string joined;
  for (const std::string& member : members) joined += (joined.empty() ? "" : ", ") + member;
  if (table.empty()) {
    return {document.begin(table), document.offset(table.source().end), "{ " + joined + " }"};
  }
  std::size_t lastEnd = 0;
  for (const auto& [key, member] : table) lastEnd = std::max(lastEnd, document.furthestEnd(member));
  return {lastEnd, lastEnd, ", " + joined};
}

// `members` added to Orvo's entry `entry`, a table that is not inline, as
// lines of their own: below the last value written in the entry itself, or,
// without one, below its own header or above its first dotted key. Beside
// dotted keys they are spelled with the same keys up to "orvo". An entry
// with neither a header nor dotted keys (one made only by the headers of
// tables inside it) gets Orvo's table at the end, which holds both members.
Splice addingToEntry(const Document& document, const toml::table& entry,
                     const std::vector<TOMLMember>& members, std::string_view helperPath) {
  const std::size_t entryLine = document.firstLine(entry);
  const bool ownHeader = hasHeaderOfItsOwn(document, entry);
  if (!ownHeader && document.text().substr(document.begin(entry), 1) == "[") {
    return appendingServerTable(document, helperPath);
  }
  std::optional<std::size_t> lastValueLine;
  for (const auto& [key, member] : entry) {
    if (!isWrittenAfterItsKey(member)) continue;
    const std::size_t line = document.lineAt(document.furthestEnd(member));
    lastValueLine = std::max(lastValueLine.value_or(0), line);
  }
  std::string keys;
  if (!ownHeader) {
    const std::size_t start = document.lineStart(entryLine);
    keys = std::string(document.text().substr(start, document.offset(entry.source().end) - start)) +
           ".";
  } else if (lastValueLine) {
    keys = std::string(document.indentOf(*lastValueLine));
  }
  std::vector<std::string> lines;
  for (const TOMLMember& member : members) lines.push_back(keys + member.text());
  const std::size_t line = lastValueLine ? *lastValueLine + 1
                           : ownHeader   ? entryLine + 1
                                         : entryLine;
  return insertingLines(document, line, lines);
}

bool holdsMCPArgumentOnly(const toml::node* args) {
  const toml::array* array = args == nullptr ? nullptr : args->as_array();
  return array != nullptr && array->size() == 1 && (*array)[0].value<std::string>() == "mcp";
}

// The splices that give Orvo's entry `entry` this copy's command and args.
std::optional<std::vector<Splice>> settingEntry(const Document& document, const toml::table& entry,
                                                std::string_view helperPath) {
  std::vector<Splice> splices;
  std::vector<TOMLMember> missing;
  for (const TOMLMember& member : serverMembers(helperPath)) {
    const toml::node* value = entry.get(member.key);
    const bool asMeant = member.key == "command"
                             ? value != nullptr && value->value<std::string>() == helperPath
                             : holdsMCPArgumentOnly(value);
    if (asMeant) continue;
    if (value == nullptr) {
      missing.push_back(member);
      continue;
    }
    if (!isWrittenAfterItsKey(*value)) return std::nullopt;
    splices.push_back({document.begin(*value), document.offset(value->source().end), member.value});
  }
  if (missing.empty()) return splices;
  if (entry.is_inline()) {
    std::vector<std::string> texts;
    for (const TOMLMember& member : missing) texts.push_back(member.text());
    splices.push_back(addingToInlineTable(document, entry, texts));
    return splices;
  }
  splices.push_back(addingToEntry(document, entry, missing, helperPath));
  return splices;
}

// --- Taking Orvo out ---

// Runs of lines (from 0), each as its first and last line.
using LineRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// The lines of Orvo's entry where it is not inside an inline table, and the
// text without them.
class EntryCut {
 public:
  explicit EntryCut(const Document& document) : document_(document) {
    collectHeaderLines(document, document.root(), headerLines_);
  }

  // The lines of `node`, a member of a table that is not inline, and of all
  // that is in it.
  void cutMember(const toml::node& node) {
    if (isWrittenAfterItsKey(node)) {
      // The key's line, through the line where the value ends.
      ranges_.emplace_back(document_.firstLine(node),
                           document_.lineAt(document_.furthestEnd(node)));
    } else if (isArrayOfTables(node)) {
      for (const toml::node& element : *node.as_array()) cutTable(*element.as_table());
    } else {
      cutTable(*node.as_table());
    }
  }

  // The text without the lines cut.
  std::string result() const {
    std::vector<Splice> splices;
    for (auto [first, last] : mergedRanges()) {
      if (first > 0 && document_.isBlankLine(first - 1) &&
          (last + 1 == document_.lineCount() || document_.isBlankLine(last + 1))) {
        --first;
      }
      splices.push_back({document_.lineStart(first), document_.pastLine(last), ""});
    }
    return spliced(document_.text(), splices);
  }

 private:
  void cutTable(const toml::table& table) {
    if (document_.text().substr(document_.begin(table), 1) == "[") {
      // A header and every line after it up to the next header.
      const std::size_t header = document_.firstLine(table);
      const auto next = headerLines_.upper_bound(header);
      ranges_.emplace_back(header,
                           next == headerLines_.end() ? document_.lineCount() - 1 : *next - 1);
    }
    for (const auto& [key, member] : table) cutMember(member);
  }

  LineRanges mergedRanges() const {
    LineRanges sorted = ranges_;
    std::sort(sorted.begin(), sorted.end());
    LineRanges merged;
    for (const auto& range : sorted) {
      if (!merged.empty() && range.first <= merged.back().second + 1) {
        merged.back().second = std::max(merged.back().second, range.second);
      } else {
        merged.push_back(range);
      }
    }
    return merged;
  }

  const Document& document_;
  std::set<std::size_t> headerLines_;
  LineRanges ranges_;
};

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// A key and value written in an inline table, as the offset just past the
// value, and whether it is one of Orvo's entry.
struct InlinePair {
  std::size_t end;
  bool orvos;
};

// The pairs written for `node`, a member of an inline table: one, or one for
// each value under a table made by dotted keys («orvo.command = "x"»).
void collectPairs(const Document& document, const toml::node& node, bool orvos,
                  std::vector<InlinePair>& pairs) {
  if (isWrittenAfterItsKey(node)) {
    pairs.push_back({document.furthestEnd(node), orvos});
    return;
  }
  for (const auto& [key, member] : *node.as_table()) {
    collectPairs(document, member, orvos, pairs);
  }
}

// The splice that takes Orvo's pairs out of the inline table `servers`. The
// pairs that stay keep the separator that followed each, the last one the
// spaces before the closing brace.
Splice cuttingFromInlineTable(const Document& document, const toml::table& servers) {
  std::vector<InlinePair> pairs;
  for (const auto& [key, member] : servers) {
    collectPairs(document, member, key == AgentConnector::serverName, pairs);
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const InlinePair& a, const InlinePair& b) { return a.end < b.end; });
  const std::string_view text = document.text();
  const std::size_t open = document.begin(servers);
  const std::size_t close = document.offset(servers.source().end) - 1;
  const auto skipSpaces = [&text](std::size_t at) {
    while (at < text.size() && isSpaceOrTab(text[at])) ++at;
    return at;
  };
  std::size_t start = skipSpaces(open + 1);
  std::string kept;
  std::string_view separatorOfLastKept;
  for (const InlinePair& pair : pairs) {
    std::size_t next = skipSpaces(pair.end);
    if (next < close && text[next] == ',') next = skipSpaces(next + 1);
    if (!pair.orvos) {
      kept += std::string(separatorOfLastKept) + std::string(text.substr(start, pair.end - start));
      separatorOfLastKept = text.substr(pair.end, next - pair.end);
    }
    start = next;
  }
  const std::size_t lastEnd = pairs.empty() ? open + 1 : pairs.back().end;
  const std::string_view before = text.substr(open + 1, skipSpaces(open + 1) - open - 1);
  const std::string_view after = text.substr(lastEnd, close - lastEnd);
  const std::string inner =
      kept.empty() ? std::string(after) : std::string(before) + kept + std::string(after);
  return {open, close + 1, "{" + inner + "}"};
}

}  // namespace

std::string_view lineEndOf(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

std::optional<std::string> puttingServerInPlace(std::string_view text,
                                                std::string_view helperPath) {
  const std::optional<Document> document = Document::read(text);
  if (!document) return std::nullopt;
  const toml::node* servers = document->root().get("mcp_servers");
  if (servers == nullptr) return spliced(text, {appendingServerTable(*document, helperPath)});
  const toml::table* serverTable = servers->as_table();
  if (serverTable == nullptr) return std::nullopt;
  const toml::node* entry = serverTable->get(AgentConnector::serverName);
  if (entry == nullptr && serverTable->is_inline()) {
    const std::string member =
        std::string(AgentConnector::serverName) + " = " + inlineServer(helperPath);
    return spliced(text, {addingToInlineTable(*document, *serverTable, {member})});
  }
  if (entry == nullptr) return spliced(text, {appendingServerTable(*document, helperPath)});
  if (isArrayOfTables(*entry)) return std::nullopt;
  if (!entry->is_table()) {
    return spliced(text, {{document->begin(*entry), document->offset(entry->source().end),
                           inlineServer(helperPath)}});
  }
  const auto splices = settingEntry(*document, *entry->as_table(), helperPath);
  if (!splices) return std::nullopt;
  return spliced(text, *splices);
}

std::optional<std::string> takingServerOutInPlace(std::string_view text) {
  const std::optional<Document> document = Document::read(text);
  if (!document) return std::nullopt;
  const toml::table* servers = document->root()["mcp_servers"].as_table();
  if (servers == nullptr) return std::string(text);
  const toml::node* entry = servers->get(AgentConnector::serverName);
  if (entry == nullptr) return std::string(text);
  if (servers->is_inline()) {
    return spliced(text, {cuttingFromInlineTable(*document, *servers)});
  }
  EntryCut cut(*document);
  cut.cutMember(*entry);
  return cut.result();
}

}  // namespace orvo
