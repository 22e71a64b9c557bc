#include "orvo/hookrunner/hook_runner.hpp"

#include <algorithm>
#include <utility>

#include "orvo/agents/agent_description.hpp"

namespace orvo {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "orvo hook: ";

// The shape of an agent's hook events, by the agent's documentation.
enum class Dialect {
  claude,   // Claude Code and Codex: snake_case members, "hook_event_name"
  cursor,   // Cursor: snake_case members, the output as a text
  copilot,  // Copilot (VS Code): camelCase members and no event name
};

Dialect dialectOf(AgentKind agent) {
  switch (agent.value()) {
    case AgentKind::cursor:
      return Dialect::cursor;
    case AgentKind::vscode:
      return Dialect::copilot;
    default:
      return Dialect::claude;
  }
}

// What the hook tells the agent.
struct Reply {
  enum class Kind {
    noChange,  // go on as if the hook were not there
    replace,   // see `replacement` in place of the output
    flag,      // the output or prompt holds a key that stays visible
    hide,      // the output is withheld whole
    block,     // the prompt is held back
    warn,      // go on, told that keys are not masked
  };
  Kind kind = Kind::noChange;
  std::string text;  // the reason, note or warning
  Json replacement;  // for replace
};

std::string line(std::string_view sentence) {
  return std::string(kPrefix) + std::string(sentence) + "\n";
}

// The JSON value in `input`, or a sentence saying why there is none.
std::variant<Json, std::string> parseJson(std::string_view input) {
  if (input.size() > kMaxHookInputBytes)
    return std::string("the hook input is larger than 1 MiB, so nothing was checked.");
  // nlohmann stops reading at a NUL byte, which JSON text never holds.
  if (input.find('\0') != std::string_view::npos)
    return std::string(
        "the hook input holds a NUL byte, which JSON text never does; nothing was checked.");
  bool tooDeep = false;
  const Json::parser_callback_t watchDepth = [&tooDeep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxHookInputNesting) tooDeep = true;
    return true;
  };
  try {
    Json parsed = Json::parse(input, watchDepth, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
    if (tooDeep) return std::string("the hook input is nested too deeply; nothing was checked.");
    if (!parsed.is_discarded()) return parsed;
  } catch (const Json::exception&) {
  }
  return std::string("the hook input is not JSON; nothing was checked.");
}

// The JSON object in `input`, or a sentence saying why there is none.
std::variant<Json, std::string> parseEvent(std::string_view input) {
  auto parsed = parseJson(input);
  if (const Json* value = std::get_if<Json>(&parsed); value != nullptr && !value->is_object())
    return std::string("the hook input is not one JSON object; nothing was checked.");
  return parsed;
}

const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> textMember(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Every string in `value`, depth first, objects in the order of their keys.
void collectStrings(const Json& value, std::vector<Bytes>& out) {
  if (value.is_string()) {
    out.push_back(toBytes(value.get_ref<const std::string&>()));
  } else if (value.is_structured()) {
    for (const Json& element : value) collectStrings(element, out);
  }
}

// `value` with its strings replaced, in collectStrings' order, by `texts`
// from `next` on.
void replaceStrings(Json& value, const std::vector<Bytes>& texts, std::size_t& next) {
  if (value.is_string()) {
    value = toString(texts[next++]);
  } else if (value.is_structured()) {
    for (Json& element : value) replaceStrings(element, texts, next);
  }
}

bool hasText(const std::vector<Bytes>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const Bytes& text) { return !text.empty(); });
}

std::string joined(const std::vector<std::string>& labels, std::string_view separator) {
  std::string out;
  for (std::size_t index = 0; index < labels.size(); ++index) {
    if (index > 0) out += separator;
    out += labels[index];
  }
  return out;
}

// "the stored key orvo://a/b", "the stored keys orvo://a/b, orvo://a/c", or
// "a stored key" when the app named none.
std::string keysPhrase(const std::vector<std::string>& labels) {
  if (labels.empty()) return "a stored key";
  return (labels.size() == 1 ? "the stored key " : "the stored keys ") + joined(labels, ", ");
}

// The mask the masker puts in place of keys with these labels.
std::string maskOf(const std::vector<std::string>& labels) {
  return "[orvo:" + joined(labels, ",") + "]";
}

Json hookSpecific(std::string_view eventName) { return Json{{"hookEventName", eventName}}; }

// Claude Code and Codex. The output replaces a tool's result through
// hookSpecificOutput (updatedMCPToolOutput for an MCP tool, updatedToolOutput
// for the others; Claude Code has no such field for a failure); "decision": "block" with a
// reason withholds a tool's result (Codex puts the reason in its place) or
// holds a prompt back (Claude Code); Codex holds a prompt back with
// "continue": false and "stopReason". "systemMessage" is shown to the user.
std::optional<Json> claudeOutput(AgentKind agent, std::string_view eventName, bool mcpTool,
                                 const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::noChange:
      return std::nullopt;
    case Reply::Kind::replace: {
      if (eventName != "PostToolUse")
        return claudeOutput(agent, eventName, mcpTool, {Reply::Kind::flag, reply.text, {}});
      Json specific = hookSpecific(eventName);
      specific[mcpTool ? "updatedMCPToolOutput" : "updatedToolOutput"] = reply.replacement;
      return Json{{"hookSpecificOutput", specific}};
    }
    case Reply::Kind::flag: {
      Json specific = hookSpecific(eventName);
      specific["additionalContext"] = reply.text;
      return Json{{"systemMessage", reply.text}, {"hookSpecificOutput", specific}};
    }
    case Reply::Kind::hide:
      return Json{{"decision", "block"}, {"reason", reply.text}};
    case Reply::Kind::block:
      if (agent == AgentKind::codex) return Json{{"continue", false}, {"stopReason", reply.text}};
      return Json{{"decision", "block"}, {"reason", reply.text}};
    case Reply::Kind::warn:
      return Json{{"systemMessage", reply.text}};
  }
  return std::nullopt;
}

// Cursor. Its postToolUse output may replace an MCP tool's result
// ("updated_mcp_tool_output") and add context for the model
// ("additional_context"); beforeSubmitPrompt answers "continue" and may show
// the user "user_message".
std::optional<Json> cursorOutput(std::string_view eventName, bool mcpTool, const Reply& reply) {
  const bool prompt = eventName == "beforeSubmitPrompt";
  switch (reply.kind) {
    case Reply::Kind::noChange:
      return prompt ? Json{{"continue", true}} : Json::object();
    case Reply::Kind::replace:
      if (prompt || !mcpTool)
        return cursorOutput(eventName, mcpTool, {Reply::Kind::flag, reply.text, {}});
      return Json{{"updated_mcp_tool_output", reply.replacement}};
    case Reply::Kind::flag:
    case Reply::Kind::hide:
      if (prompt) return Json{{"continue", true}, {"user_message", reply.text}};
      return Json{{"additional_context", reply.text}};
    case Reply::Kind::block:
      return Json{{"continue", false}, {"user_message", reply.text}};
    case Reply::Kind::warn:
      if (prompt) return Json{{"continue", true}, {"user_message", reply.text}};
      return Json{{"additional_context", reply.text}};
  }
  return std::nullopt;
}

// Copilot (VS Code). Its postToolUse output may replace the tool's result
// ("modifiedResult", the whole toolResult object) and add context for the
// model ("additionalContext"); the output of userPromptSubmitted is not read,
// so a prompt can be neither held back nor changed, and is flagged on
// standard error.
std::optional<Json> copilotOutput(std::string_view eventName, const Json& carrier,
                                  const Reply& reply) {
  if (eventName != "postToolUse") return std::nullopt;
  switch (reply.kind) {
    case Reply::Kind::replace: {
      Json result = carrier;
      result["textResultForLlm"] = reply.replacement;
      return Json{{"modifiedResult", result}};
    }
    case Reply::Kind::flag:
    case Reply::Kind::hide:
    case Reply::Kind::warn:
      return Json{{"additionalContext", reply.text}};
    case Reply::Kind::noChange:
    case Reply::Kind::block:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string printed(const std::optional<Json>& output) {
  if (!output) return {};
  // The app's masked texts are bytes; JSON carries only UTF-8, so anything
  // else in them is written as U+FFFD rather than dropping the answer.
  return output->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The agent's standard output for `reply`.
std::string agentOutput(AgentKind agent, std::string_view eventName, bool mcpTool,
                        const Json& carrier, const Reply& reply) {
  switch (dialectOf(agent)) {
    case Dialect::claude:
      return printed(claudeOutput(agent, eventName, mcpTool, reply));
    case Dialect::cursor:
      return printed(cursorOutput(eventName, mcpTool, reply));
    case Dialect::copilot:
      return printed(copilotOutput(eventName, carrier, reply));
  }
  return {};
}

// The agent's "no change" answer, with `why` on standard error.
HookOutput goOn(AgentKind agent, std::string_view eventName, std::string_view why) {
  return {agentOutput(agent, eventName, false, Json(), {}), line(why), 0};
}

// Whether `agent` hooks the event it calls `eventName`.
bool hooks(AgentKind agent, std::string_view eventName) {
  const auto& events = describe(agent).hooks.events;
  return std::any_of(events.begin(), events.end(), [&](const AgentDescription::HookEvent& event) {
    return event.name == eventName;
  });
}

// The kind of texts of an event Orvo hooks, by the event's name.
std::optional<ScanRequest::Kind> kindOf(std::string_view eventName) {
  if (eventName == "PostToolUse" || eventName == "postToolUse")
    return ScanRequest::Kind::toolOutput;
  if (eventName == "PostToolUseFailure") return ScanRequest::Kind::toolFailure;
  if (eventName == "UserPromptSubmit" || eventName == "beforeSubmitPrompt" ||
      eventName == "userPromptSubmitted")
    return ScanRequest::Kind::prompt;
  return std::nullopt;
}

// The member of each event that holds its texts, by dialect and kind.
std::string_view contentMember(Dialect dialect, ScanRequest::Kind kind) {
  if (kind == ScanRequest::Kind::prompt) return "prompt";
  if (kind == ScanRequest::Kind::toolFailure) return "error";
  return dialect == Dialect::cursor ? "tool_output" : "tool_response";
}

// Copilot names no event: a tool's result or a prompt tells which it is.
std::optional<std::string> copilotEventName(const Json& event) {
  const Json* result = member(event, "toolResult");
  if (result != nullptr && result->is_object()) return "postToolUse";
  if (textMember(event, "prompt")) return "userPromptSubmitted";
  return std::nullopt;
}

// A text holding a JSON object or array, as Cursor passes an MCP tool's
// result, read as JSON; anything else stays a text.
std::optional<Json> jsonInText(const std::string& text) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return std::nullopt;
  auto parsed = parseJson(text);
  if (Json* value = std::get_if<Json>(&parsed)) return std::move(*value);
  return std::nullopt;
}

}  // namespace

struct HookEventReader {
  static std::string output(const HookEvent& event, const Reply& reply) {
    return agentOutput(event.agent_, event.eventName_, event.mcpTool_, event.carrier_, reply);
  }

  static std::variant<HookEvent, HookOutput> read(AgentKind agent, std::string_view input) {
    if (describe(agent).hooks.layout == AgentDescription::HookLayout::none)
      return goOn(
          agent, {},
          std::string(describe(agent).displayName) + " has no hooks, so nothing was checked.");
    auto parsed = parseEvent(input);
    if (const std::string* why = std::get_if<std::string>(&parsed)) return goOn(agent, {}, *why);
    const Json& event = std::get<Json>(parsed);
    const Dialect dialect = dialectOf(agent);

    const std::optional<std::string> eventName = dialect == Dialect::copilot
                                                     ? copilotEventName(event)
                                                     : textMember(event, "hook_event_name");
    if (!eventName)
      return goOn(agent, {}, "the hook input names no event that Orvo hooks; nothing was checked.");
    const std::optional<ScanRequest::Kind> kind = kindOf(*eventName);
    if (!kind || !hooks(agent, *eventName))
      return goOn(agent, *eventName,
                  "Orvo does not hook the event \"" + *eventName + "\"; nothing was checked.");

    HookEvent read;
    read.agent_ = agent;
    read.eventName_ = *eventName;
    read.scan_.kind = *kind;
    read.scan_.tool = textMember(event, dialect == Dialect::copilot ? "toolName" : "tool_name");
    read.scan_.cwd = textMember(event, "cwd");
    if (!read.scan_.cwd && dialect == Dialect::cursor) {
      const Json* roots = member(event, "workspace_roots");
      if (roots != nullptr && roots->is_array() && !roots->empty() && roots->front().is_string())
        read.scan_.cwd = roots->front().get<std::string>();
    }
    const std::string_view mcpPrefix = dialect == Dialect::cursor ? "MCP:" : "mcp__";
    read.mcpTool_ = read.scan_.tool && read.scan_.tool->starts_with(mcpPrefix);

    if (dialect == Dialect::copilot && *kind != ScanRequest::Kind::prompt) {
      read.carrier_ = event.at("toolResult");
      if (textMember(read.carrier_, "resultType") == "failure")
        read.scan_.kind = ScanRequest::Kind::toolFailure;
      const Json* text = member(read.carrier_, "textResultForLlm");
      if (text != nullptr) read.content_ = *text;
    } else if (const Json* content = member(event, contentMember(dialect, *kind))) {
      read.content_ = *content;
    }
    if (*kind == ScanRequest::Kind::prompt && !read.content_.is_string())
      return goOn(agent, *eventName, "the prompt event holds no prompt text; nothing was checked.");
    if (dialect == Dialect::cursor && read.content_.is_string()) {
      if (std::optional<Json> inner = jsonInText(read.content_.get<std::string>())) {
        read.content_ = std::move(*inner);
      }
    }
    collectStrings(read.content_, read.scan_.texts);
    if (!hasText(read.scan_.texts)) return HookOutput{output(read, {}), {}, 0};
    return read;
  }

  static HookOutput answer(const HookEvent& event, const ScanResult& result) {
    const std::vector<Bytes>& texts = event.scan_.texts;
    const bool maskedFits = result.masked && result.masked->size() == texts.size();
    const bool found = !result.blockedBy.empty() || (maskedFits && *result.masked != texts);
    if (!found) return {output(event, {}), {}, 0};

    const std::string keys = keysPhrase(result.blockedBy);
    const std::string_view agentName = event.agent_.displayName();
    if (event.scan_.kind == ScanRequest::Kind::prompt) {
      const std::string reason = "Orvo held this prompt back: it holds " + keys +
                                 ". Take the value out and send it again; to use the key, "
                                 "name its reference instead.";
      // Copilot does not read what its prompt hook writes: the prompt goes
      // out, and only standard error can say what it holds.
      if (dialectOf(event.agent_) == Dialect::copilot) {
        return {output(event, {Reply::Kind::flag, reason, {}}),
                line("this prompt holds " + keys + ", and " + std::string(agentName) +
                     " sends it as it is."),
                0};
      }
      return {output(event, {Reply::Kind::block, reason, {}}), {}, 0};
    }

    const AgentKind::Masking level = event.agent_.masking();
    if (level == AgentKind::Masking::hideWhole) {
      const std::string reason = "Orvo hid this output as a whole: it holds " + keys + ", and " +
                                 std::string(agentName) + " cannot mask part of an output.";
      return {output(event, {Reply::Kind::hide, reason, {}}), {}, 0};
    }
    const std::string note = "This output holds " + keys +
                             ", which Orvo cannot hide here. Do not repeat the value or use it "
                             "outside Orvo.";
    if (level == AgentKind::Masking::partial && !event.mcpTool_)
      return {output(event, {Reply::Kind::flag, note, {}}), {}, 0};

    std::vector<Bytes> replacements;
    if (maskedFits) {
      replacements = *result.masked;
    } else {
      // The app named the keys without masking: every text that could hold
      // one is hidden behind a mask of their labels.
      const Bytes mask = toBytes(maskOf(result.blockedBy));
      for (const Bytes& text : texts) replacements.push_back(text.empty() ? text : mask);
    }
    Json replaced = event.content_;
    std::size_t next = 0;
    replaceStrings(replaced, replacements, next);
    return {output(event, {Reply::Kind::replace, note, std::move(replaced)}), {}, 0};
  }

  static HookOutput notScanned(const HookEvent& event, std::optional<std::string_view> why) {
    const std::string_view what =
        event.scan_.kind == ScanRequest::Kind::prompt ? "prompt" : "output";
    const std::string warning =
        why ? "Orvo's app did not scan this " + std::string(what) + " (" + std::string(*why) +
                  "), so stored keys are not masked in it."
            : "Orvo could not reach its app, so stored keys are not masked in this " +
                  std::string(what) + ".";
    return {output(event, {Reply::Kind::warn, warning, {}}), line(warning), 0};
  }
};

std::variant<HookEvent, HookOutput> HookEvent::read(AgentKind agent, std::string_view input) {
  return HookEventReader::read(agent, input);
}

HookOutput HookEvent::answer(const ScanResult& result) const {
  return HookEventReader::answer(*this, result);
}

HookOutput HookEvent::notScanned(std::optional<std::string_view> why) const {
  return HookEventReader::notScanned(*this, why);
}

HookOutput runHook(AgentKind agent, std::string_view input,
                   const std::function<std::optional<AgentResponse>(const ScanRequest&)>& scan) {
  auto read = HookEvent::read(agent, input);
  if (HookOutput* early = std::get_if<HookOutput>(&read)) return std::move(*early);
  const HookEvent& event = std::get<HookEvent>(read);
  const std::optional<AgentResponse> response = scan(event.scanRequest());
  if (!response) return event.notScanned();
  if (const ScanResult* result = std::get_if<ScanResult>(&response->payload))
    return event.answer(*result);
  if (const std::string* text = std::get_if<std::string>(&response->payload))
    return event.notScanned(*text);
  return event.notScanned("an answer of another kind");
}

}  // namespace orvo
