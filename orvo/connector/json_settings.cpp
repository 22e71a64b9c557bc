#include "orvo/connector/json_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/internal/settings_reading.hpp"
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
// no comments, no trailing commas), not an object, or nested too deeply. A
// zero byte is no JSON outside a string nor inside one (where it must be
// escaped), and nlohmann would take it for the end of the text and drop the
// rest.
std::optional<Settings> parseObject(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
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

// The index just past the string that starts with the double quote at
// `start`, in JSON text known to be valid.
std::size_t endOfString(std::string_view bytes, std::size_t start) {
  for (std::size_t i = start + 1; i < bytes.size(); ++i) {
    if (bytes[i] == '\\') {
      ++i;
    } else if (bytes[i] == '"') {
      return i + 1;
    }
  }
  return bytes.size();
}

// A JSON number as the decimal it denotes: sign, significant digits without
// leading or trailing zeros, and the power of ten of the last digit.
struct Decimal {
  bool negative = false;
  std::string digits;
  long long exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Exponents longer than this, leading zeros aside, put a number that is not
// zero out of every double's range, unless its fraction is about a
// gigabyte long; such a number is refused.
constexpr std::size_t maximumExponentDigits = 9;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a number as RFC 8259 writes one:
//   -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
struct NumberText {
  bool negative = false;
  std::string_view whole;
  std::string_view fraction;
  bool negativeExponent = false;
  std::string_view exponent;
};

// The parts of the number `text`, or nothing when it is no JSON number.
std::optional<NumberText> numberTextOf(std::string_view text) {
  NumberText number;
  std::size_t i = 0;
  const auto digitsFrom = [&text, &i] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return text.substr(start, i - start);
  };
  number.negative = text.starts_with('-');
  if (number.negative) ++i;
  number.whole = digitsFrom();
  if (number.whole.empty() || (number.whole.size() > 1 && number.whole.front() == '0')) {
    return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    number.fraction = digitsFrom();
    if (number.fraction.empty()) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    number.negativeExponent = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    number.exponent = digitsFrom();
    if (number.exponent.empty()) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return number;
}

// The decimal that a JSON number's text denotes, or nothing for text that is
// no JSON number (such as the "null" written for an infinity) and for one
// whose exponent is too long.
std::optional<Decimal> decimalOf(std::string_view text) {
  const std::optional<NumberText> number = numberTextOf(text);
  if (!number) return std::nullopt;
  Decimal decimal;
  decimal.negative = number->negative;
  decimal.digits = std::string(number->whole) + std::string(number->fraction);
  std::string_view exponent = number->exponent;
  exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size()));
  const bool zero = decimal.digits.find_first_not_of('0') == std::string::npos;
  // Zero is zero at any power of ten.
  if (exponent.size() > maximumExponentDigits && !zero) return std::nullopt;
  if (!exponent.empty() && !zero) {
    decimal.exponent = std::stoll(std::string(exponent)) * (number->negativeExponent ? -1 : 1);
  }
  decimal.exponent -= static_cast<long long>(number->fraction.size());
  decimal.digits.erase(0, std::min(decimal.digits.find_first_not_of('0'), decimal.digits.size()));
  while (decimal.digits.ends_with('0')) {
    decimal.digits.pop_back();
    ++decimal.exponent;
  }
  if (decimal.digits.empty()) decimal.exponent = 0;
  return decimal;
}

// Whether settingsJSON writes the JSON number `number` back as the same
// decimal, sign of a zero included. Only its spelling may differ ("1e300"
// is written 1e+300, "1E2" 100.0).
bool keepsItsValue(std::string_view number) {
  const Settings value = Settings::parse(number, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return false;
  const std::optional<Decimal> read = decimalOf(number);
  return read && read == decimalOf(settingsJSON(value));
}

// The numbers of the JSON text `bytes`, each with its offset: every run,
// outside strings, of the characters that numbers are written with.
std::vector<std::pair<std::size_t, std::string_view>> numbersIn(std::string_view bytes) {
  constexpr std::string_view numberCharacters = "0123456789+-.eE";
  std::vector<std::pair<std::size_t, std::string_view>> numbers;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '"') {
      i = endOfString(bytes, i);
    } else if (bytes[i] == '-' || isDigit(bytes[i])) {
      const std::size_t end = std::min(bytes.find_first_not_of(numberCharacters, i), bytes.size());
      numbers.emplace_back(i, bytes.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return numbers;
}

// Whether every number of the valid JSON text `bytes` keeps its value when
// it is read and written back. Numbers are read as 64-bit integers or
// doubles, so some do not: an integer beyond 64 bits, an integer "-0", a
// fraction with more digits than a double holds, a number beyond a double's
// range.
bool numbersKeepTheirValues(std::string_view bytes) {
  const auto numbers = numbersIn(bytes);
  return std::all_of(numbers.begin(), numbers.end(),
                     [](const auto& number) { return keepsItsValue(number.second); });
}

// `bytes` with null in place of each number that is JSON but beyond a
// double's range, which nlohmann refuses along with the whole text. Only a
// number's place changes, so the text is JSON exactly when `bytes` is.
std::string withHugeNumbersAsNull(std::string_view bytes) {
  std::string replaced;
  std::size_t done = 0;
  for (const auto& [offset, number] : numbersIn(bytes)) {
    if (!numberTextOf(number) ||
        !Settings::parse(number, nullptr, /*allow_exceptions=*/false).is_discarded()) {
      continue;
    }
    replaced.append(bytes.substr(done, offset - done));
    replaced.append("null");
    done = offset + number.size();
  }
  replaced.append(bytes.substr(done));
  return replaced;
}

// The settings in a file and the bytes they were read from.
struct SettingsFile {
  Settings settings;
  std::string bytes;
};

SettingsFile readSettingsFile(const std::filesystem::path& file) {
  if (!platform::os::pathExists(file)) return {Settings::object(), {}};
  std::string bytes = platform::os::readFile(file);
  if (isBlank(bytes)) return {Settings::object(), std::move(bytes)};
  std::optional<Settings> settings = parseObject(bytes);
  // Such a file is still read, to report what is in it; an edit of it is
  // refused by readSettings, as for every number whose value would change.
  if (!settings) settings = parseObject(withHugeNumbersAsNull(bytes));
  if (!settings) throw ConnectError::unreadable(file.string());
  return {std::move(*settings), std::move(bytes)};
}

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

namespace internal {

Settings readSettingsToReport(const std::filesystem::path& file) {
  return readSettingsFile(file).settings;
}

}  // namespace internal

Settings AgentConnector::readSettings(const std::filesystem::path& file) const {
  SettingsFile read = readSettingsFile(file);
  if (!numbersKeepTheirValues(read.bytes)) throw ConnectError::editByHand(file.string());
  return std::move(read.settings);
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
  return {std::string(describe(kind).server.key), paths.serverFile(kind)};
}

Settings AgentConnector::serverEntry(AgentKind kind) const {
  const AgentDescription::Server& server = describe(kind).server;
  if (server.format != AgentDescription::Format::json) return Settings::object();
  Settings entry = {{"command", helperPath}, {"args", mcpArguments()}};
  if (!server.entry.type.empty()) entry["type"] = std::string(server.entry.type);
  if (server.entry.emptyEnvironment) entry["env"] = Settings::object();
  if (!server.entry.tools.empty()) {
    Settings& tools = entry["tools"] = Settings::array();
    for (const std::string_view tool : server.entry.tools) tools.push_back(std::string(tool));
  }
  return entry;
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
