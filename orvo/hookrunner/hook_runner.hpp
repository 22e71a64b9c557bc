// The hook runner: what "orvo hook" does between an agent and the app.
//
// An agent runs Orvo's hook command at the events of its hooks file
// (orvo/connector/hooks.hpp) and writes the event on the command's standard
// input as one JSON object, in its own shape:
//
//   Claude Code  {"hook_event_name": "PostToolUse", "tool_name": …,
//                 "tool_response": …, "cwd": …} (also PostToolUseFailure,
//                 with "error", and UserPromptSubmit, with "prompt")
//   Codex        the same members, for PostToolUse and UserPromptSubmit
//   Cursor       {"hook_event_name": "postToolUse", "tool_name": …,
//                 "tool_output": "…"} and beforeSubmitPrompt with "prompt"
//   VS Code      Copilot's {"toolName": …, "toolResult": {"resultType": …,
//                 "textResultForLlm": …}} and {"prompt": …}, which name no
//                 event: the members tell postToolUse from userPromptSubmitted
//
// HookEvent::read takes those bytes apart into the texts the agent is about
// to see or send, which go to the app in one scan request; the app's answer
// (ScanResult) is then turned into the agent's own hook output, at the
// agent's masking level (AgentKind::Masking):
//
//   full       the masked output replaces the original where the agent lets a
//              hook replace it, and is flagged where it does not;
//   partial    MCP tool output is replaced by its masked form, other output
//              is flagged to the agent without being hidden;
//   hideWhole  an output holding a key is withheld whole, with a reason;
//
// and a prompt holding a key is held back, with a reason that names the
// key's reference (the app's label for it), never its value; VS Code, which
// cannot hold a prompt back, has it flagged on standard error. An event
// without keys gets the agent's "no change" answer.
//
// The agent always goes on: malformed input, an event Orvo does not hook, an
// app that cannot be reached or answers otherwise all end with exit status 0
// and the agent's "no change" answer, with a sentence for standard error and,
// where the agent has a field for it, a warning that keys are not masked.
// A hook that failed would stop nothing either; it would only hide why.
//
// Nothing here touches the system: the program reads standard input, asks
// the app and writes what HookOutput holds.
//
//   const HookOutput output = runHook(agent, input, [&](const ScanRequest& scan) {
//     return client.perform(scan);  // nothing when the app cannot be reached
//   });
//   write(1, output.standardOutput); write(2, output.standardError);
//   return output.exitStatus;
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvo/agents/agent_kind.hpp"
#include "orvo/protocol/records.hpp"

namespace orvo {

// What the hook command writes and how it exits.
struct HookOutput {
  std::string standardOutput;  // empty, or one JSON object
  std::string standardError;   // empty, or sentences ending in a line feed
  int exitStatus = 0;

  friend bool operator==(const HookOutput&, const HookOutput&) = default;
};

// The largest hook input read. Every text in it goes to the app in one scan
// request, whose message must stay below the transport's 4 MiB with the
// texts encoded; the agents cut a tool's output far shorter before their
// hooks see it.
inline constexpr std::size_t kMaxHookInputBytes = 1024 * 1024;

// More containers than this nested inside the event's object make the input
// malformed. Agents nest a few levels; the bound keeps the walk over the
// texts, which recurses once per level, far from the stack's end.
inline constexpr int kMaxHookInputNesting = 128;

// One event, read, that holds texts for the app to scan.
class HookEvent {
 public:
  // The event in `input` as `agent` writes it, or the output that lets the
  // agent go on at once: for input that is not one JSON object of the
  // agent's shape (a NUL byte anywhere, invalid UTF-8, more than
  // kMaxHookInputBytes, nesting deeper than kMaxHookInputNesting), for an
  // event Orvo does not hook and for Claude Desktop, which has no hooks,
  // with a sentence on standard error; for an event with nothing to scan,
  // the "no change" answer alone. Never fails.
  static std::variant<HookEvent, HookOutput> read(AgentKind agent, std::string_view input);

  // The request to send: its kind, the tool's name, the texts (never empty)
  // and the folder the agent works in; `client` is left for the caller.
  const ScanRequest& scanRequest() const { return scan_; }

  // The agent's output for the app's answer. Texts are taken as masked only
  // when `masked` holds one text per text sent; when the app names keys in
  // `blockedBy` without masked texts, each text is replaced by a mask naming
  // those labels. Never fails.
  HookOutput answer(const ScanResult& result) const;

  // The agent's output when the app gave another answer than `scanned`
  // (`why` is its text) or none at all (nothing): the agent goes on, warned
  // that keys are not masked. Never fails.
  HookOutput notScanned(std::optional<std::string_view> why = std::nullopt) const;

 private:
  HookEvent() = default;

  AgentKind agent_ = AgentKind::claudeCode;
  std::string eventName_;  // the agent's name for the event
  bool mcpTool_ = false;
  // The output or prompt whose strings, walked depth first and objects in
  // the order of their keys, are the texts; a text that holds a JSON object
  // or array (Cursor's tool output) stands here as that JSON.
  nlohmann::json content_;
  nlohmann::json carrier_;  // the object around it that is sent back whole (Copilot)
  ScanRequest scan_;

  friend struct HookEventReader;
};

// Reads `input`, asks `scan` (nothing: the app could not be reached) when the
// event holds texts, and gives the agent's output. `scan` is not called for
// input that lets the agent go on at once. Never fails; an exception from
// `scan` is passed on.
HookOutput runHook(AgentKind agent, std::string_view input,
                   const std::function<std::optional<AgentResponse>(const ScanRequest&)>& scan);

}  // namespace orvo
