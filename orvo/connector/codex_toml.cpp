#include "orvo/connector/codex_toml.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "orvo/base/text.hpp"
#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/codex_toml_positions.hpp"
#include "orvo/platform/os/files.hpp"

namespace orvo {
namespace {

// Both spellings of Orvo's table name: the bare key and the quoted key.
constexpr std::array<std::string_view, 2> serverTableNames = {"mcp_servers.orvo",
                                                              "mcp_servers.\"orvo\""};

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
}

bool isHeader(std::string_view trimmed) { return trimmed.starts_with('['); }

bool holdsServerTableHeader(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  return std::any_of(lines.begin(), lines.end(),
                     [](std::string_view line) { return isServerTableHeader(line); });
}

// The document in `text` as a TOML reader (and so Codex) reads it, or
// nothing when it is not TOML.
std::optional<toml::table> parsedTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

toml::node_view<const toml::node> serverNode(const toml::table& config) {
  return config["mcp_servers"][AgentConnector::serverName];
}

// `config` without Orvo's server, and without "mcp_servers" when that leaves
// it empty, so that two documents that differ only in Orvo's server compare
// equal.
toml::table withoutServer(toml::table config) {
  if (toml::table* servers = config["mcp_servers"].as_table()) {
    servers->erase(AgentConnector::serverName);
    if (servers->empty()) config.erase("mcp_servers");
  }
  return config;
}

// Whether Codex reads `after`, the text an edit made of `before`, as meant:
// both are TOML; after putting Orvo in, the document has one Orvo server
// starting `helperPath`, after taking it out none; and everything else is as
// in `before`. A line edit can miss Orvo's entry where the user spelled it
// in a way the line matcher does not know, or cut into a multi-line string
// that holds a header-like line. Nothing is known to be kept of a file that
// is no TOML to begin with, so no edit of it reads as meant.
bool readsAsMeant(std::string_view before, std::string_view after, bool puttingIn,
                  std::string_view helperPath) {
  const std::optional<toml::table> original = parsedTOML(before);
  if (!original) return false;
  const std::optional<toml::table> result = parsedTOML(after);
  if (!result) return false;
  const auto server = serverNode(*result);
  const bool serverAsMeant =
      puttingIn ? server["command"].value<std::string>() == helperPath : !server;
  return serverAsMeant && withoutServer(*original) == withoutServer(*result);
}

// How a character that a TOML basic string cannot hold as it is gets
// written: backslashes and double quotes with a backslash before them, the
// control characters (U+0000 to U+001F and U+007F) as escapes, the short
// ones where TOML has them.
std::string escaped(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7f) return std::string(1, c);
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(byte));
  return escape;
}

// The TOML basic string of `text`, which a TOML reader reads back as `text`.
std::string basicString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) quoted += escaped(c);
  quoted.push_back('"');
  return quoted;
}

std::optional<std::string> literalString(std::string_view rest) {
  const std::size_t end = rest.find('\'');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::optional<std::string> basicStringValue(std::string_view rest) {
  std::string value;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '"') return value;
    if (rest[i] == '\\') {
      if (++i == rest.size()) return std::nullopt;
    }
    value.push_back(rest[i]);
  }
  return std::nullopt;
}

}  // namespace

bool isServerTableHeader(std::string_view line) {
  const std::string_view trimmed = text::trimmingBlanks(line);
  for (const std::string_view name : serverTableNames) {
    const std::string open = "[" + std::string(name);
    if (trimmed == open + "]" || trimmed.starts_with(open + ".")) return true;
  }
  return false;
}

std::optional<std::string> tomlStringValue(std::string_view value) {
  if (value.starts_with('\'')) return literalString(value.substr(1));
  if (value.starts_with('"')) return basicStringValue(value.substr(1));
  return std::nullopt;
}

std::optional<std::string> tomlServerCommand(std::string_view text) {
  bool insideServerTable = false;
  for (const std::string_view line : splitLines(text)) {
    const std::string_view trimmed = text::trimmingBlanks(line);
    if (isHeader(trimmed)) {
      insideServerTable = isServerTableHeader(line);
      continue;
    }
    if (!insideServerTable || !trimmed.starts_with("command")) continue;
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trimmed.substr(0, equals);
    const std::string_view value = trimmed.substr(equals + 1);
    // An empty value is no second part, as when splitting omits empty pieces.
    if (value.empty() || text::trimmingBlanks(name) != "command") continue;
    return tomlStringValue(text::trimmingBlanks(value));
  }
  return std::nullopt;
}

std::optional<std::string> codexServerCommand(std::string_view text) {
  const std::optional<toml::table> config = parsedTOML(text);
  if (!config) return tomlServerCommand(text);
  return serverNode(*config)["command"].value<std::string>();
}

std::string removingServerTables(std::string_view text) {
  std::string kept;
  bool first = true;
  bool insideServerTable = false;
  for (const std::string_view line : splitLines(text)) {
    if (isHeader(text::trimmingBlanks(line))) insideServerTable = isServerTableHeader(line);
    if (insideServerTable) continue;
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  while (kept.ends_with("\n\n\n")) kept.pop_back();
  return kept;
}

std::array<TOMLMember, 2> serverMembers(std::string_view helperPath) {
  return {TOMLMember{"command", basicString(helperPath)}, TOMLMember{"args", "[\"mcp\"]"}};
}

std::string upsertingServerTable(std::string_view text, std::string_view helperPath) {
  std::string result = removingServerTables(text);
  if (!result.empty() && !result.ends_with('\n')) result.push_back('\n');
  if (!result.empty() && !result.ends_with("\n\n")) result.push_back('\n');
  result += std::string(serverTableHeader) + "\n";
  for (const TOMLMember& member : serverMembers(helperPath)) result += member.text() + "\n";
  return result;
}

void AgentConnector::editTOML(const std::filesystem::path& file,
                              const std::function<std::string(std::string_view)>& change) const {
  std::string text;
  if (platform::os::pathExists(file)) {
    text = platform::os::readFile(file);
    if (!text::isValidUtf8(text)) {
      throw std::filesystem::filesystem_error(
          "not UTF-8 text", file, std::make_error_code(std::errc::illegal_byte_sequence));
    }
  }
  // Of the two line edits, only putting Orvo in makes an empty file hold
  // Orvo's table.
  const bool puttingIn = holdsServerTableHeader(change(""));
  // The line edits split at line feeds and add lines that end in one, so a
  // file whose lines end in CRLF is edited at Orvo's places only.
  if (lineEndOf(text) == "\n") {
    const std::string result = change(text);
    if (readsAsMeant(text, result, puttingIn, helperPath)) {
      writeSettings(result, file);
      return;
    }
  }
  const std::optional<std::string> edited =
      puttingIn ? puttingServerInPlace(text, helperPath) : takingServerOutInPlace(text);
  if (!edited || !readsAsMeant(text, *edited, puttingIn, helperPath)) {
    throw ConnectError::editByHand(file.string());
  }
  writeSettings(*edited, file);
}

}  // namespace orvo
