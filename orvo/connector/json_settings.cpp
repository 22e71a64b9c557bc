#include "orvo/connector/json_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/internal/supplied_operations.hpp"
#include "orvo/platform/os/files.hpp"

namespace orvo {
namespace {

// Settings nested deeper than this are refused as unreadable. No agent
// writes anything near it, and writing such a value back (which recurses
// once per level) could run out of stack; JSON readers commonly stop at 512.
constexpr int maximumNesting = 512;

constexpr std::string_view backupInfix = ".orvo-backup-";

bool isBlank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The JSON object in `bytes`, or nothing for anything else: not JSON (RFC 8259,
// no comments, no trailing commas), not an object, or nested too deeply.
std::optional<Settings> parseObject(std::string_view bytes) {
  bool tooDeep = false;
  const Settings::parser_callback_t watchDepth = [&tooDeep](int depth, Settings::parse_event_t,
                                                            Settings&) {
    if (depth > maximumNesting) tooDeep = true;
    return true;
  };
  try {
    Settings parsed = Settings::parse(bytes, watchDepth, /*allow_exceptions=*/false,
                                      /*ignore_comments=*/false);
    if (tooDeep || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const Settings::exception&) {
    return std::nullopt;
  }
}

Settings mcpArguments() { return Settings::array({"mcp"}); }

}  // namespace

std::string settingsJSON(const Settings& settings) {
  try {
    return settings.dump(2, ' ', /*ensure_ascii=*/false, Settings::error_handler_t::strict);
  } catch (const Settings::type_error& error) {
    throw std::system_error(EILSEQ, std::generic_category(), error.what());
  }
}

std::string backupStamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld-%02ld-%02ldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

Settings AgentConnector::readSettings(const std::filesystem::path& file) const {
  if (!platform::os::pathExists(file)) return Settings::object();
  const std::string bytes = platform::os::readFile(file);
  if (isBlank(bytes)) return Settings::object();
  std::optional<Settings> settings = parseObject(bytes);
  if (!settings) throw ConnectError::unreadable(file.string());
  return std::move(*settings);
}

void AgentConnector::writeSettings(std::string_view bytes,
                                   const std::filesystem::path& file) const {
  const std::filesystem::path target = platform::os::resolvingLinks(file);
  platform::os::createFolders(target.parent_path());
  backUp(target);
  platform::os::writeFileAtomically(target, bytes);
}

void AgentConnector::backUp(const std::filesystem::path& file) const {
  const std::filesystem::path target = platform::os::resolvingLinks(file);
  if (!platform::os::pathExists(target)) return;
  const std::string name = target.filename().string() + std::string(backupInfix) +
                           backupStamp(internal::currentTime(*this));
  for (unsigned number = 1;; ++number) {
    const std::string candidate = number == 1 ? name : name + "-" + std::to_string(number);
    if (platform::os::copyToNewFile(target, target.parent_path() / candidate)) return;
  }
}

std::pair<std::string, std::filesystem::path> AgentConnector::serverLocation(AgentKind kind) const {
  std::string key = kind == AgentKind::codex ? "mcp_servers" : "mcpServers";
  return {std::move(key), paths.files(kind).front()};
}

Settings AgentConnector::serverEntry(AgentKind kind) const {
  switch (kind.value()) {
    case AgentKind::claudeCode:
      return {{"type", "stdio"},
              {"command", helperPath},
              {"args", mcpArguments()},
              {"env", Settings::object()}};
    case AgentKind::cursor:
      return {{"type", "stdio"}, {"command", helperPath}, {"args", mcpArguments()}};
    case AgentKind::claudeDesktop:
      return {{"command", helperPath}, {"args", mcpArguments()}};
    case AgentKind::vscode:
      return {{"type", "local"},
              {"command", helperPath},
              {"args", mcpArguments()},
              {"tools", Settings::array({"*"})}};
    case AgentKind::codex:
      return Settings::object();
  }
  return Settings::object();
}

void AgentConnector::setServerEntry(Settings& settings, std::string_view key,
                                    AgentKind kind) const {
  if (!settings.is_object()) settings = Settings::object();
  Settings& servers = settings[std::string(key)];
  if (!servers.is_object()) servers = Settings::object();
  servers[std::string(serverName)] = serverEntry(kind);
}

void AgentConnector::deleteServerEntry(Settings& settings, std::string_view key) {
  if (!settings.is_object()) return;
  const auto servers = settings.find(std::string(key));
  if (servers == settings.end() || !servers->is_object()) return;
  servers->erase(std::string(serverName));
}

std::string AgentConnector::genericConfig(std::string_view helperPath) {
  try {
    Settings orvo = {{"args", mcpArguments()}, {"command", std::string(helperPath)}};
    Settings servers = Settings::object();
    servers[std::string(serverName)] = std::move(orvo);
    Settings config = Settings::object();
    config["mcpServers"] = std::move(servers);
    return settingsJSON(config);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace orvo
