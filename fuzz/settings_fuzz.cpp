// Agents' JSON settings and hooks files, through the connector's edits.
//
// The first byte of the input chooses an agent and an edit (put Orvo's MCP
// server entry in or take it out, install or uninstall its hooks); the rest
// is the original file that the edit works on, in a temporary home. For any
// original the edit either fails cleanly (a ConnectError or a platform
// error, with the file as it was and nothing written beside it) or leaves a
// file that parses as a JSON object and keeps every member that Orvo does
// not own:
//   - server entry: every top-level member but the servers member, and in
//     the servers object (when it was one) every server but Orvo's; Orvo's
//     entry is then there, or gone;
//   - hooks: every top-level member but "hooks" (and "version", which a flat
//     hooks file gains when it has none), the events Orvo does not hook, and
//     in order every handler or entry that is not an Orvo hook; Orvo's hooks
//     are then there once per event, or gone everywhere.
// Copilot's hooks file is Orvo's own, so uninstalling removes it whole, after
// keeping a backup of it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/offline_connector.hpp"
#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/hooks.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::AgentConnector;
using orvo::AgentKind;
using orvo::Settings;

const std::string kHelperPath = "/Applications/Orvo.app/Contents/Helpers/orvo";

enum class Edit { installServer, uninstallServer, installHooks, uninstallHooks };

struct Home {
  orvo::testing::TemporaryFolder folder{"orvo-fuzz-home", orvo::fuzz::scratchFolder()};
  AgentConnector connector = orvo::fuzz::offlineConnector(folder.path(), kHelperPath);

  // Every file under the home with its bytes.
  std::vector<std::pair<fs::path, std::string>> files() const {
    std::vector<std::pair<fs::path, std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      if (entry.is_regular_file()) {
        found.emplace_back(entry.path(), orvo::platform::os::readFile(entry.path()));
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  void clear() const {
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
  }
};

const Home& home() {
  static const Home instance;
  return instance;
}

void writeOriginal(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The original as the connector reads it: blank counts as an empty object,
// and a zero byte is no JSON (where nlohmann would stop reading).
std::optional<Settings> parsedObject(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return Settings::object();
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  Settings value = Settings::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Whether `after` holds every member of `before` with its value, except
// those named in `owned`, and nothing else but those.
bool keepsMembersExcept(const Settings& before, const Settings& after,
                        const std::vector<std::string>& owned) {
  const auto isOwned = [&](const std::string& key) {
    return std::find(owned.begin(), owned.end(), key) != owned.end();
  };
  for (const auto& [key, value] : before.items()) {
    if (isOwned(key)) continue;
    if (!after.contains(key) || after.at(key) != value) return false;
  }
  for (const auto& [key, value] : after.items()) {
    if (!isOwned(key) && !before.contains(key)) return false;
  }
  return true;
}

const Settings* arrayOfObjects(const Settings& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return nullptr;
  const Settings& value = object.at(key);
  if (!value.is_array()) return nullptr;
  for (const Settings& element : value) {
    if (!element.is_object()) return nullptr;
  }
  return &value;
}

bool isOrvoHook(const Settings& entry, const std::string& commandKey) {
  return entry.contains(commandKey) && entry.at(commandKey).is_string() &&
         orvo::isOrvoHookCommand(entry.at(commandKey).get<std::string>());
}

// The hooks of a file, where it has the layout's shape: the user's own, in
// order, as (event, handler or entry), and the events that hold Orvo's.
struct Hooks {
  std::vector<std::pair<std::string, Settings>> users;
  std::set<std::string> eventsWithOrvo;
};

Hooks hooksOf(const Settings& settings, bool nested, const std::string& commandKey) {
  Hooks found;
  if (!settings.contains("hooks") || !settings.at("hooks").is_object()) return found;
  const auto add = [&](const std::string& event, const Settings& hook, const std::string& key) {
    if (isOrvoHook(hook, key)) {
      found.eventsWithOrvo.insert(event);
    } else {
      found.users.emplace_back(event, hook);
    }
  };
  for (const auto& [event, value] : settings.at("hooks").items()) {
    const Settings* entries = arrayOfObjects(settings.at("hooks"), event);
    if (entries == nullptr) continue;
    for (const Settings& entry : *entries) {
      if (!nested) {
        add(event, entry, commandKey);
        continue;
      }
      const Settings* handlers = arrayOfObjects(entry, "hooks");
      if (handlers == nullptr) continue;
      for (const Settings& handler : *handlers) add(event, handler, "command");
    }
  }
  return found;
}

struct HookShape {
  bool nested = true;
  std::string commandKey = "command";
  std::vector<std::string> events;
};

HookShape hookShapeOf(AgentKind kind) {
  HookShape shape;
  const auto addNested = [&](const std::vector<orvo::HookEvent>& events) {
    for (const orvo::HookEvent& event : events) shape.events.push_back(event.name);
  };
  const auto addFlat = [&](const orvo::FlatHookLayout& layout) {
    shape.nested = false;
    shape.commandKey = layout.commandKey;
    shape.events = layout.events;
  };
  if (kind == AgentKind::claudeCode) addNested(orvo::claudeHookEvents());
  if (kind == AgentKind::codex) addNested(orvo::codexHookEvents());
  if (kind == AgentKind::cursor) addFlat(orvo::cursorHookLayout());
  if (kind == AgentKind::vscode) addFlat(orvo::copilotHookLayout());
  return shape;
}

std::vector<std::string> orvoCommands(const Settings& settings, AgentKind kind) {
  if (kind == AgentKind::claudeCode)
    return orvo::nestedHookCommands(settings, orvo::claudeHookEvents());
  if (kind == AgentKind::codex) return orvo::nestedHookCommands(settings, orvo::codexHookEvents());
  if (kind == AgentKind::cursor) return orvo::flatHookCommands(settings, orvo::cursorHookLayout());
  return orvo::flatHookCommands(settings, orvo::copilotHookLayout());
}

void checkServerEdit(AgentKind kind, Edit edit, const Settings& before, const Settings& after) {
  const auto [key, file] = home().connector.serverLocation(kind);
  ORVO_FUZZ_CHECK(keepsMembersExcept(before, after, {key}));
  ORVO_FUZZ_CHECK(after.contains(key) || edit == Edit::uninstallServer);
  if (!after.contains(key)) return;
  const Settings& servers = after.at(key);
  if (before.contains(key) && before.at(key).is_object()) {
    ORVO_FUZZ_CHECK(keepsMembersExcept(before.at(key), servers, {"orvo"}));
  }
  if (edit == Edit::installServer) {
    ORVO_FUZZ_CHECK(servers.is_object() && servers.contains("orvo"));
    ORVO_FUZZ_CHECK(servers.at("orvo") == home().connector.serverEntry(kind));
  } else if (servers.is_object()) {
    ORVO_FUZZ_CHECK(!servers.contains("orvo"));
  }
}

void checkHooksEdit(AgentKind kind, Edit edit, const Settings& before, const Settings& after) {
  const HookShape shape = hookShapeOf(kind);
  std::vector<std::string> owned = {"hooks"};
  if (!shape.nested && edit == Edit::installHooks && !before.contains("version")) {
    owned.push_back("version");
  }
  ORVO_FUZZ_CHECK(keepsMembersExcept(before, after, owned));
  const Hooks hooksBefore = hooksOf(before, shape.nested, shape.commandKey);
  ORVO_FUZZ_CHECK(hooksOf(after, shape.nested, shape.commandKey).users == hooksBefore.users);
  // Orvo's hooks are taken out of every event; the events that held none,
  // and that Orvo does not hook when installing, stay as they were.
  if (before.contains("hooks") && before.at("hooks").is_object() && after.contains("hooks")) {
    std::vector<std::string> touched(hooksBefore.eventsWithOrvo.begin(),
                                     hooksBefore.eventsWithOrvo.end());
    if (edit == Edit::installHooks)
      touched.insert(touched.end(), shape.events.begin(), shape.events.end());
    ORVO_FUZZ_CHECK(keepsMembersExcept(before.at("hooks"), after.at("hooks"), touched));
  }
  if (edit == Edit::installHooks) {
    const std::string command = home().connector.hookCommand(kind);
    ORVO_FUZZ_CHECK(orvoCommands(after, kind) ==
                    std::vector<std::string>(shape.events.size(), command));
  } else {
    ORVO_FUZZ_CHECK(orvoCommands(after, kind).empty());
    if (shape.nested) ORVO_FUZZ_CHECK(orvo::ClaudeHooks::installed(after).empty());
  }
}

std::optional<fs::path> fileOf(AgentKind kind, Edit edit) {
  const std::vector<fs::path> files = home().connector.paths.files(kind);
  if (edit == Edit::installServer || edit == Edit::uninstallServer) {
    if (kind == AgentKind::codex) return std::nullopt;  // TOML: a target of its own
    return home().connector.serverLocation(kind).second;
  }
  if (kind == AgentKind::claudeDesktop || files.size() < 2) return std::nullopt;
  return files[1];
}

void run(AgentKind kind, Edit edit) {
  const AgentConnector& connector = home().connector;
  switch (edit) {
    case Edit::installServer:
      connector.installServer(kind);
      break;
    case Edit::uninstallServer:
      connector.uninstallServer(kind);
      break;
    case Edit::installHooks:
      connector.installHooks(kind);
      break;
    case Edit::uninstallHooks:
      connector.uninstallHooks(kind);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::InputReader input(data, size);
  const std::uint8_t choice = input.byte();
  const AgentKind kind = AgentKind::allCases()[choice % AgentKind::allCases().size()];
  const Edit edit = static_cast<Edit>((choice / AgentKind::allCases().size()) % 4);
  const std::optional<fs::path> file = fileOf(kind, edit);
  if (!file) return 0;
  const std::string original = input.rest();

  home().clear();
  writeOriginal(*file, original);
  const auto filesBefore = home().files();
  try {
    run(kind, edit);
  } catch (const orvo::ConnectError&) {
    ORVO_FUZZ_CHECK(home().files() == filesBefore);
    return 0;
  } catch (const std::system_error&) {
    ORVO_FUZZ_CHECK(home().files() == filesBefore);
    return 0;
  }
  const auto filesAfter = home().files();
  if (filesAfter == filesBefore) return 0;  // nothing to change, nothing written
  // What the connector changed, it could read.
  const std::optional<Settings> before = parsedObject(original);
  ORVO_FUZZ_CHECK(before.has_value());

  if (!orvo::platform::os::pathExists(*file)) {
    // Only Copilot's hooks file, which is Orvo's own, goes whole, and its
    // backup, the one file left, keeps it.
    ORVO_FUZZ_CHECK(kind == AgentKind::vscode && edit == Edit::uninstallHooks);
    ORVO_FUZZ_CHECK(filesAfter.size() == 1 && filesAfter[0].second == original);
    return 0;
  }
  // The file and, beside it, its backup.
  ORVO_FUZZ_CHECK(filesAfter.size() == 2);
  ORVO_FUZZ_CHECK(std::any_of(filesAfter.begin(), filesAfter.end(), [&](const auto& found) {
    return found.first != *file && found.second == original;
  }));
  const std::string written = orvo::platform::os::readFile(*file);
  const std::optional<Settings> after = parsedObject(written);
  ORVO_FUZZ_CHECK(after.has_value());
  if (edit == Edit::installServer || edit == Edit::uninstallServer) {
    checkServerEdit(kind, edit, *before, *after);
  } else {
    checkHooksEdit(kind, edit, *before, *after);
  }
  return 0;
}
