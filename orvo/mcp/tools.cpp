#include "orvo/mcp/tools.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "orvo/base/text.hpp"
#include "orvo/masking/masker.hpp"
#include "orvo/mcp/limits.hpp"

namespace orvo::mcp {
namespace {

struct ToolDefinition {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view inputSchema;  // JSON text
  bool readOnly;
  bool destructive;
  bool openWorld;
};

// One fact each: the tools' names, words and schemas. The schemas bound
// what they can (lengths, counts) with the numbers of limits.hpp, which the
// call checks again, as a client need not honour a schema.
constexpr std::array<ToolDefinition, 5> kTools{{
    {"list_keys", "List stored keys",
     "Lists the keys stored in Orvo that an agent may use, by reference (project/name), "
     "with their project, folder and whether one was exposed. Never gives a value. Keys of "
     "the folder come first (matchesFolder).",
     R"({"type":"object","properties":{
        "folder":{"type":"string","maxLength":4096,
                  "description":"The folder the keys are for; the server's folder when left out."}},
        "additionalProperties":false})",
     true, false, false},
    {"run_with_keys", "Run a command with keys",
     "Runs a shell command with stored keys in environment variables. Orvo asks the user "
     "first, and the call waits as long as the user needs. Gives the exit code and the "
     "output, with every key masked as [orvo:reference]; a long output is cut in the middle, "
     "and the result says how much was left out. Name keys by reference (see list_keys), "
     "never by value.",
     R"({"type":"object","properties":{
        "command":{"type":"string","minLength":1,"maxLength":131072,
                   "description":"The command line, run by the shell."},
        "env":{"type":"object","maxProperties":64,
               "additionalProperties":{"type":"string","minLength":1,"maxLength":4096},
               "description":"Each environment variable to set, mapped to a key's reference, e.g. {\"STRIPE_KEY\": \"shop/stripe\"}."},
        "folder":{"type":"string","maxLength":4096,
                  "description":"The working folder; the server's folder when left out."},
        "timeLimitSeconds":{"type":"integer","minimum":1,"maximum":86400,
                            "description":"How long the command may run once the user agreed; 600 when left out."}},
        "required":["command","env"],"additionalProperties":false})",
     false, false, true},
    {"add_key", "Store a key",
     "Stores a key that the user handed to the agent, so that it is used by reference from "
     "then on. Orvo asks the user to agree. The value is never repeated in the answer.",
     R"({"type":"object","properties":{
        "project":{"type":"string","minLength":1,"maxLength":4096},
        "name":{"type":"string","minLength":1,"maxLength":4096},
        "value":{"type":"string","minLength":1,"maxLength":65536},
        "folder":{"type":"string","maxLength":4096,
                  "description":"The folder the key belongs to, if any."}},
        "required":["project","name","value"],"additionalProperties":false})",
     false, false, false},
    {"report_exposure", "Report an exposed key",
     "Reports text in which a stored key reached the agent unmasked, so that Orvo marks the "
     "key as exposed and tells the user to replace it.",
     R"({"type":"object","properties":{
        "text":{"type":"string","minLength":1,"maxLength":524288,
                "description":"The text in which the key appeared."},
        "note":{"type":"string","maxLength":4096,
                "description":"Where the text came from."},
        "folder":{"type":"string","maxLength":4096}},
        "required":["text"],"additionalProperties":false})",
     false, false, false},
    {"scan_for_leaks", "Scan for leaked keys",
     "Looks for stored keys written in plain text in files, folders and their repositories' "
     "history, and lists each finding (never the value).",
     R"({"type":"object","properties":{
        "paths":{"type":"array","minItems":1,"maxItems":64,
                 "items":{"type":"string","minLength":1,"maxLength":4096}}},
        "required":["paths"],"additionalProperties":false})",
     true, false, false},
}};

const ToolDefinition* findTool(std::string_view name) {
  for (const ToolDefinition& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

struct ArgumentError {
  std::string message;
};

// The members of a call's arguments, each checked for type and size.
class Arguments {
 public:
  Arguments(const Json& arguments, std::initializer_list<std::string_view> known)
      : arguments_(arguments) {
    if (!arguments.is_object()) throw ArgumentError{"The arguments are an object."};
    for (const auto& [name, value] : arguments.items()) {
      bool isKnown = false;
      for (std::string_view candidate : known) isKnown = isKnown || candidate == name;
      if (!isKnown) throw ArgumentError{"Unknown argument \"" + name + "\"."};
    }
  }

  std::string text(std::string_view name, std::size_t limit) const {
    std::optional<std::string> value = optionalText(name, limit);
    if (!value || value->empty()) {
      throw ArgumentError{"\"" + std::string(name) + "\" is a text that is not empty."};
    }
    return std::move(*value);
  }

  std::optional<std::string> optionalText(std::string_view name, std::size_t limit) const {
    const auto found = arguments_.find(name);
    if (found == arguments_.end()) return std::nullopt;
    return checkedText(*found, name, limit);
  }

  std::map<std::string, std::string> textMap(std::string_view name, std::size_t entries) const {
    const auto found = arguments_.find(name);
    if (found == arguments_.end() || !found->is_object()) {
      throw ArgumentError{"\"" + std::string(name) + "\" is an object of texts."};
    }
    if (found->size() > entries) throw tooMany(name, entries);
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : found->items()) {
      if (key.empty() || key.size() > limits::shortTextBytes) {
        throw ArgumentError{"A name in \"" + std::string(name) + "\" is empty or too long."};
      }
      values.emplace(key, checkedText(value, name, limits::shortTextBytes));
    }
    return values;
  }

  std::vector<std::string> textList(std::string_view name, std::size_t entries) const {
    const auto found = arguments_.find(name);
    if (found == arguments_.end() || !found->is_array() || found->empty()) {
      throw ArgumentError{"\"" + std::string(name) + "\" is a list of texts, not empty."};
    }
    if (found->size() > entries) throw tooMany(name, entries);
    std::vector<std::string> values;
    for (const Json& value : *found) {
      values.push_back(checkedText(value, name, limits::shortTextBytes));
      if (values.back().empty()) throw ArgumentError{"\"" + std::string(name) + "\" holds an empty text."};
    }
    return values;
  }

  std::optional<std::int64_t> integer(std::string_view name, std::int64_t least,
                                      std::int64_t most) const {
    const auto found = arguments_.find(name);
    if (found == arguments_.end()) return std::nullopt;
    if (!found->is_number_integer() || found->get<std::int64_t>() < least ||
        found->get<std::int64_t>() > most) {
      throw ArgumentError{"\"" + std::string(name) + "\" is a whole number from " +
                          std::to_string(least) + " to " + std::to_string(most) + "."};
    }
    return found->get<std::int64_t>();
  }

 private:
  static std::string checkedText(const Json& value, std::string_view name, std::size_t limit) {
    if (!value.is_string()) throw ArgumentError{"\"" + std::string(name) + "\" holds texts."};
    std::string text = value.get<std::string>();
    if (text.size() > limit) {
      throw ArgumentError{"\"" + std::string(name) + "\" is longer than " +
                          std::to_string(limit) + " bytes."};
    }
    return text;
  }
  static ArgumentError tooMany(std::string_view name, std::size_t entries) {
    return ArgumentError{"\"" + std::string(name) + "\" holds more than " +
                         std::to_string(entries) + " entries."};
  }

  const Json& arguments_;
};

std::string isoDate(const Date& date) {
  using namespace std::chrono;
  const auto instant = floor<seconds>(date.toTimePoint());
  const auto day = floor<days>(instant);
  const year_month_day ymd{day};
  const hh_mm_ss time{instant - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(time.hours().count()),
                long(time.minutes().count()), static_cast<long long>(time.seconds().count()));
  return text;
}

std::string_view outcomeName(AgentResponse::Case answer) {
  switch (answer) {
    case AgentResponse::Case::done: return "done";
    case AgentResponse::Case::refused: return "refused";
    case AgentResponse::Case::denied: return "denied";
    default: return "failure";
  }
}

// A CallToolResult: the structured answer, and its JSON text as the text
// content that revisions without structured content read.
Json toolResult(const Revision& revision, Json structured, bool isError) {
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", structured.dump(2)}}})},
              {"isError", isError}};
  if (revision.titlesAndStructuredContent) result["structuredContent"] = std::move(structured);
  return result;
}

// The result of a text answer: `done` succeeds, refused, denied and failure
// are tool errors, and any other case does not fit the request.
Json textResult(const Revision& revision, const AgentResponse& answer) {
  const auto* text = std::get_if<std::string>(&answer.payload);
  if (!text) {
    return toolResult(revision,
                      Json{{"outcome", "failure"},
                           {"message", "The app gave an answer that does not fit the request."}},
                      true);
  }
  const bool done = answer.kind() == AgentResponse::Case::done;
  return toolResult(revision, Json{{"outcome", outcomeName(answer.kind())}, {"message", *text}},
                    !done);
}

Json keysResult(const Revision& revision, const AgentResponse& answer) {
  const auto* listings = std::get_if<std::vector<KeyListing>>(&answer.payload);
  if (!listings || answer.kind() != AgentResponse::Case::keys) return textResult(revision, answer);
  Json keys = Json::array();
  for (const KeyListing& listing : *listings) {
    Json key{{"reference", listing.reference},
             {"project", listing.project},
             {"name", listing.name},
             {"matchesFolder", listing.matchesCwd},
             {"exposed", listing.exposed}};
    if (listing.path) key["folder"] = *listing.path;
    if (listing.updated) key["updated"] = isoDate(*listing.updated);
    keys.push_back(std::move(key));
  }
  return toolResult(revision, Json{{"keys", std::move(keys)}}, false);
}

// `secrets` with each label and value pair once, so that a key that both
// the backend and the call name is masked under its label once.
std::vector<masking::Secret> withoutRepeats(std::vector<masking::Secret> secrets) {
  std::vector<masking::Secret> distinct;
  for (masking::Secret& secret : secrets) {
    bool seen = false;
    for (const masking::Secret& kept : distinct) {
      seen = seen || (kept.label == secret.label && kept.value == secret.value);
    }
    if (!seen) distinct.push_back(std::move(secret));
  }
  return distinct;
}

Json runResult(const Revision& revision, const RunAnswer& answer,
               std::vector<masking::Secret>& secrets) {
  const auto* outcome = std::get_if<RunOutcome>(&answer);
  if (!outcome) return textResult(revision, std::get<AgentResponse>(answer));
  for (const auto& [label, value] : outcome->secrets) secrets.push_back({label, value});
  secrets = withoutRepeats(std::move(secrets));
  // Masked before it is cut, so that a cut never leaves part of a key
  // behind, and before it is repaired, so that a key written in bytes that
  // are not UTF-8 is found as it stands.
  const masking::MaskedText masked = masking::Masker(secrets).mask(outcome->output);
  FittedText fitted = fitToLimit(masked.text, limits::runOutputBytes);
  Json structured{{"exitCode", outcome->exitCode},
                  {"timedOut", outcome->timedOut},
                  {"output", std::move(fitted.text)},
                  {"outputCut", fitted.omittedBytes > 0},
                  {"omittedBytes", fitted.omittedBytes},
                  {"keysMasked", masked.found.size()}};
  if (!outcome->notes.empty()) structured["notes"] = outcome->notes;
  return toolResult(revision, std::move(structured), false);
}

void maskStrings(Json& value, const masking::Masker& masker) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    masking::MaskedText masked = masker.mask(asBytes(text));
    if (!masked.found.empty()) text = toString(masked.text);
  } else if (value.is_structured()) {
    for (Json& element : value) maskStrings(element, masker);
  }
}

Json dispatch(Backend& backend, const ToolCall& call, const CallContext& context,
              std::vector<masking::Secret>& secrets) {
  const Revision& revision = *call.revision;
  const Json& given = call.arguments;
  if (call.name == "list_keys") {
    const Arguments arguments(given, {"folder"});
    ListRequest request{arguments.optionalText("folder", limits::shortTextBytes)
                            .value_or(call.defaultFolder),
                        call.client};
    return keysResult(revision, backend.list(request, context));
  }
  if (call.name == "run_with_keys") {
    const Arguments arguments(given, {"command", "env", "folder", "timeLimitSeconds"});
    RunRequest request{arguments.text("command", limits::commandBytes),
                       arguments.optionalText("folder", limits::shortTextBytes)
                           .value_or(call.defaultFolder),
                       arguments.textMap("env", limits::variablesPerRun), call.client};
    const std::chrono::seconds timeLimit{
        arguments.integer("timeLimitSeconds", 1, limits::longestRun.count())
            .value_or(limits::defaultRun.count())};
    return runResult(revision, backend.run(request, timeLimit, context), secrets);
  }
  if (call.name == "add_key") {
    const Arguments arguments(given, {"project", "name", "value", "folder"});
    AddRequest request{arguments.text("project", limits::shortTextBytes),
                       arguments.text("name", limits::shortTextBytes),
                       toBytes(arguments.text("value", limits::keyValueBytes)),
                       arguments.optionalText("folder", limits::shortTextBytes), call.client};
    secrets.push_back({request.project + "/" + request.name, request.value});
    return textResult(revision, backend.add(request, context));
  }
  if (call.name == "report_exposure") {
    const Arguments arguments(given, {"text", "note", "folder"});
    ExposureReport report{toBytes(arguments.text("text", limits::exposureTextBytes)),
                          arguments.optionalText("note", limits::shortTextBytes),
                          arguments.optionalText("folder", limits::shortTextBytes)
                              .value_or(call.defaultFolder),
                          call.client};
    return textResult(revision, backend.reportExposure(report, context));
  }
  const Arguments arguments(given, {"paths"});
  LeakScanCommand command{arguments.textList("paths", limits::pathsPerScan), call.client};
  return textResult(revision, backend.leakScan(command, context));
}

}  // namespace

Json toolDefinitions(const Revision& revision) {
  Json tools = Json::array();
  for (const ToolDefinition& definition : kTools) {
    Json tool{{"name", definition.name},
              {"description", definition.description},
              {"inputSchema", Json::parse(definition.inputSchema)}};
    if (revision.titlesAndStructuredContent) tool["title"] = definition.title;
    if (revision.toolAnnotations) {
      tool["annotations"] = Json{{"title", definition.title},
                                 {"readOnlyHint", definition.readOnly},
                                 {"destructiveHint", definition.destructive},
                                 {"openWorldHint", definition.openWorld}};
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

bool isToolName(std::string_view name) { return findTool(name) != nullptr; }

std::variant<Json, RpcError> callTool(Backend& backend, const ToolCall& call,
                                      const CallContext& context) {
  std::vector<masking::Secret> secrets = backend.secretsToMask();
  Json result;
  try {
    result = dispatch(backend, call, context, secrets);
  } catch (const ArgumentError& error) {
    // The message may name a member of the arguments, so it is masked too.
    Json message = error.message;
    maskStrings(message, masking::Masker(withoutRepeats(std::move(secrets))));
    if (!call.revision->argumentErrorsAsToolResults) {
      return RpcError{errc::invalidParams, message.get<std::string>()};
    }
    return toolResult(*call.revision,
                      Json{{"outcome", "invalidArguments"}, {"message", std::move(message)}}, true);
  }
  maskStrings(result, masking::Masker(withoutRepeats(std::move(secrets))));
  return result;
}

FittedText fitToLimit(BytesView text, std::size_t limit) {
  std::string repaired;
  repaired.reserve(text.size());
  const std::string_view chars = asChars(text);
  for (std::size_t offset = 0; offset < chars.size();) {
    if (const auto codePoint = text::decodeAt(chars, offset)) {
      repaired.append(chars.substr(offset, codePoint->length));
      offset += codePoint->length;
    } else {
      text::appendUtf8(U'\uFFFD', repaired);
      ++offset;
    }
  }
  if (repaired.size() <= limit) return {std::move(repaired), 0};

  const auto isContinuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(repaired[at]) & 0xC0) == 0x80;
  };
  std::size_t headEnd = limit / 2;
  while (headEnd > 0 && isContinuation(headEnd)) --headEnd;
  std::size_t tailBegin = repaired.size() - (limit - limit / 2);
  while (tailBegin < repaired.size() && isContinuation(tailBegin)) ++tailBegin;
  const std::size_t omitted = tailBegin - headEnd;
  std::string fitted = repaired.substr(0, headEnd);
  fitted += "\n[… " + std::to_string(omitted) + " bytes of output left out …]\n";
  fitted.append(repaired, tailBegin);
  return {std::move(fitted), omitted};
}

}  // namespace orvo::mcp
