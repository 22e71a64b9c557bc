// Codex's config.toml, edited line by line.
//
// Codex keeps each MCP server in a TOML table headed [mcp_servers.NAME]. The
// connector finds, removes and appends Orvo's table without a TOML parser, so
// that every other line of the user's file, comments and layout included,
// stays exactly as it was. Lines are split at line feeds only; a trimmed line
// is one without tabs and Unicode space separators at either end.
//
// These functions are pure and never fail: what they cannot make sense of
// counts as absent. AgentConnector::editTOML applies one of them to the file,
// and writes the result only when a TOML reader finds in it what the edit
// meant to do; where it does not, editTOML edits Orvo's entry where toml++
// found it instead (codex_toml_positions.hpp).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// The header of Orvo's table as the connector writes it.
inline constexpr std::string_view serverTableHeader = "[mcp_servers.orvo]";

// A key of Orvo's server and its value as TOML text.
struct TOMLMember {
  std::string_view key;
  std::string value;

  // The member as a line of a table, without a line end: «key = value».
  std::string text() const { return std::string(key) + " = " + value; }
};

// The members of Orvo's server as the connector writes them, in this order:
// "command", `helperPath` as a TOML basic string (which a TOML reader reads
// back as `helperPath`: backslashes and double quotes with a backslash
// before them, control characters as escapes), and "args", ["mcp"].
std::array<TOMLMember, 2> serverMembers(std::string_view helperPath);

// Whether `line`, trimmed, is exactly "[mcp_servers.orvo]" or
// "[mcp_servers.\"orvo\"]", or begins like one of them followed by "." (a
// sub-table such as "[mcp_servers.orvo.env]"). "[ mcp_servers.orvo ]",
// "[[mcp_servers.orvo]]" and a header followed by a comment are not.
bool isServerTableHeader(std::string_view line);

// The string a TOML value holds: the text of a literal string ('…', no
// escapes) or of a basic string ("…", where a backslash makes the character
// after it literal, so "\n" gives the letter n). Nothing for an unterminated
// string and for any other value; whatever follows the closing quote is
// ignored.
//   tomlStringValue("\"/a\\\"b\" # c") == "/a\"b"
std::optional<std::string> tomlStringValue(std::string_view value);

// The string of the first "command = …" line inside Orvo's table, or nothing
// when there is none or its value is not a string.
std::optional<std::string> tomlServerCommand(std::string_view text);

// The string of "command" in Orvo's server as Codex reads the file: with a
// TOML reader, whatever the spelling of Orvo's table; by tomlServerCommand
// when `text` is not TOML.
std::optional<std::string> codexServerCommand(std::string_view text);

// `text` without Orvo's tables: each Orvo header and every line after it up
// to the next header that is not Orvo's, so the blank lines and comments that
// follow Orvo's table go with it. The result ends in at most two line feeds.
std::string removingServerTables(std::string_view text);

// `text` without Orvo's tables, then one blank line, then Orvo's table for
// `helperPath`:
//   [mcp_servers.orvo]
//   command = "<helperPath as a TOML basic string>"
//   args = ["mcp"]
// Upserting twice gives the same text as upserting once.
std::string upsertingServerTable(std::string_view text, std::string_view helperPath);

}  // namespace orvo
