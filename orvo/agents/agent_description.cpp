/*
 * Holds the constant table of agents and hands out one row by kind. A caller's AgentKind, or one
 * of that class's accessors such as rawValue(), goes through describe(), which uses the kind's
 * value as an index. The rows only point at their lists, so the arrays above them need static
 * storage to last as long as the rows do. A member that a row leaves out keeps the header's
 * default, which is empty for a text or a list.
 */
#include "orvo/agents/agent_description.hpp"

#include <array>

namespace orvo {
namespace {

using Description = AgentDescription;
using Place = Description::File::Place;
using Masking = AgentKind::Masking;

// The lists the rows point into.
constexpr std::string_view claudeScope[] = {"--scope", "user"};
// Looked for when detecting the agent. The row's tool member uses the same word to run a command,
// which with claudeScope reads "claude mcp add --scope user orvo -- CLIENT mcp".
constexpr std::string_view claudeTools[] = {"claude"};
// The layout is nested, so "*" becomes a group's matcher and std::nullopt leaves the matcher out.
// Failed tool calls are an event of their own here; without PostToolUseFailure their output would
// not reach Orvo's hook.
constexpr Description::HookEvent claudeEvents[] = {
    {"PostToolUse", "*"}, {"PostToolUseFailure", "*"}, {"UserPromptSubmit", std::nullopt}};

constexpr std::string_view cursorApps[] = {"Grok Build.app", "Cursor.app"};
constexpr std::string_view cursorTools[] = {"cursor-agent"};
// A flat layout has no groups to carry a matcher, so each event keeps std::nullopt. The lower-case
// first letter belongs to the name: the nested rows spell theirs "PostToolUse".
constexpr Description::HookEvent cursorEvents[] = {{"postToolUse", std::nullopt},
                                                   {"beforeSubmitPrompt", std::nullopt}};

// ChatGPT.app counts as Codex too, in keeping with the connected note, which sends the user to
// that app's settings.
constexpr std::string_view codexApps[] = {"ChatGPT.app", "Codex.app"};
// The row's own tool has this name as well, but with an empty scope, so nothing stands between
// "add" and "orvo" in its command line.
constexpr std::string_view codexTools[] = {"codex"};
constexpr Description::HookEvent codexEvents[] = {{"PostToolUse", "*"},
                                                  {"UserPromptSubmit", std::nullopt}};

// The row lists no tools and no extension prefix, so detection rests on this bundle. It is a file
// name, while the row's quitFirstBundle is a bundle identifier; the two are not interchangeable.
constexpr std::string_view claudeDesktopApps[] = {"Claude.app"};
// The Electron builds that run Claude Desktop on Linux start it as
// "claude-desktop", and its windows' processes keep the app's own name.
constexpr std::string_view claudeDesktopProcesses[] = {"claude-desktop", "Claude"};

constexpr std::string_view vscodeApps[] = {"Visual Studio Code.app",
                                           "Visual Studio Code - Insiders.app"};
constexpr std::string_view vscodeTools[] = {"copilot"};
// Not a detection list like vscodeTools: it fills the "tools" member of Orvo's server entry. An
// empty list would leave that member out.
constexpr std::string_view vscodeServerTools[] = {"*"};
constexpr Description::HookEvent vscodeEvents[] = {{"postToolUse", std::nullopt},
                                                   {"userPromptSubmitted", std::nullopt}};

// In AgentKind's declared order, so that a kind's value is its row's index.
constexpr std::array<Description, 5> rows = {{
    {
        .kind = AgentKind::claudeCode,
        .identifier = "claude-code",
        .displayName = "Claude Code",
        .masking = Masking::full,
        .connectedNote = "Start a new Claude Code session, or run /mcp, to load Orvo.",
        .folder = {.variable = "CLAUDE_CONFIG_DIR", .fallback = ".claude"},
        .linuxFolder = {.variable = "CLAUDE_CONFIG_DIR", .fallback = ".claude"},
        .server = {.file = {".claude.json", Place::folderWhenVariableNamed},
                   .key = "mcpServers",
                   .entry = {.type = "stdio", .emptyEnvironment = true},
                   .readBackAfterWrite = true},
        .hooks = {.layout = Description::HookLayout::nested,
                  .file = {"settings.json"},
                  .events = claudeEvents,
                  .commandNamesAgent = false},
        .tool = {"claude", claudeScope},
        .detection = {.tools = claudeTools, .serverFileMeansTool = true},
    },
    {
        .kind = AgentKind::cursor,
        .identifier = "cursor",
        .displayName = "Grok Build (Cursor)",
        .masking = Masking::partial,
        .connectedNote = "Restart Grok Build. Its hooks can only mask keys in MCP tool output: in "
                         "other output Orvo flags them without hiding them.",
        .folder = {.fallback = ".cursor"},
        .linuxFolder = {.fallback = ".cursor"},
        .server = {.file = {"mcp.json"}, .key = "mcpServers", .entry = {.type = "stdio"}},
        .hooks = {.layout = Description::HookLayout::flat,
                  .file = {"hooks.json"},
                  .events = cursorEvents,
                  .flatEntry = {.commandKey = "command", .timeoutKey = "timeout"}},
        .detection = {.appBundles = cursorApps, .tools = cursorTools},
    },
    {
        .kind = AgentKind::codex,
        .identifier = "codex",
        .displayName = "Codex",
        .masking = Masking::hideWhole,
        .connectedNote =
            "Restart Codex, then trust Orvo's hooks: in the ChatGPT app, Settings \u203A Hooks "
            "\u203A Trust all (or Review hooks above the message box); in Terminal, codex asks "
            "at start (or /hooks). Until then they don't run. Codex can't mask: an output with "
            "a stored key is hidden as a whole.",
        .folder = {.variable = "CODEX_HOME", .fallback = ".codex"},
        .linuxFolder = {.variable = "CODEX_HOME", .fallback = ".codex"},
        .server = {.file = {"config.toml"},
                   .format = Description::Format::toml,
                   .key = "mcp_servers"},
        .hooks = {.layout = Description::HookLayout::nested,
                  .file = {"hooks.json"},
                  .events = codexEvents},
        .tool = {"codex", {}},
        .detection = {.appBundles = codexApps,
                      .tools = codexTools,
                      .extensionPrefix = "openai.chatgpt-"},
    },
    {
        .kind = AgentKind::claudeDesktop,
        .identifier = "claude-desktop",
        .displayName = "Claude Desktop",
        .masking = Masking::unavailable,
        .connectedNote = "Claude Desktop has no hooks, so keys in its chats aren't masked.",
        .folder = {.fallback = "Library/Application Support/Claude"},
        .linuxFolder = {.variable = "XDG_CONFIG_HOME",
                        .below = "Claude",
                        .fallback = ".config/Claude"},
        .server = {.file = {"claude_desktop_config.json"}, .key = "mcpServers"},
        .detection = {.appBundles = claudeDesktopApps},
        .quitFirstBundle = "com.anthropic.claudefordesktop",
        .linuxProcesses = claudeDesktopProcesses,
    },
    {
        .kind = AgentKind::vscode,
        .identifier = "vscode",
        .displayName = "VS Code (Copilot)",
        // VS Code's hooks mask stored keys in what the agent sees; what it
        // cannot do is hold back a message that holds a key, and its note
        // says so.
        .masking = Masking::full,
        .connectedNote = "Reload VS Code's window, then trust and start the Orvo server if asked. "
                         "VS Code can't block a message: one containing a stored key is sent, "
                         "and Orvo flags the key.",
        .folder = {.variable = "COPILOT_HOME", .fallback = ".copilot"},
        .linuxFolder = {.variable = "COPILOT_HOME", .fallback = ".copilot"},
        .server = {.file = {"mcp-config.json"},
                   .key = "mcpServers",
                   .entry = {.type = "local", .tools = vscodeServerTools}},
        .hooks =
            {.layout = Description::HookLayout::flat,
             .file = {"hooks/orvo.json"},
             .events = vscodeEvents,
             .flatEntry = {.type = "command", .commandKey = "bash", .timeoutKey = "timeoutSec"},
             .fileIsOrvos = true},
        .detection = {.appBundles = vscodeApps, .tools = vscodeTools},
    },
}};

// It is constexpr so that the static_assert can run it during compilation. It walks the rows, not
// the enum, so a new AgentKind value needs a larger array and its own row in the same change.
constexpr bool rowsFollowTheDeclaredOrder() {
  for (std::size_t index = 0; index < rows.size(); ++index) {
    // With the cursor and codex rows swapped, index 1 would hold codex, whose value is 2, and the
    // build would stop.
    if (rows[index].kind.value() != index) return false;
  }
  return true;
}
static_assert(rowsFollowTheDeclaredOrder(), "describe() finds a kind's row by its value");

}  // namespace

// AgentKind::codex has value 2 and gets rows[2]. operator[] makes no range check, so each kind
// must have a row. The table is constant-initialized and can be read even while other files'
// static objects are being constructed.
const AgentDescription& describe(AgentKind kind) { return rows[kind.value()]; }

}  // namespace orvo
