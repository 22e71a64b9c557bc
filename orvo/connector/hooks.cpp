#include "orvo/connector/hooks.hpp"

#include <algorithm>
#include <type_traits>

#include "orvo/base/text.hpp"
#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/internal/settings_members.hpp"
#include "orvo/connector/internal/settings_reading.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/platform/os/user.hpp"
#include "orvo/secrettext/shell_quoting.hpp"

namespace orvo {
namespace {

// Every Orvo copy's client lives at this place inside its app bundle, which
// is how a hook of another copy is recognised wherever that copy lies.
constexpr std::string_view helperMarker = "/Contents/Helpers/orvo";

// The file name of the client where it is installed outside an app bundle,
// as on Linux (/usr/bin/orvo, ~/.local/bin/orvo).
constexpr std::string_view installedClientName = "/orvo";

// The client's path in a hook command of an installed client: the word
// before the hook words, an absolute path whose file name is "orvo", as
// hookCommand writes it (bare, or in single quotes when it holds a character
// the shell would read); nothing for any other command.
std::optional<std::string_view> installedClientOf(std::string_view command) {
  std::string_view word;
  if (command.ends_with(" hook")) {
    word = command.substr(0, command.size() - std::string_view(" hook").size());
  } else if (const std::size_t words = command.rfind(" hook --agent ");
             words != std::string_view::npos) {
    word = command.substr(0, words);
  } else {
    return std::nullopt;
  }
  if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
    word = word.substr(1, word.size() - 2);
  } else if (word.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  if (word.find('\'') != std::string_view::npos || !word.starts_with('/') ||
      !word.ends_with(installedClientName)) {
    return std::nullopt;
  }
  return word;
}

// Seconds an agent gives Orvo's hook before it carries on without it.
constexpr int hookTimeout = 10;

using internal::arrayOfObjectsMember;
using internal::isArrayOfObjects;
using internal::objectMember;
using internal::textMember;

bool holdsOrvoCommand(const Settings& object, std::string_view key) {
  const std::optional<std::string> command = textMember(object, key);
  return command && isOrvoHookCommand(*command);
}

void collectOrvoCommands(const Settings& entries, std::string_view key,
                         std::vector<std::string>& commands) {
  for (const Settings& entry : entries) {
    std::optional<std::string> command = textMember(entry, key);
    if (command && isOrvoHookCommand(*command)) commands.push_back(std::move(*command));
  }
}

// The Orvo commands of the groups of one nested event.
void collectNestedCommands(const Settings& groups, std::vector<std::string>& commands) {
  for (const Settings& group : groups) {
    if (const Settings* handlers = arrayOfObjectsMember(group, "hooks")) {
      collectOrvoCommands(*handlers, "command", commands);
    }
  }
}

Settings asObject(Settings settings) {
  return settings.is_object() ? std::move(settings) : Settings::object();
}

Settings objectMemberOrEmpty(const Settings& settings, std::string_view key) {
  const Settings* value = objectMember(settings, key);
  return value != nullptr ? *value : Settings::object();
}

Settings arrayMemberOrEmpty(const Settings& object, std::string_view key) {
  const Settings* value = arrayOfObjectsMember(object, key);
  return value != nullptr ? *value : Settings::array();
}

// One nested group after the Orvo handlers are taken out of it, or nothing
// when none of its handlers remain.
std::optional<Settings> withoutOrvoHandlers(const Settings& group) {
  const Settings* handlers = arrayOfObjectsMember(group, "hooks");
  if (handlers == nullptr) return group;
  Settings kept = Settings::array();
  for (const Settings& handler : *handlers) {
    if (!holdsOrvoCommand(handler, "command")) kept.push_back(handler);
  }
  if (kept.size() == handlers->size()) return group;
  if (kept.empty()) return std::nullopt;
  Settings changed = group;
  changed["hooks"] = std::move(kept);
  return changed;
}

// Puts each event's array in `hooks` through `keep`, which gives what stays of
// one entry, or nothing when none of it stays; an event left with no entries is
// removed. Members that are not arrays of objects are not Orvo's and stay, and
// so does an event that had no entries to begin with: it is the user's.
template <class Keep>
void filterHookEntries(Settings& hooks, Keep keep) {
  for (auto event = hooks.begin(); event != hooks.end();) {
    if (!isArrayOfObjects(*event)) {
      ++event;
      continue;
    }
    Settings kept = Settings::array();
    for (const Settings& entry : *event) {
      if (std::optional<Settings> rest = keep(entry)) kept.push_back(std::move(*rest));
    }
    if (kept.empty() && !event->empty()) {
      event = hooks.erase(event);
    } else {
      *event = std::move(kept);
      ++event;
    }
  }
}

// The other copy's client path in one of its hook commands: the command up to
// and including the helper's place in the bundle, or the installed client's
// path, without shell quotes.
std::string clientPathOf(std::string_view command) {
  const std::size_t marker = command.find(helperMarker);
  if (marker != std::string_view::npos) {
    command = command.substr(0, marker + helperMarker.size());
  } else if (const auto client = installedClientOf(command)) {
    return std::string(*client);
  }
  const auto isQuoteOrSpace = [](char c) { return c == '\'' || c == '"' || c == ' '; };
  while (!command.empty() && isQuoteOrSpace(command.front())) command.remove_prefix(1);
  while (!command.empty() && isQuoteOrSpace(command.back())) command.remove_suffix(1);
  return std::string(command);
}

using Layout = AgentDescription::HookLayout;

const AgentDescription::Hooks& hooksOf(AgentKind kind) { return describe(kind).hooks; }

// The events of the agent's hooks, as the nested layout's functions take them.
std::vector<HookEvent> makeHookEvents(AgentKind kind) {
  std::vector<HookEvent> events;
  for (const AgentDescription::HookEvent& event : hooksOf(kind).events) {
    std::optional<std::string> matcher;
    if (event.matcher) matcher.emplace(*event.matcher);
    events.push_back({std::string(event.name), std::move(matcher)});
  }
  return events;
}

// The agent's flat hooks file, with Orvo's entry made as its row describes.
FlatHookLayout makeFlatLayout(AgentKind kind) {
  const AgentDescription::Hooks& hooks = hooksOf(kind);
  FlatHookLayout layout;
  for (const AgentDescription::HookEvent& event : hooks.events)
    layout.events.emplace_back(event.name);
  layout.commandKey = hooks.flatEntry.commandKey;
  layout.makeEntry = [entry = hooks.flatEntry](std::string_view command) {
    Settings made = Settings::object();
    if (!entry.type.empty()) made["type"] = std::string(entry.type);
    made[std::string(entry.commandKey)] = std::string(command);
    made[std::string(entry.timeoutKey)] = hookTimeout;
    return made;
  };
  return layout;
}

// `make` of every agent, by the agents' values: made from their rows once,
// on first use, and kept.
template <class Make>
auto perAgent(Make make) {
  std::vector<std::invoke_result_t<Make, AgentKind>> made;
  for (const AgentKind kind : AgentKind::allCases()) made.push_back(make(kind));
  return made;
}

const std::vector<HookEvent>& hookEventsOf(AgentKind kind) {
  static const std::vector<std::vector<HookEvent>> events = perAgent(makeHookEvents);
  return events[kind.value()];
}

const FlatHookLayout& flatLayoutOf(AgentKind kind) {
  static const std::vector<FlatHookLayout> layouts = perAgent(makeFlatLayout);
  return layouts[kind.value()];
}

std::vector<std::string> collectHookCommands(const Settings& settings, AgentKind kind) {
  switch (hooksOf(kind).layout) {
    case Layout::nested:
      return nestedHookCommands(settings, hookEventsOf(kind));
    case Layout::flat:
      return flatHookCommands(settings, flatLayoutOf(kind));
    case Layout::none:
      return {};
  }
  return {};
}

// The Orvo hook commands in the agent's hooks file; none when it cannot be
// read, since such a file holds no hooks that could run.
std::vector<std::string> readHookCommands(const AgentConnector& connector, AgentKind kind) {
  const std::optional<std::filesystem::path> file = connector.paths.hooksFile(kind);
  if (!file) return {};
  try {
    return collectHookCommands(internal::readSettingsToReport(*file), kind);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

bool isOrvoHookCommand(std::string_view command) {
  const bool hookWords =
      command.ends_with(" hook") || command.find(" hook --agent ") != std::string_view::npos;
  if (!hookWords) return false;
  return command.find(helperMarker) != std::string_view::npos ||
         installedClientOf(command).has_value();
}

const std::vector<HookEvent>& claudeHookEvents() { return hookEventsOf(AgentKind::claudeCode); }

const std::vector<HookEvent>& codexHookEvents() { return hookEventsOf(AgentKind::codex); }

const FlatHookLayout& cursorHookLayout() { return flatLayoutOf(AgentKind::cursor); }

const FlatHookLayout& copilotHookLayout() { return flatLayoutOf(AgentKind::vscode); }

std::vector<std::string> nestedHookCommands(const Settings& settings,
                                            const std::vector<HookEvent>& events) {
  std::vector<std::string> commands;
  const Settings* hooks = objectMember(settings, "hooks");
  if (hooks == nullptr) return commands;
  for (const HookEvent& event : events) {
    if (const Settings* groups = arrayOfObjectsMember(*hooks, event.name)) {
      collectNestedCommands(*groups, commands);
    }
  }
  return commands;
}

std::vector<std::string> flatHookCommands(const Settings& settings, const FlatHookLayout& layout) {
  std::vector<std::string> commands;
  const Settings* hooks = objectMember(settings, "hooks");
  if (hooks == nullptr) return commands;
  for (const std::string& event : layout.events) {
    if (const Settings* entries = arrayOfObjectsMember(*hooks, event)) {
      collectOrvoCommands(*entries, layout.commandKey, commands);
    }
  }
  return commands;
}

Settings installNestedHooks(Settings settings, std::string_view command,
                            const std::vector<HookEvent>& events, int timeout) {
  settings = asObject(ClaudeHooks::uninstall(std::move(settings)));
  Settings hooks = objectMemberOrEmpty(settings, "hooks");
  for (const HookEvent& event : events) {
    Settings groups = arrayMemberOrEmpty(hooks, event.name);
    Settings handler = {
        {"type", "command"}, {"command", std::string(command)}, {"timeout", timeout}};
    Settings group = {{"hooks", Settings::array({std::move(handler)})}};
    if (event.matcher) group["matcher"] = *event.matcher;
    groups.push_back(std::move(group));
    hooks[event.name] = std::move(groups);
  }
  settings["hooks"] = std::move(hooks);
  return settings;
}

Settings installFlatHooks(Settings settings, std::string_view command,
                          const FlatHookLayout& layout) {
  settings = asObject(removeFlatHooks(std::move(settings), layout.commandKey));
  if (!settings.contains("version")) settings["version"] = 1;
  Settings hooks = objectMemberOrEmpty(settings, "hooks");
  for (const std::string& event : layout.events) {
    Settings entries = arrayMemberOrEmpty(hooks, event);
    entries.push_back(layout.makeEntry(command));
    hooks[event] = std::move(entries);
  }
  settings["hooks"] = std::move(hooks);
  return settings;
}

Settings removeFlatHooks(Settings settings, std::string_view commandKey) {
  if (objectMember(settings, "hooks") == nullptr) return settings;
  filterHookEntries(settings["hooks"], [commandKey](const Settings& entry) {
    return holdsOrvoCommand(entry, commandKey) ? std::nullopt : std::optional<Settings>(entry);
  });
  return settings;
}

std::string AgentConnector::hookCommand(AgentKind kind) const {
  std::string command = ClaudeHooks::command(helperPath);
  if (hooksOf(kind).commandNamesAgent) command += " --agent " + std::string(kind.id());
  return command;
}

EntryState AgentConnector::hooksState(AgentKind kind) const {
  if (hooksOf(kind).layout == Layout::none) return EntryState::absent();
  const std::vector<std::string> commands = readHookCommands(*this, kind);
  try {
    const std::string ours = hookCommand(kind);
    const auto isOurs = [&ours](const std::string& c) { return text::canonicallyEqual(c, ours); };
    const auto ourCount =
        static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), isOurs));
    // One hook per event.
    if (ourCount >= hooksOf(kind).events.size()) return EntryState::ours();
    const auto other = std::find_if_not(commands.begin(), commands.end(), isOurs);
    if (other != commands.end()) return EntryState::otherCopy(clientPathOf(*other));
  } catch (const std::exception&) {
    // Only memory can run out here; what cannot be worked out is not there.
  }
  return EntryState::absent();
}

void AgentConnector::installHooks(AgentKind kind) const {
  const std::optional<std::filesystem::path> file = paths.hooksFile(kind);
  if (!file) return;
  const std::string command = hookCommand(kind);
  Settings settings = readSettings(*file);
  switch (hooksOf(kind).layout) {
    case Layout::nested:
      settings = installNestedHooks(std::move(settings), command, hookEventsOf(kind), hookTimeout);
      break;
    case Layout::flat:
      settings = installFlatHooks(std::move(settings), command, flatLayoutOf(kind));
      break;
    case Layout::none:
      return;
  }
  writeSettings(settingsJSON(settings), *file);
}

void AgentConnector::uninstallHooks(AgentKind kind) const {
  // Any Orvo hook there goes, also when the set is incomplete (an older copy
  // may have hooked fewer events) and the state therefore reads absent:
  // leaving such hooks behind would keep Orvo running inside the agent.
  if (readHookCommands(*this, kind).empty()) return;
  const std::filesystem::path file = *paths.hooksFile(kind);
  const AgentDescription::Hooks& hooks = hooksOf(kind);
  if (hooks.fileIsOrvos) {
    backUp(file);
    platform::os::removeFile(file);
  } else if (hooks.layout == Layout::nested) {
    writeSettings(settingsJSON(ClaudeHooks::uninstall(readSettings(file))), file);
  } else {
    const std::string_view commandKey = hooks.flatEntry.commandKey;
    writeSettings(settingsJSON(removeFlatHooks(readSettings(file), commandKey)), file);
  }
}

namespace ClaudeHooks {

std::filesystem::path settingsURL(const std::map<std::string, std::string>& environment) {
  return *AgentPaths(platform::os::homeFolder(), environment).hooksFile(AgentKind::claudeCode);
}

std::string command(std::string_view helperPath) {
  const std::string words[] = {std::string(helperPath)};
  return ShellQuoting::join(words) + " hook";
}

Settings install(Settings settings, std::string_view command) {
  return installNestedHooks(std::move(settings), command, claudeHookEvents(), hookTimeout);
}

Settings uninstall(Settings settings) {
  if (objectMember(settings, "hooks") == nullptr) return settings;
  Settings& hooks = settings["hooks"];
  filterHookEntries(hooks, withoutOrvoHandlers);
  if (hooks.empty()) settings.erase("hooks");
  return settings;
}

std::map<std::string, std::vector<std::string>> installed(const Settings& settings) {
  std::map<std::string, std::vector<std::string>> found;
  const Settings* hooks = objectMember(settings, "hooks");
  if (hooks == nullptr) return found;
  for (const auto& [event, groups] : hooks->items()) {
    if (!isArrayOfObjects(groups)) continue;
    std::vector<std::string> commands;
    collectNestedCommands(groups, commands);
    if (!commands.empty()) found[event] = std::move(commands);
  }
  return found;
}

const std::vector<std::string>& eventNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const HookEvent& event : claudeHookEvents()) list.push_back(event.name);
    return list;
  }();
  return names;
}

}  // namespace ClaudeHooks
}  // namespace orvo
