// Codex's config.toml, edited at the places where a TOML reader found Orvo.
//
// The line edits of codex_toml.hpp know Orvo's table in two spellings. Codex
// reads every spelling TOML allows: a header with spaces or a comment in it,
// a literal-quoted key, an inline table, dotted keys, CRLF line ends, a byte
// order mark. For those, these edits read the file with toml++, which tells
// the line and column where each key and value was written, and change the
// bytes there and nowhere else:
//   - putting Orvo in replaces the values of "command" and "args" in Orvo's
//     entry, adds what of the two is missing to the entry as it is spelled,
//     or, without an entry, appends Orvo's table to the file (or a member to
//     an inline "mcp_servers" table);
//   - taking Orvo out cuts its entry: the lines of its tables (each header up
//     to the next header, so the comments and blank lines after a table go
//     with it) and of its keys and values, or, in an inline "mcp_servers"
//     table, its pairs with their separators.
// Lines that are added end as the file's lines do (see lineEndOf).
//
// These functions are pure. They give nothing for text that is not TOML, and
// for an entry that no edit at its place can change (Orvo's server written
// as an array of tables, say); what they give is the edit at Orvo's places,
// not a promise that it reads as meant. AgentConnector::editTOML checks that
// before it writes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// The line end of `text`: "\r\n" when its first line feed follows a carriage
// return, "\n" otherwise, also when it has no line feed.
std::string_view lineEndOf(std::string_view text);

// `text` with Orvo's server starting `helperPath` with the one argument
// "mcp". Values that are already so are left as they are, so putting Orvo in
// twice gives the text of putting it in once.
//   "[ mcp_servers.orvo ] # mine\ncommand = '/old'\n"  ->
//   "[ mcp_servers.orvo ] # mine\ncommand = \"/A/orvo\"\nargs = [\"mcp\"]\n"
std::optional<std::string> puttingServerInPlace(std::string_view text, std::string_view helperPath);

// `text` without Orvo's server entry; `text` itself when it has none. A cut
// that leaves a blank line above it and a blank line or the end of the text
// below takes the blank line above with it (the one that appending Orvo's
// table put there).
//   "a = 1\n\nmcp_servers.orvo.command = \"/old\"\n"  ->  "a = 1\n"
std::optional<std::string> takingServerOutInPlace(std::string_view text);

}  // namespace orvo
