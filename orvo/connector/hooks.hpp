// Masking hooks: Orvo's entries in the agents' hooks files.
//
// At certain events (a tool has run, a tool has failed, the user submits a
// prompt) an agent runs the commands its hooks file names. Orvo's hook runs
// its client with "hook", which masks stored keys in what the agent sees.
// This unit knows the two shapes of hooks file, tells Orvo's hooks apart from
// the user's own (any Orvo copy's count as Orvo's), and adds and removes them
// while every other member stays as it was.
//
// Nested layout (Claude Code, Codex): "hooks" maps an event to an array of
// groups, each {"matcher"?: text, "hooks": [handler…]}, a handler being
// {"type": "command", "command": …, "timeout": …}.
// Flat layout (Cursor, VS Code): "hooks" maps an event to an array of entries,
// each an object holding the command under the layout's commandKey.
// Which agent has which layout, file, events and entry is its row of the
// agents' table (orvo/agents/agent_description.hpp); the event lists and
// layouts below are made from those rows.
//
// Everywhere here a member expected to be an object, an array of objects or a
// text counts as missing when it has another type; an array counts as an
// array of objects only when every element is one. These functions are pure
// and never fail; a Settings value that is not an object counts as empty.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/connector/json_settings.hpp"

namespace orvo {

// Whether `command` is a hook command of some Orvo copy: it ends with
// " hook" or contains " hook --agent ", and runs the client inside an app
// bundle (it contains "/Contents/Helpers/orvo") or an installed client (the
// word before the hook words is an absolute path, bare or single-quoted,
// whose file name is "orvo", as on Linux).
bool isOrvoHookCommand(std::string_view command);

// One event of a nested hooks file, with the matcher Orvo's group gets.
struct HookEvent {
  std::string name;
  std::optional<std::string> matcher;
};

// PostToolUse ("*"), PostToolUseFailure ("*"), UserPromptSubmit (no matcher).
const std::vector<HookEvent>& claudeHookEvents();
// PostToolUse ("*"), UserPromptSubmit (no matcher).
const std::vector<HookEvent>& codexHookEvents();

// One flat hooks file: the events to hook, the entry member holding the
// command, and Orvo's entry for a command.
struct FlatHookLayout {
  std::vector<std::string> events;
  std::string commandKey;
  std::function<Settings(std::string_view command)> makeEntry;
};

// Cursor: postToolUse, beforeSubmitPrompt; {"command": C, "timeout": 10}.
const FlatHookLayout& cursorHookLayout();
// Copilot: postToolUse, userPromptSubmitted; {"type": "command", "bash": C, "timeoutSec": 10}.
const FlatHookLayout& copilotHookLayout();

// The Orvo hook commands of the given events, in order of events, groups and
// handlers. Matchers and other events are not looked at.
std::vector<std::string> nestedHookCommands(const Settings& settings,
                                            const std::vector<HookEvent>& events);

// The Orvo hook commands of the layout's events, in order.
std::vector<std::string> flatHookCommands(const Settings& settings, const FlatHookLayout& layout);

// `settings` with every Orvo copy's hooks taken out and, per event, one group
// appended holding the handler for `command` with `timeout` seconds.
Settings installNestedHooks(Settings settings, std::string_view command,
                            const std::vector<HookEvent>& events, int timeout);

// `settings` with every Orvo copy's entries taken out, "version" set to 1
// when missing, and per event of the layout Orvo's entry appended.
Settings installFlatHooks(Settings settings, std::string_view command,
                          const FlatHookLayout& layout);

// `settings` without the entries whose text under `commandKey` is an Orvo
// hook command; an event left empty goes, "hooks" stays even when empty.
Settings removeFlatHooks(Settings settings, std::string_view commandKey);

// Claude Code's hooks alone, for the client's "orvo hooks" command.
namespace ClaudeHooks {

// Claude Code's "settings.json" for the real user's home folder and
// `environment` ("CLAUDE_CONFIG_DIR").
std::filesystem::path settingsURL(const std::map<std::string, std::string>& environment);

// The shell-quoted `helperPath` followed by " hook".
std::string command(std::string_view helperPath);

// installNestedHooks with claudeHookEvents() and a timeout of 10 seconds.
Settings install(Settings settings, std::string_view command);

// `settings` without any Orvo hook handler, in every event: a group that
// loses all its handlers goes, an event that loses all its groups goes, and
// "hooks" goes when it ends up empty. Groups that lost nothing stay exactly
// as they were.
Settings uninstall(Settings settings);

// For every event that holds Orvo hook commands (any event, not only
// eventNames()), those commands in order.
std::map<std::string, std::vector<std::string>> installed(const Settings& settings);

// "PostToolUse", "PostToolUseFailure", "UserPromptSubmit".
const std::vector<std::string>& eventNames();

}  // namespace ClaudeHooks
}  // namespace orvo
