// Codex's config.toml as its tests and fuzz target compare it: read by
// toml++, as Codex reads it, and with Orvo's server set aside, which is what
// an edit may change.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string_view>

namespace orvo::testing {

// The document in `text`, or nothing when it is not TOML.
inline std::optional<toml::table> parsedTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document without Orvo's server, and without an "mcp_servers" that
// this leaves empty: what every edit must keep.
inline toml::table withoutOrvo(toml::table config) {
  if (toml::table* servers = config["mcp_servers"].as_table()) {
    servers->erase("orvo");
    if (servers->empty()) config.erase("mcp_servers");
  }
  return config;
}

}  // namespace orvo::testing
