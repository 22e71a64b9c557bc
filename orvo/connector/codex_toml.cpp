#include "orvo/connector/codex_toml.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "orvo/base/text.hpp"
#include "orvo/connector/agent_connector.hpp"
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

// The TOML basic string of `text`: backslashes doubled, then double quotes
// escaped, between double quotes. Nothing else needs escaping in a path.
std::string basicString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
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

std::string upsertingServerTable(std::string_view text, std::string_view helperPath) {
  std::string result = removingServerTables(text);
  if (!result.empty() && !result.ends_with('\n')) result.push_back('\n');
  if (!result.empty() && !result.ends_with("\n\n")) result.push_back('\n');
  result += "[mcp_servers.orvo]\ncommand = " + basicString(helperPath) + "\nargs = [\"mcp\"]\n";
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
  writeSettings(change(text), file);
}

}  // namespace orvo
