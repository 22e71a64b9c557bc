/*
 * Feeds hook events through HookEvent::read, answer and runHook and compares the result with the
 * output each agent should get. The fixture function loads an event from testdata and puts a text
 * in place of its marker, readEvent unwraps the event, and appAnswer plays the app by running a
 * real Masker over the request's texts. Tables of cases hold the expected output, either as exact
 * text or as a Check that parses the JSON. The constants are shared by the tests and some are
 * built from earlier ones, so their order matters.
 */
#include "orvo/hookrunner/hook_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvo/base/base64.hpp"
#include "orvo/base/percent.hpp"
#include "orvo/masking/masker.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo {
namespace {

using Json = nlohmann::json;
using Kind = ScanRequest::Kind;

// A key with characters that Base64 and percent-encoding spell otherwise.
const std::string key = "sk_live_Orvo/Test+Key=0123456789abcdef";
const std::string reference = "orvo://shop/stripe";
const std::string mask = "[orvo:" + reference + "]";

std::string hexOf(std::string_view text) {
  std::string hex;
  // Taken as unsigned, since a char of 0x80 or more may be negative and c >> 4 would then index
  // before the digits.
  for (const unsigned char c : text) {
    hex += percent::kLowerHexDigits[c >> 4];
    hex += percent::kLowerHexDigits[c & 0x0F];
  }
  return hex;
}

// The key's '/', '+' and '=' are reserved characters in URIs and get escaped, so this form differs
// from the raw one.
std::string percentEncoded(std::string_view text) {
  std::string out;
  percent::appendEncoded(asBytes(text), percent::isUnreserved, out);
  return out;
}

// The forms in which the key may stand in what an agent sees.
struct Form {
  std::string name;
  // Goes into the event's JSON unescaped and is searched for in the output afterwards, so it must
  // hold no quote, backslash or control character.
  std::string text;
};
// The list is built at the first call and handed out by reference. The last form is a piece of the
// raw key from offset 10 on, beginning with "vo/Test", at most ValueForms::windowSize characters
// long: a fragment without the key's start has to be masked too.
const std::vector<Form>& keyForms() {
  static const std::vector<Form> forms = {
      {"raw", key},
      {"base64", base64::encode(asBytes(key))},
      {"hex", hexOf(key)},
      {"percent", percentEncoded(key)},
      {"window", key.substr(10, ValueForms::windowSize)},
  };
  return forms;
}

std::string fixture(std::string_view agent, std::string_view name, std::string_view inserted) {
  const std::string path = std::string(ORVO_SOURCE_DIR) + "/orvo/hookrunner/testdata/" +
                           std::string(agent) + "/" + std::string(name) + ".json";
  std::ifstream file(path, std::ios::binary);
  // An ASSERT macro cannot be used in a function that returns a value, so a missing file is
  // recorded as a failure and the caller goes on with an empty text.
  EXPECT_TRUE(file.good()) << path;
  std::ostringstream contents;
  contents << file.rdbuf();
  std::string text = contents.str();
  const std::string placeholder = "{{KEY}}";
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + inserted.size())) {
    text.replace(at, placeholder.size(), inserted);
  }
  return text;
}

// What the app answers: the texts masked for the stored keys, and the labels
// of the keys found.
ScanResult appAnswer(const ScanRequest& request, const std::vector<masking::Secret>& secrets) {
  const masking::Masker masker(secrets);
  // The optional starts out holding an empty list rather than nothing, because the loop below
  // pushes one masked text per text sent through it.
  ScanResult result{std::vector<Bytes>{}, {}};
  // A set, so a key found in several texts or several times in one gives a single label, and the
  // labels come out in the order of the stored keys rather than of their appearance.
  std::set<std::uint32_t> found;
  for (const Bytes& text : request.texts) {
    masking::MaskedText masked = masker.mask(text);
    for (const masking::Appearance& appearance : masked.found)
      found.insert(appearance.secrets.begin(), appearance.secrets.end());
    result.masked->push_back(std::move(masked.text));
  }
  for (const std::uint32_t index : found) result.blockedBy.push_back(secrets[index].label);
  return result;
}

const std::vector<masking::Secret> storedKeys = {{reference, toBytes(key)}};

HookEvent readEvent(AgentKind agent, const std::string& input) {
  auto read = HookEvent::read(agent, input);
  if (const HookOutput* early = std::get_if<HookOutput>(&read)) {
    ADD_FAILURE() << "went on at once: " << early->standardError;
    // The failure above does not end the test, so some event must be returned. HookEvent's default
    // constructor is private, hence a minimal valid prompt is read to obtain one.
    return std::get<HookEvent>(HookEvent::read(AgentKind::claudeCode,
                                               R"({"hook_event_name":"UserPromptSubmit",
                                                   "prompt":"x"})"));
  }
  return std::get<HookEvent>(std::move(read));
}

Json parsedOutput(const HookOutput& output) {
  EXPECT_EQ(output.exitStatus, 0);
  EXPECT_TRUE(Json::accept(output.standardOutput)) << output.standardOutput;
  return Json::parse(output.standardOutput, nullptr, false);
}

// Gives an empty string when the member is absent or no string, so that a search in it fails as an
// expectation, where at or get alone would throw.
std::string member(const Json& object, const Json::json_pointer& pointer) {
  return object.contains(pointer) && object.at(pointer).is_string()
             ? object.at(pointer).get<std::string>()
             : std::string();
}

using Check = std::function<void(const HookOutput&)>;

// The output holds exactly the agent's members for a replaced tool result.
Check replacedWith(Json expected) {
  return [expected](const HookOutput& output) {
    EXPECT_EQ(parsedOutput(output), expected);
    EXPECT_EQ(output.standardError, "");
  };
}

// The agent is told why in each of `fields`, with texts that name the key's
// reference; apart from them the output is `shape`, which holds "WHY" there.
Check toldAt(Json shape, std::vector<std::string> fields) {
  return [shape, fields](const HookOutput& output) {
    Json got = parsedOutput(output);
    for (const std::string& field : fields) {
      const Json::json_pointer pointer(field);
      EXPECT_NE(member(got, pointer).find(reference), std::string::npos) << output.standardOutput;
      // The wording is checked only for the reference and then overwritten, so the comparison
      // below covers the structure alone. A missing field is left missing, since at would throw,
      // and shows up as a difference from the shape.
      if (got.contains(pointer)) got.at(pointer) = "WHY";
    }
    EXPECT_EQ(got, shape);
  };
}

struct KeyCase {
  std::string agent;
  std::string fixture;
  Kind kind;
  // Empty where the request must name no tool, as with prompts.
  std::string tool;
  Check check;
};

// The expected outputs name the mask and not the inserted form, so one entry serves all forms of
// the key. The entries also pin which events get a replacement and which only a reason: a Cursor
// MCP tool's output is replaced under updated_mcp_tool_output, while its shell output is answered
// with additional_context alone.
const std::vector<KeyCase>& keyCases() {
  static const std::vector<KeyCase> cases = {
      {"claude-code", "post_tool_use_bash", Kind::toolOutput, "Bash",
       replacedWith({{"hookSpecificOutput",
                      {{"hookEventName", "PostToolUse"},
                       {"updatedToolOutput",
                        {{"stdout", "STRIPE_KEY=" + mask + "\nPORT=3000"},
                         {"stderr", ""},
                         {"interrupted", false},
                         {"isImage", false}}}}}})},
      {"claude-code", "post_tool_use_mcp", Kind::toolOutput, "mcp__github__get_file_contents",
       replacedWith(
           {{"hookSpecificOutput",
             {{"hookEventName", "PostToolUse"},
              {"updatedMCPToolOutput",
               Json::array({{{"type", "text"}, {"text", "export STRIPE_KEY=" + mask}}})}}}})},
      {"claude-code", "post_tool_use_failure", Kind::toolFailure, "Bash",
       toldAt({{"systemMessage", "WHY"},
               {"hookSpecificOutput",
                {{"hookEventName", "PostToolUseFailure"}, {"additionalContext", "WHY"}}}},
              {"/systemMessage", "/hookSpecificOutput/additionalContext"})},
      {"claude-code", "user_prompt_submit", Kind::prompt, "",
       toldAt({{"decision", "block"}, {"reason", "WHY"}}, {"/reason"})},
      {"codex", "post_tool_use", Kind::toolOutput, "Bash",
       toldAt({{"decision", "block"}, {"reason", "WHY"}}, {"/reason"})},
      {"codex", "user_prompt_submit", Kind::prompt, "",
       toldAt({{"continue", false}, {"stopReason", "WHY"}}, {"/stopReason"})},
      {"cursor", "post_tool_use_shell", Kind::toolOutput, "Shell",
       toldAt({{"additional_context", "WHY"}}, {"/additional_context"})},
      {"cursor", "post_tool_use_mcp", Kind::toolOutput, "MCP:github:get_file_contents",
       replacedWith({{"updated_mcp_tool_output",
                      {{"content", Json::array({{{"type", "text"},
                                                 {"text", "export STRIPE_KEY=" + mask}}})}}}})},
      {"cursor", "before_submit_prompt", Kind::prompt, "",
       toldAt({{"continue", false}, {"user_message", "WHY"}}, {"/user_message"})},
      {"vscode", "post_tool_use", Kind::toolOutput, "bash",
       replacedWith({{"modifiedResult",
                      {{"resultType", "success"},
                       {"textResultForLlm",
                        "STRIPE_KEY=" + mask + "\nPORT=3000\n<exited with exit code 0>"}}}})},
      {"vscode", "post_tool_use_failure", Kind::toolFailure, "bash",
       replacedWith({{"modifiedResult",
                      {{"resultType", "failure"},
                       {"textResultForLlm", "curl: (22) 401 Unauthorized for key " + mask}}}})},
      {"vscode", "user_prompt_submitted", Kind::prompt, "",
       [](const HookOutput& output) {
         // No JSON at all may be written here; the reference is looked for on standard error
         // instead.
         EXPECT_EQ(output.standardOutput, "");
         EXPECT_NE(output.standardError.find(reference), std::string::npos);
       }},
  };
  return cases;
}

// Runs the twelve events with each of the five forms, sixty rounds, and calls read and answer
// separately rather than runHook so that the request in between can be examined.
TEST(HookRunner, AKeyInEveryFormIsMaskedOrBlockedInTheAgentsOwnShape) {
  for (const KeyCase& c : keyCases()) {
    for (const Form& form : keyForms()) {
      SCOPED_TRACE(c.agent + "/" + c.fixture + " with the key's " + form.name + " form");
      const AgentKind agent = *AgentKind::fromRawValue(c.agent);
      const HookEvent event = readEvent(agent, fixture(c.agent, c.fixture, form.text));
      const ScanRequest& request = event.scanRequest();
      EXPECT_EQ(request.kind, c.kind);
      EXPECT_EQ(request.tool.value_or(""), c.tool);
      EXPECT_EQ(request.cwd, "/home/ada/shop");

      const HookOutput output = event.answer(appAnswer(request, storedKeys));
      c.check(output);
      EXPECT_EQ(output.exitStatus, 0);
      // Looks for the form exactly as inserted, whatever the agent's shape, so a copy of it left
      // in some other member is caught too.
      EXPECT_EQ(output.standardOutput.find(form.text), std::string::npos);
      EXPECT_EQ(output.standardError.find(form.text), std::string::npos);
    }
  }
}

struct CleanCase {
  std::string agent;
  std::string fixture;
  std::string noChange;
};

// The events go through the same masker, but the marker is filled with a text that holds no key,
// so blockedBy stays empty. Cursor gets an object even then, the other agents nothing.
TEST(HookRunner, AnEventWithoutKeysGetsTheAgentsNoChangeAnswer) {
  const std::vector<CleanCase> cases = {
      {"claude-code", "post_tool_use_bash", ""},
      {"claude-code", "post_tool_use_mcp", ""},
      {"claude-code", "post_tool_use_failure", ""},
      {"claude-code", "user_prompt_submit", ""},
      {"codex", "post_tool_use", ""},
      {"codex", "user_prompt_submit", ""},
      {"cursor", "post_tool_use_shell", "{}\n"},
      {"cursor", "post_tool_use_mcp", "{}\n"},
      {"cursor", "before_submit_prompt", "{\"continue\":true}\n"},
      {"vscode", "post_tool_use", ""},
      {"vscode", "post_tool_use_failure", ""},
      {"vscode", "user_prompt_submitted", ""},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.agent + "/" + c.fixture);
    const HookEvent event =
        readEvent(*AgentKind::fromRawValue(c.agent), fixture(c.agent, c.fixture, "no-key-here"));
    EXPECT_EQ(event.answer(appAnswer(event.scanRequest(), storedKeys)),
              (HookOutput{c.noChange, "", 0}));
  }
}

struct GoOnCase {
  std::string name;
  std::string agent;
  std::string input;
  std::string noChange;
  std::string why;  // a part of the sentence on standard error
};

// Puts depth arrays, each inside the last, under tool_response: a depth of 2 gives [[]]. The
// event's own object does not count towards kMaxHookInputNesting, so 128 is still accepted and 129
// is not.
std::string nested(int depth) {
  return R"({"hook_event_name":"PostToolUse","tool_response":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

TEST(HookRunner, MalformedInputOrAnUnhookedEventLetsTheAgentGoOnAndSaysWhy) {
  // The NUL is appended as a char, since a literal passed as a C string would end there; 0xC3
  // opens a two-byte UTF-8 sequence that 0x28 cannot continue; the oversized prompt is
  // kMaxHookInputBytes long by itself, so the JSON around it takes it over the limit. The Cursor
  // entries show that the no-change answer depends on the event: a bad prompt gets continue, an
  // unhooked event an empty object.
  const std::vector<GoOnCase> cases = {
      {"not JSON", "claude-code", "PostToolUse", "", "not JSON"},
      {"empty", "claude-code", "", "", "not JSON"},
      {"an array", "claude-code", "[1,2]", "", "not one JSON object"},
      {"trailing text", "codex", R"({"hook_event_name":"PostToolUse"} x)", "", "not JSON"},
      {"a NUL byte", "claude-code",
       std::string(R"({"hook_event_name":"UserPromptSubmit","prompt":"a)") + '\0' + R"("})", "",
       "NUL"},
      {"invalid UTF-8", "claude-code",
       "{\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"\xC3\x28\"}", "", "not JSON"},
      {"too deep", "claude-code", nested(kMaxHookInputNesting + 1), "", "nested too deeply"},
      {"too large", "claude-code",
       R"({"hook_event_name":"UserPromptSubmit","prompt":")" +
           std::string(kMaxHookInputBytes, 'a') + "\"}",
       "", "larger than 1 MiB"},
      {"no event", "claude-code", R"({"prompt":"hello"})", "", "names no event"},
      {"an event name that is no text", "codex", R"({"hook_event_name":7})", "", "names no event"},
      {"an unhooked Claude Code event", "claude-code", fixture("claude-code", "pre_tool_use", key),
       "", "\"PreToolUse\""},
      {"an event Codex is not hooked for", "codex",
       R"({"hook_event_name":"PostToolUseFailure","error":"x"})", "", "\"PostToolUseFailure\""},
      {"another agent's event name", "cursor",
       R"({"hook_event_name":"PostToolUse","tool_output":"x"})", "{}\n", "\"PostToolUse\""},
      {"an unhooked Cursor event", "cursor",
       R"({"hook_event_name":"beforeShellExecution","command":"ls"})", "{}\n",
       "\"beforeShellExecution\""},
      {"a prompt that is no text", "cursor",
       R"({"hook_event_name":"beforeSubmitPrompt","prompt":["x"]})", "{\"continue\":true}\n",
       "no prompt text"},
      {"a Copilot event of neither shape", "vscode", R"({"timestamp":1,"cwd":"/"})", "",
       "names no event"},
      {"Claude Desktop", "claude-desktop", fixture("claude-code", "user_prompt_submit", key), "",
       "has no hooks"},
  };
  for (const GoOnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HookOutput output =
        runHook(*AgentKind::fromRawValue(c.agent), c.input, [](const ScanRequest&) {
          ADD_FAILURE() << "asked the app";
          return std::optional<AgentResponse>();
        });
    EXPECT_EQ(output.standardOutput, c.noChange);
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_TRUE(output.standardError.starts_with("orvo hook: ")) << output.standardError;
    EXPECT_NE(output.standardError.find(c.why), std::string::npos) << output.standardError;
    EXPECT_TRUE(output.standardError.ends_with(".\n")) << output.standardError;
  }
}

TEST(HookRunner, NothingToScanIsNoChangeWithoutAskingTheApp) {
  // Empty strings, numbers and arrays without strings leave nothing to look through. The nested
  // entry has exactly kMaxHookInputNesting levels and so shows that the limit itself is allowed;
  // one level more is malformed in the test above.
  const std::vector<GoOnCase> cases = {
      {"no tool response", "claude-code", R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})",
       "", ""},
      {"only empty and non-text members", "claude-code",
       R"({"hook_event_name":"PostToolUse","tool_response":{"stdout":"","code":0}})", "", ""},
      {"nesting at the limit", "claude-code", nested(kMaxHookInputNesting), "", ""},
      {"an empty Cursor output", "cursor", R"({"hook_event_name":"postToolUse","tool_output":""})",
       "{}\n", ""},
  };
  for (const GoOnCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runHook(*AgentKind::fromRawValue(c.agent), c.input,
                      [](const ScanRequest&) {
                        ADD_FAILURE() << "asked the app";
                        return std::optional<AgentResponse>();
                      }),
              (HookOutput{c.noChange, "", 0}));
  }
}

struct UnreachableCase {
  std::string agent;
  std::string fixture;
  Json shape;         // the output with the warning replaced by "WHY"; null: none
  std::string field;  // where the warning stands
};

// The event files are filled with the raw key, so there is something to mask. The callback returns
// nothing, which is how runHook learns that the app was not reached.
TEST(HookRunner, AnAppThatCannotBeReachedLetsTheAgentGoOnWarnedThatKeysAreNotMasked) {
  const std::vector<UnreachableCase> cases = {
      {"claude-code", "post_tool_use_bash", {{"systemMessage", "WHY"}}, "/systemMessage"},
      {"claude-code", "user_prompt_submit", {{"systemMessage", "WHY"}}, "/systemMessage"},
      {"codex", "post_tool_use", {{"systemMessage", "WHY"}}, "/systemMessage"},
      {"codex", "user_prompt_submit", {{"systemMessage", "WHY"}}, "/systemMessage"},
      {"cursor", "post_tool_use_mcp", {{"additional_context", "WHY"}}, "/additional_context"},
      {"cursor",
       "before_submit_prompt",
       {{"continue", true}, {"user_message", "WHY"}},
       "/user_message"},
      {"vscode", "post_tool_use", {{"additionalContext", "WHY"}}, "/additionalContext"},
      {"vscode", "user_prompt_submitted", nullptr, ""},
  };
  for (const UnreachableCase& c : cases) {
    SCOPED_TRACE(c.agent + "/" + c.fixture);
    const HookOutput output =
        runHook(*AgentKind::fromRawValue(c.agent), fixture(c.agent, c.fixture, key),
                [](const ScanRequest&) { return std::nullopt; });
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_NE(output.standardError.find("keys are not masked"), std::string::npos);
    EXPECT_EQ(output.standardError.find(key), std::string::npos);
    // A VS Code prompt has no field for the warning, so standard error is its only place and
    // standard output must stay empty.
    if (c.shape.is_null()) {
      EXPECT_EQ(output.standardOutput, "");
      continue;
    }
    Json got = parsedOutput(output);
    const Json::json_pointer pointer(c.field);
    EXPECT_NE(member(got, pointer).find("keys are not masked"), std::string::npos);
    got.at(pointer) = "WHY";
    EXPECT_EQ(got, c.shape);
  }
}

// The full sentence is pinned here, with the app's own text in parentheses, while the test above
// looks only for a part of the warning.
TEST(HookRunner, AnAnswerOtherThanScannedWarnsWithTheAppsText) {
  const HookOutput output =
      runHook(AgentKind::claudeCode, fixture("claude-code", "post_tool_use_bash", key),
              [](const ScanRequest&) { return AgentResponse::refused("Orvo is locked."); });
  EXPECT_EQ(member(parsedOutput(output), Json::json_pointer("/systemMessage")),
            "Orvo's app did not scan this output (Orvo is locked.), so stored keys are not "
            "masked in it.");
}

TEST(HookRunner, RunHookSendsTheEventsTextsAndAnswersWithTheScan) {
  // Copied inside the callback, since the request is passed by reference and is examined after
  // runHook has returned.
  std::optional<ScanRequest> sent;
  const std::string input = fixture("claude-code", "post_tool_use_mcp", key);
  const HookOutput output = runHook(AgentKind::claudeCode, input, [&](const ScanRequest& request) {
    sent = request;
    return AgentResponse::scanned(appAnswer(request, storedKeys));
  });
  // Stops the test when the callback was not called, because sent is dereferenced from here on.
  ASSERT_TRUE(sent);
  // The strings of each object in the order of their keys: "text", "type".
  EXPECT_EQ(sent->texts,
            (std::vector<Bytes>{toBytes("export STRIPE_KEY=" + key), toBytes("text")}));
  // runHook must add nothing of its own: its output equals that of read followed by answer for the
  // same input.
  EXPECT_EQ(output, readEvent(AgentKind::claudeCode, input).answer(appAnswer(*sent, storedKeys)));
}

TEST(HookRunner, LabelsWithoutUsableMaskedTextsHideEveryNonEmptyText) {
  const HookEvent event =
      readEvent(AgentKind::claudeCode, fixture("claude-code", "post_tool_use_bash", key));
  // The empty stderr stays empty, as there is nothing in it to hide, and the booleans are kept.
  const Json expected = {
      {"stdout", mask}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}};
  // Two answers that name a key without usable texts: one with no list, and one whose single text
  // does not match the number of texts sent. The text "one" must not be used, and stdout becomes
  // the mask built from the label.
  for (const std::optional<std::vector<Bytes>>& masked :
       {std::optional<std::vector<Bytes>>(), std::optional(std::vector<Bytes>{toBytes("one")})}) {
    const Json output = parsedOutput(event.answer(ScanResult{masked, {reference}}));
    EXPECT_EQ(output.at("hookSpecificOutput").at("updatedToolOutput"), expected);
  }
}

// The reason must list both labels, separated by commas. Their order is that of the keys vector,
// because appAnswer collects the found indexes in a set.
TEST(HookRunner, APromptWithSeveralKeysNamesEachReferenceAndNoValue) {
  const std::string github = "ghp_0123456789abcdefGHIJKLmnop";
  const std::vector<masking::Secret> keys = {{reference, toBytes(key)},
                                             {"orvo://shop/github", toBytes(github)}};
  const HookEvent event = readEvent(
      AgentKind::claudeCode, fixture("claude-code", "user_prompt_submit", key + " and " + github));
  const std::string reason =
      member(parsedOutput(event.answer(appAnswer(event.scanRequest(), keys))),
             Json::json_pointer("/reason"));
  EXPECT_NE(reason.find("the stored keys orvo://shop/stripe, orvo://shop/github"),
            std::string::npos)
      << reason;
  EXPECT_EQ(reason.find(key), std::string::npos);
  EXPECT_EQ(reason.find(github), std::string::npos);
}

TEST(HookRunner, MaskedBytesThatAreNotUtf8StillGiveJson) {
  const HookEvent event = readEvent(AgentKind::vscode, fixture("vscode", "post_tool_use", key));
  // 0xFF cannot occur in UTF-8, and nlohmann's dump throws on such a byte by default. The expected
  // text has U+FFFD in its place, the bytes EF BF BD, with the x kept.
  const HookOutput output = event.answer(ScanResult{std::vector<Bytes>{{0xFF, 'x'}}, {reference}});
  EXPECT_EQ(member(parsedOutput(output), Json::json_pointer("/modifiedResult/textResultForLlm")),
            "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace orvo
