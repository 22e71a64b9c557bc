/*
 * Checks callTool, toolDefinitions and fitToLimit against fake backends that hold known key
 * values. The fixture's call() turns JSON text into a ToolCall, passes it through callTool to a
 * FakeBackend and scans the result for key text before a test sees it; tests then read the result
 * and what the backend recorded. A second backend echoes its input, so masking is also tested
 * where the backend itself leaks. The last tests cover the differences between protocol revisions
 * and the cutting of long text.
 */
#include "orvo/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvo/base/text.hpp"
#include "orvo/mcp/limits.hpp"
#include "orvo/mcp/testing/fake_backend.hpp"

namespace orvo::mcp {
namespace {

using testing::kGithubValue;
using testing::kStripeValue;
using testing::holdsPartOf;

// The lookup is dereferenced unchecked, so `name` must be one findRevision knows. A reference is
// returned because ToolCall keeps the address.
const Revision& revision(std::string_view name) { return *findRevision(name); }

class ToolsTest : public ::testing::Test {
 protected:
  // Folds both of callTool's answers into one Json, so a test can index either: a result comes
  // back as it is, an RpcError as an object whose only member is rpcError. `arguments` has to be
  // well-formed JSON, though it need not fit the tool's schema.
  Json call(std::string_view name, std::string_view arguments,
            std::string_view revisionName = "2025-11-25") {
    auto outcome = callTool(backend_,
                            ToolCall{std::string(name), Json::parse(arguments),
                                     &revision(revisionName), ClientInfo{"mcp", "tester"},
                                     "/work/shop"},
                            context_);
    if (auto* error = std::get_if<RpcError>(&outcome)) return Json{{"rpcError", error->code}};
    const Json result = std::get<Json>(outcome);
    // Dumping the whole result puts the text content and the structured content under the same two
    // checks, so a test built on call() need not repeat them for the fake's keys.
    const std::string text = result.dump();
    EXPECT_FALSE(holdsPartOf(text, kStripeValue)) << text.substr(0, 400);
    EXPECT_FALSE(holdsPartOf(text, kGithubValue)) << text.substr(0, 400);
    return result;
  }

  testing::FakeBackend backend_;
  // A default stop_token has no stop state, so these calls are never cancelled; the callback drops
  // what it is given.
  CallContext context_{std::stop_token(), [](std::string_view) {}};
};

TEST_F(ToolsTest, ListGivesReferencesAndNeverValues) {
  const Json result = call("list_keys", "{}");
  const Json& keys = result["structuredContent"]["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["reference"], "demo/stripe");
  EXPECT_EQ(keys[0]["folder"], "/work/shop");
  EXPECT_EQ(keys[0]["updated"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(keys[0]["matchesFolder"], true) << "the server's folder is the default";
  EXPECT_EQ(keys[1]["exposed"], true);
  // A key with no known update time leaves the member out rather than carrying null or an empty
  // text.
  EXPECT_FALSE(keys[1].contains("updated"));
  EXPECT_EQ(result["isError"], false);
  // The same key that matched the default folder stops matching once the call names another, so
  // the argument wins over defaultFolder.
  EXPECT_EQ(call("list_keys", R"({"folder":"/elsewhere"})")["structuredContent"]["keys"][0]
                ["matchesFolder"],
            false);
}

TEST_F(ToolsTest, RunMasksEveryKeyInTheOutput) {
  const Json result =
      call("run_with_keys", R"({"command":"print-env","env":{"S":"demo/stripe","G":"demo/github"}})");
  const Json& run = result["structuredContent"];
  // G comes before S although the call names S first: the expected text relies on an order by
  // variable name.
  EXPECT_EQ(run["output"], "G=[orvo:demo/github]\nS=[orvo:demo/stripe]\n");
  EXPECT_EQ(run["exitCode"], 0);
  EXPECT_EQ(run["keysMasked"], 2);
  EXPECT_EQ(run["outputCut"], false);
  const std::optional<RunRequest> sent = backend_.lastRun();
  ASSERT_TRUE(sent.has_value());
  // The call names no folder, so the run gets ToolCall's defaultFolder.
  EXPECT_EQ(sent->cwd, "/work/shop");
  EXPECT_EQ(sent->client.requestedBy, "tester");
  // The request still holds the reference, not the key's value; turning one into the other is left
  // to the backend.
  EXPECT_EQ(sent->env.at("S"), "demo/stripe");
}

TEST_F(ToolsTest, RunReportsExitCodesAndTheAppsAnswers) {
  struct Case {
    std::string arguments;
    bool isError;
    std::string outcome;  // the structured outcome of a text answer, if any
  };
  // A command that ran and exited with 3 is a successful call. Only a run that never took place,
  // denied by the user or refused for an unknown reference, sets isError.
  const Case cases[] = {
      {R"({"command":"fail","env":{}})", false, ""},
      {R"({"command":"deny","env":{}})", true, "denied"},
      {R"({"command":"print-env","env":{"X":"demo/none"}})", true, "refused"},
  };
  for (const Case& c : cases) {
    const Json result = call("run_with_keys", c.arguments);
    EXPECT_EQ(result["isError"], c.isError) << c.arguments;
    if (c.outcome.empty()) {
      EXPECT_EQ(result["structuredContent"]["exitCode"], 3);
    } else {
      EXPECT_EQ(result["structuredContent"]["outcome"], c.outcome) << c.arguments;
    }
  }
}

TEST_F(ToolsTest, LongOutputIsCutAfterMaskingAndSaysSo) {
  // Copied out of the temporary result: a reference taken through operator[] would dangle after
  // this statement.
  const Json run = call("run_with_keys", R"({"command":"flood","env":{}})")["structuredContent"];
  const std::string output = run["output"];
  // The extra 100 bytes leave room for the line that tells how much was left out, which comes on
  // top of the kept output.
  EXPECT_LE(output.size(), limits::runOutputBytes + 100);
  EXPECT_EQ(run["outputCut"], true);
  EXPECT_GT(run["omittedBytes"].get<std::size_t>(), 150'000u);
  EXPECT_NE(output.find("bytes of output left out"), std::string::npos);
  // The key stood at the very end: the tail keeps its mask.
  EXPECT_TRUE(output.ends_with("[orvo:demo/stripe]")) << output.substr(output.size() - 60);
}

TEST_F(ToolsTest, OutputThatIsNotUtf8IsRepairedAndMasked) {
  const Json run = call("run_with_keys", R"({"command":"binary","env":{}})")["structuredContent"];
  const std::string output = run["output"];
  EXPECT_TRUE(text::isValidUtf8(output));
  // Each stray byte gets its own U+FFFD, two before the key and one after, and the key between
  // them is still recognised.
  EXPECT_EQ(output, "\uFFFD\uFFFDk=[orvo:demo/stripe]\uFFFD");
}

TEST_F(ToolsTest, AddReportAndScanReachTheBackend) {
  const Json added = call("add_key",
                          R"({"project":"demo","name":"new","value":"sk_live_NEWVALUE1234567890","folder":"/p"})");
  EXPECT_EQ(added["isError"], false);
  EXPECT_EQ(added["structuredContent"]["message"], "Stored demo/new.");
  ASSERT_TRUE(backend_.lastAdd().has_value());
  // Masking applies to results only: the backend must receive the value byte for byte, or it would
  // store a mask in place of the key.
  EXPECT_EQ(backend_.lastAdd()->value, toBytes("sk_live_NEWVALUE1234567890"));
  EXPECT_EQ(backend_.lastAdd()->path, "/p");
  EXPECT_EQ(call("add_key", R"({"project":"demo","name":"taken","value":"sk_live_x1234567890"})")
                ["structuredContent"]["outcome"],
            "refused");

  const Json reported = call(
      "report_exposure", R"({"text":"saw sk_test_FAKE4eC39HqLyjWDarjtT1zdp7dc in a log"})");
  EXPECT_EQ(reported["structuredContent"]["message"], "demo/stripe is marked as exposed: replace it.");

  const Json scanned = call("scan_for_leaks", R"({"paths":["/a/leaky","/b/clean"]})");
  EXPECT_EQ(scanned["structuredContent"]["message"], "Found demo/stripe in /a/leaky/config.env:3\n");
}

// A backend that repeats what it was given, keys included, in every answer.
class EchoingBackend final : public Backend {
 public:
  // Only the stripe key is declared here. The value given to add() is not, so its masking has to
  // come from the call's own arguments.
  std::vector<masking::Secret> secretsToMask() override {
    return {{"demo/stripe", toBytes(kStripeValue)}};
  }
  AgentResponse list(const ListRequest&, const CallContext&) override {
    return AgentResponse::failure("cannot list " + std::string(kStripeValue));
  }
  // The command is repeated in a note while the output stays empty, which shows that notes are
  // masked as well.
  RunAnswer run(const RunRequest& request, std::chrono::seconds, const CallContext&) override {
    RunOutcome outcome;
    outcome.notes.push_back("note " + request.command);
    return outcome;
  }
  AgentResponse add(const AddRequest& request, const CallContext&) override {
    return AgentResponse::done("stored " + toString(request.value));
  }
  AgentResponse reportExposure(const ExposureReport& report, const CallContext&) override {
    return AgentResponse::done(toString(report.text));
  }
  AgentResponse leakScan(const LeakScanCommand&, const CallContext&) override {
    return AgentResponse::done("Found " + std::string(kStripeValue));
  }
};

TEST(CallTool, MasksEveryTextOfEveryResult) {
  EchoingBackend backend;
  const CallContext context{std::stop_token(), [](std::string_view) {}};
  const std::string added = "sk_live_HANDEDOVER1234567890";
  struct Case {
    std::string tool;
    std::string arguments;
  };
  const Case cases[] = {
      {"list_keys", "{}"},
      {"run_with_keys", R"({"command":"echo sk_test_FAKE4eC39HqLyjWDarjtT1zdp7dc","env":{}})"},
      {"add_key", R"({"project":"p","name":"n","value":")" + added + R"("})"},
      {"report_exposure", R"({"text":"sk_test_FAKE4eC39HqLyjWDarjtT1zdp7dc"})"},
      {"scan_for_leaks", R"({"paths":["/x"]})"},
  };
  for (const std::string_view revisionName : {"2024-11-05", "2026-07-28"}) {
    for (const Case& c : cases) {
      const auto outcome = callTool(
          backend, ToolCall{c.tool, Json::parse(c.arguments), &revision(revisionName), {}, "/"},
          context);
      // std::get throws if the answer is an RpcError, so the arguments in the table must satisfy
      // the tools' schemas.
      const std::string text = std::get<Json>(outcome).dump();
      EXPECT_FALSE(holdsPartOf(text, kStripeValue)) << c.tool << ": " << text;
      EXPECT_FALSE(holdsPartOf(text, added)) << c.tool << ": " << text;
      // Absence of the key is not enough, since a result that dropped the backend's text would
      // pass too; the mask shows that the text came through.
      EXPECT_NE(text.find("[orvo:"), std::string::npos) << c.tool << ": " << text;
    }
  }
}

TEST_F(ToolsTest, BadArgumentsAreToolErrorsFrom20251125AndRpcErrorsBefore) {
  const std::string cases[] = {
      R"({"env":{}})",                                       // no command
      R"({"command":"","env":{}})",                           // empty command
      R"({"command":"x"})",                                   // no env
      R"({"command":"x","env":[]})",                          // env not an object
      R"({"command":"x","env":{"A":3}})",                     // a reference not a text
      R"({"command":"x","env":{},"timeLimitSeconds":0})",
      R"({"command":"x","env":{},"timeLimitSeconds":86401})",
      R"({"command":"x","env":{},"timeLimitSeconds":"60"})",
      R"({"command":"x","env":{},"shell":"bash"})",           // unknown argument
      R"([1])",                                               // not an object
  };
  // The same bad arguments go through both revisions: the later one answers with a result the
  // agent can read, the earlier one with the JSON-RPC code. For the time limit, 0 and 86401 are
  // refused, and so is a number written as text.
  for (const std::string& arguments : cases) {
    const Json current = call("run_with_keys", arguments, "2025-11-25");
    EXPECT_EQ(current["isError"], true) << arguments;
    EXPECT_EQ(current["structuredContent"]["outcome"], "invalidArguments") << arguments;
    EXPECT_EQ(call("run_with_keys", arguments, "2025-06-18")["rpcError"], errc::invalidParams)
        << arguments;
  }
  std::string manyPaths = R"({"paths":[)";
  // The `<=` yields one path more than the limit. With a limit of 2 the text would end in three
  // entries and a comma, which the next line turns into the closing bracket.
  for (std::size_t path = 0; path <= limits::pathsPerScan; ++path) manyPaths += R"("/p",)";
  manyPaths.back() = ']';
  manyPaths += "}";
  EXPECT_EQ(call("scan_for_leaks", manyPaths)["isError"], true);
  EXPECT_EQ(call("scan_for_leaks", R"({"paths":[]})")["isError"], true);
  EXPECT_EQ(call("add_key", R"({"project":"p","name":"n","value":""})")["isError"], true);
}

TEST(ToolDefinitions, FollowEachRevisionsShape) {
  for (const Revision& each : revisions()) {
    const Json tools = toolDefinitions(each);
    ASSERT_EQ(tools.size(), 5u);
    for (const Json& tool : tools) {
      EXPECT_TRUE(isToolName(tool["name"].get<std::string>()));
      EXPECT_EQ(tool["inputSchema"]["type"], "object");
      // The member must be present exactly when the revision has the feature; a title sent under a
      // revision without titles fails as well.
      EXPECT_EQ(tool.contains("title"), each.titlesAndStructuredContent) << each.name;
      EXPECT_EQ(tool.contains("annotations"), each.toolAnnotations) << each.name;
    }
  }
  // The temporary unique_ptr lives until the end of the full expression, so the backend outlasts
  // the call, and the result is an independent Json.
  const Json result = std::get<Json>(callTool(
      *std::make_unique<testing::FakeBackend>(),
      ToolCall{"list_keys", Json::object(), &revision("2025-03-26"), {}, "/"},
      CallContext{std::stop_token(), [](std::string_view) {}}));
  EXPECT_FALSE(result.contains("structuredContent")) << "2025-03-26 has no structured content";
  EXPECT_EQ(result["content"][0]["type"], "text");
}

TEST(FitToLimit, KeepsHeadAndTailOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t omitted;
  };
  // The limit counts kept bytes: 1000 bytes at limit 100 leave out 900, and the line about them is
  // added to the 100 kept. A text of exactly 100 bytes is untouched, and one byte more already
  // causes a cut.
  const Case cases[] = {
      {"short", 10, 0},
      {std::string(100, 'a'), 100, 0},
      {std::string(101, 'a'), 100, 1},
      {std::string(1000, 'a'), 100, 900},
  };
  for (const Case& c : cases) {
    const FittedText fitted = fitToLimit(asBytes(c.text), c.limit);
    EXPECT_EQ(fitted.omittedBytes, c.omitted) << c.text.size();
    if (c.omitted == 0) {
      EXPECT_EQ(fitted.text, c.text);
    }
  }
  // Cut anywhere through multi-byte characters, the text stays valid UTF-8;
  // once the tail has room for a character (4 bytes), it keeps the last.
  std::string wide;
  // The three characters take 2, 3 and 4 bytes, so the text is 1800 bytes long and repeats every
  // 9. Limits from 1 to 63 therefore always force a cut and move it through every offset within a
  // character.
  for (int i = 0; i < 200; ++i) wide += "é€😀";
  for (std::size_t limit = 1; limit < 64; ++limit) {
    const FittedText fitted = fitToLimit(asBytes(wide), limit);
    EXPECT_TRUE(text::isValidUtf8(fitted.text)) << limit;
    EXPECT_GT(fitted.omittedBytes, 0u);
    // At limit 8 the tail's half is 4 bytes, just enough for the final emoji; below that the
    // text's end is not checked.
    if (limit >= 8) {
      EXPECT_TRUE(fitted.text.ends_with("😀")) << limit;
    }
  }
}

}  // namespace
}  // namespace orvo::mcp
