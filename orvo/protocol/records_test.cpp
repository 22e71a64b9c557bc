/*
 * Pins the value rules of the protocol records: which differences equality and hashing see, how
 * requests and responses tell their cases apart, and what omitted members hold. Two spellings of
 * one word, equivalent but different in bytes, run through the equality and hash tests to separate
 * comparison of texts from comparison of bytes. A shared client sits on both sides of many
 * comparisons, so that the field under test alone decides them. The request tests loop over one
 * list holding a request per case, and they depend on its order and on the client text given to
 * each entry.
 */
#include "orvo/protocol/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvo {
namespace {

// "café" with é precomposed (U+00E9) and decomposed (e + U+0301): canonically
// equivalent texts with different bytes. The decomposed form sorts before "f"
// and the precomposed one after it.
const std::string kComposed = "caf\xC3\xA9";
// Six bytes against the five of the composed form, so a plain std::string comparison of the two is
// false and only a canonical comparison makes them equal.
const std::string kDecomposed = "cafe\xCC\x81";

// Only `via` is set; `requestedBy` and `caller` stay absent through their default initializers.
const ClientInfo kClient{.via = "sample"};

// Builds a new value on each call, so a test can change its copy, or compare two separately built
// ones.
CallerApp sampleApp() {
  return {.teamID = "ABCDE12345",
          .identifier = "sample.tool",
          .name = "Tool",
          .path = "/Applications/Tool.app"};
}

// The slash is there even when a field beside it is empty: an empty team gives "/sample.tool", an
// empty identifier "ABCDE12345/".
TEST(CallerAppKey, IsTeamSlashIdentifierWhateverTheNameAndPath) {
  const struct {
    CallerApp app;
    std::string key;
  } cases[] = {
      {sampleApp(), "ABCDE12345/sample.tool"},
      {{"ABCDE12345", "sample.tool", "Other", "/elsewhere"}, "ABCDE12345/sample.tool"},
      {{"", "sample.tool", "Tool", "/Applications/Tool.app"}, "/sample.tool"},
      {{"ABCDE12345", "", "", ""}, "ABCDE12345/"},
      // Nothing is escaped, not even a "/" inside a field.
      {{"A/B", "c/d", "", ""}, "A/B/c/d"},
  };
  for (const auto& [app, key] : cases) EXPECT_EQ(app.key(), key);
}

TEST(CallerAppEquality, EveryFieldCountsPathIncluded) {
  const CallerApp app = sampleApp();
  EXPECT_EQ(app, sampleApp());
  // The members are listed here by hand, apart from the field list that equality goes through, so
  // a field left out of the comparison would show. A field added to CallerApp has to be added here
  // as well.
  for (std::string CallerApp::*field :
       {&CallerApp::teamID, &CallerApp::identifier, &CallerApp::name, &CallerApp::path}) {
    CallerApp other = app;
    other.*field += "x";
    EXPECT_NE(app, other);
  }
}

TEST(CallerAppHash, EqualAppsHashAlikeAcrossNormalizationForms) {
  CallerApp composed = sampleApp();
  composed.name = kComposed;
  CallerApp decomposed = sampleApp();
  decomposed.name = kDecomposed;
  // The hashes have to agree only because the apps are equal, so the test stops here if they are
  // not.
  ASSERT_EQ(composed, decomposed);
  EXPECT_EQ(std::hash<CallerApp>{}(composed), std::hash<CallerApp>{}(decomposed));
  // Two separately built apps keep their texts in different objects; equal hashes show that the
  // contents are hashed and not where they are stored.
  EXPECT_EQ(std::hash<CallerApp>{}(sampleApp()), std::hash<CallerApp>{}(sampleApp()));
}

TEST(CallerAppHash, FieldOrderCounts) {
  // The same four texts in other fields make another app, and should not all
  // collide; swapping two fields must change the hash.
  const CallerApp app{"one", "two", "three", "four"};
  const CallerApp swapped{"two", "one", "three", "four"};
  // Simply XORing the four text hashes would give both apps the same result, since XOR ignores
  // order. The hash mixes shifted copies of the running seed into each step, which makes the
  // position count.
  EXPECT_NE(std::hash<CallerApp>{}(app), std::hash<CallerApp>{}(swapped));
}

// The rejected texts are near misses in letter case, in an added underscore and in a trailing
// space. The empty text matches nothing because the lookup compares only with the raw values of
// the three named kinds.
TEST(ScanRequestKind, FromRawValueIsExactAndCaseSensitive) {
  const struct {
    std::string_view raw;
    std::optional<ScanRequest::Kind> kind;
  } cases[] = {
      {"toolOutput", ScanRequest::Kind::toolOutput},
      {"toolFailure", ScanRequest::Kind::toolFailure},
      {"prompt", ScanRequest::Kind::prompt},
      {"ToolFailure", std::nullopt},
      {"tool_failure", std::nullopt},
      {"toolFailure ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [raw, kind] : cases) {
    EXPECT_EQ(fromRawValue<ScanRequest::Kind>(raw), kind) << raw;
  }
}

TEST(ScanRequestKind, RawValueRoundTripsAndIsWhatIsHashed) {
  for (const auto kind :
       {ScanRequest::Kind::toolOutput, ScanRequest::Kind::toolFailure, ScanRequest::Kind::prompt}) {
    EXPECT_EQ(fromRawValue<ScanRequest::Kind>(rawValue(kind)), kind);
    // The hash must come from the raw value's text, not from the enumerator's number; std::hash of
    // the same text gives the expected result.
    EXPECT_EQ(std::hash<ScanRequest::Kind>{}(kind), std::hash<std::string_view>{}(rawValue(kind)));
  }
}

TEST(LeakScanCommandFoundPrefix, IsSixCharactersEndingInASpace) {
  EXPECT_EQ(LeakScanCommand::foundPrefix, "Found ");
  // Five letters and the space; size() of a string_view made from a literal leaves out the
  // terminating null.
  EXPECT_EQ(LeakScanCommand::foundPrefix.size(), 6u);
  EXPECT_EQ(LeakScanCommand::foundPrefix.back(), ' ');
}

// One request of every case, each with a client of its own.
std::vector<AgentRequest> oneRequestOfEachCase() {
  // Each `via` repeats the name its case should have, so that a test can match a request's client
  // against caseName(). The entries follow the order of the alternatives in AgentRequest::Payload,
  // because caseName() picks the name by the variant's index.
  const auto client = [](std::string via) { return ClientInfo{.via = std::move(via)}; };
  return {
      {ListRequest{.client = client("list")}},
      {RunRequest{"npm test", "/w", {}, client("run")}},
      {AddRequest{.project = "p", .name = "n", .value = {1}, .client = client("add")}},
      {ReplaceRequest{"orvo://p/n", {2}, client("replace")}},
      {DeleteRequest{"orvo://p/n", client("delete")}},
      {RunFinished{Uuid{}, 3, true}},
      {ExposureReport{.text = {4}, .client = client("reportExposure")}},
      {ScanRequest{.kind = ScanRequest::Kind::prompt, .texts = {}, .client = client("scan")}},
      {ImportEnvRequest{.paths = {".env"}, .client = client("importEnv")}},
      {LeakScanCommand{{}, client("leakScan")}},
  };
}

TEST(AgentRequestClient, IsThePayloadsClientAndAbsentForRunFinished) {
  for (const AgentRequest& request : oneRequestOfEachCase()) {
    const auto client = request.client();
    if (request.caseName() == "runFinished") {
      EXPECT_FALSE(client.has_value());
    } else {
      // An assertion that ends the test, since the next line dereferences the optional.
      ASSERT_TRUE(client.has_value()) << request.caseName();
      EXPECT_EQ(client->via, request.caseName());
    }
  }
}

TEST(AgentRequestCaseName, NamesEveryCaseInOrder) {
  std::vector<std::string_view> names;
  // The requests are destroyed when the loop ends, so the views kept in `names` must refer to
  // storage outside them.
  for (const AgentRequest& request : oneRequestOfEachCase()) names.push_back(request.caseName());
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"list", "run", "add", "replace", "delete", "runFinished",
                                           "reportExposure", "scan", "importEnv", "leakScan"}));
}

TEST(AgentRequestIsAnsweredToAnyone, OnlyForReportExposureAndScan) {
  for (const AgentRequest& request : oneRequestOfEachCase()) {
    // Derived from the name rather than listed per request, so the eight other cases are checked
    // for false too.
    const bool expected = request.caseName() == "reportExposure" || request.caseName() == "scan";
    EXPECT_EQ(request.isAnsweredToAnyone(), expected) << request.caseName();
  }
}

TEST(AgentRequestEquality, SameCaseWithEqualPayloads) {
  const auto requests = oneRequestOfEachCase();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    for (std::size_t j = 0; j < requests.size(); ++j) {
      // Off the diagonal the variants hold different alternatives and are unequal whatever they
      // contain; on it a request is compared with itself.
      EXPECT_EQ(requests[i] == requests[j], i == j) << i << " " << j;
    }
  }
  // The list has just one request per case, so this pair adds what the loop cannot show: the same
  // case with different payloads.
  EXPECT_NE((AgentRequest{DeleteRequest{"orvo://p/a", kClient}}),
            (AgentRequest{DeleteRequest{"orvo://p/b", kClient}}));
}

TEST(AgentResponseKind, EachFactoryMakesItsCase) {
  using Case = AgentResponse::Case;
  const std::pair<AgentResponse, Case> cases[] = {
      {AgentResponse::keys({}), Case::keys},        {AgentResponse::grant({}), Case::grant},
      {AgentResponse::scanned({}), Case::scanned},  {AgentResponse::done("t"), Case::done},
      {AgentResponse::refused("t"), Case::refused}, {AgentResponse::denied("t"), Case::denied},
      {AgentResponse::failure("t"), Case::failure},
  };
  for (const auto& [response, kind] : cases) EXPECT_EQ(response.kind(), kind);
  // `textCase_` defaults to done, yet the kind is keys: the payload starts as its first
  // alternative, an empty listing vector, and kind() consults `textCase_` only when the payload is
  // a text.
  EXPECT_EQ(AgentResponse{}.kind(), Case::keys);
}

TEST(AgentResponseEquality, TextCasesDifferEvenWithTheSameText) {
  EXPECT_EQ(AgentResponse::denied("no"), AgentResponse::denied("no"));
  // Both payloads are the same alternative with the same text, so comparing payloads alone would
  // call them equal; equality compares kind() first.
  EXPECT_NE(AgentResponse::denied("no"), AgentResponse::refused("no"));
  EXPECT_NE(AgentResponse::done("no"), AgentResponse::failure("no"));
  EXPECT_NE(AgentResponse::denied("no"), AgentResponse::denied("No"));
  // The variant's own comparison would compare these texts by bytes, which is why equality handles
  // a text payload separately.
  EXPECT_EQ(AgentResponse::done(kComposed), AgentResponse::done(kDecomposed));
  EXPECT_NE(AgentResponse::keys({}), AgentResponse::scanned({}));
}

TEST(RecordEquality, TextsCompareByCanonicalEquivalence) {
  EXPECT_EQ(ClientInfo{.via = kComposed}, ClientInfo{.via = kDecomposed});
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((ListRequest{kComposed, kClient}), (ListRequest{kDecomposed, kClient}));
  EXPECT_EQ((KeyListing{.reference = "r", .project = kComposed, .name = "n"}),
            (KeyListing{.reference = "r", .project = kDecomposed, .name = "n"}));
  EXPECT_EQ((ImportEnvRequest{{kComposed}, kComposed, kClient}),
            (ImportEnvRequest{{kDecomposed}, kDecomposed, kClient}));
  EXPECT_EQ((ScanResult{std::nullopt, {kComposed}}), (ScanResult{std::nullopt, {kDecomposed}}));
  // Equivalence is not accent folding: a plain "e" remains different from "é".
  EXPECT_NE(ClientInfo{.via = "cafe"}, ClientInfo{.via = kComposed});
}

// The same two spellings that are equal as texts differ once held as bytes, both in a single value
// and as an element of a list.
TEST(RecordEquality, BytesCompareByteForByteEvenWhenTheyHoldText) {
  EXPECT_NE((ReplaceRequest{"r", toBytes(kComposed), kClient}),
            (ReplaceRequest{"r", toBytes(kDecomposed), kClient}));
  EXPECT_NE((ScanRequest{.texts = {toBytes(kComposed)}, .client = kClient}),
            (ScanRequest{.texts = {toBytes(kDecomposed)}, .client = kClient}));
}

TEST(RecordEquality, AbsentOptionalDiffersFromEveryValue) {
  EXPECT_NE((ListRequest{std::nullopt, kClient}), (ListRequest{"", kClient}));
  EXPECT_EQ((ListRequest{std::nullopt, kClient}), (ListRequest{std::nullopt, kClient}));
  // A list that is present but empty differs from an absent one, just as the empty `cwd` above
  // differs from no `cwd`.
  EXPECT_NE((ScanResult{std::nullopt, {}}), (ScanResult{std::vector<Bytes>{}, {}}));
  EXPECT_NE((KeyListing{.reference = "r", .project = "p", .name = "n"}),
            (KeyListing{.reference = "r", .project = "p", .name = "n", .updated = Date{0}}));
  EXPECT_NE(ClientInfo{.via = "v"}, (ClientInfo{.via = "v", .caller = sampleApp()}));
}

TEST(RecordEquality, ListsCompareInOrderAndLength) {
  const auto paths = [](std::vector<std::string> list) {
    return LeakScanCommand{std::move(list), kClient};
  };
  EXPECT_EQ(paths({"a", "b"}), paths({"a", "b"}));
  EXPECT_NE(paths({"a", "b"}), paths({"b", "a"}));
  // Repeats count in a list, whereas maps are compared as sets of normalized pairs.
  EXPECT_NE(paths({"a"}), paths({"a", "a"}));
  EXPECT_NE(paths({}), paths({""}));
}

TEST(RecordEquality, MapsCompareAsSetsOfPairs) {
  const Uuid id{};
  std::map<std::string, Bytes> forwards;
  forwards.emplace("A", Bytes{1});
  forwards.emplace("B", Bytes{2});
  std::map<std::string, Bytes> backwards;
  backwards.emplace("B", Bytes{2});
  backwards.emplace("A", Bytes{1});
  EXPECT_EQ((RunGrant{id, forwards, {}, {}}), (RunGrant{id, backwards, {}, {}}));
  // The same entries under `secrets` instead of `env` make a different grant, so the two maps must
  // be compared field by field.
  EXPECT_NE((RunGrant{id, forwards, {}, {}}), (RunGrant{id, {}, forwards, {}}));
  EXPECT_NE((RunGrant{id, forwards, {}, {}}), (RunGrant{id, {{"A", {1}}, {"B", {3}}}, {}, {}}));
}

TEST(RecordEquality, MapKeysAndTextValuesCompareCanonicallyWhateverTheirByteOrder) {
  const auto run = [](std::map<std::string, std::string> env) {
    return RunRequest{"c", "/w", std::move(env), kClient};
  };
  // The two spellings sort on opposite sides of "f".
  EXPECT_EQ(run({{kDecomposed, "1"}, {"f", "2"}}), run({{kComposed, "1"}, {"f", "2"}}));
  EXPECT_EQ(run({{"K", kDecomposed}}), run({{"K", kComposed}}));
  // Both sides have equivalent keys and the same values "1" and "2", but paired the other way
  // round, so comparing keys and values separately would miss the difference.
  EXPECT_NE(run({{kDecomposed, "1"}, {"f", "2"}}), run({{kComposed, "2"}, {"f", "1"}}));
  // Bytes values stay byte for byte.
  EXPECT_NE((RunGrant{Uuid{}, {{"K", toBytes(kComposed)}}, {}, {}}),
            (RunGrant{Uuid{}, {{"K", toBytes(kDecomposed)}}, {}, {}}));
}

TEST(RecordEquality, MapHoldingBothSpellingsOfAKeyIsComparedSymmetrically) {
  const auto run = [](std::map<std::string, std::string> env) {
    return RunRequest{"c", "/w", std::move(env), kClient};
  };
  // Both entries normalize to the one pair ("café", "1"), while `other` gives two pairs. The maps
  // themselves have two entries each, so equal sizes and a lookup from one side would not tell
  // them apart.
  const RunRequest both = run({{kComposed, "1"}, {kDecomposed, "1"}});
  const RunRequest other = run({{kComposed, "1"}, {"z", "1"}});
  // Each key of `both` has an equivalent in `other`, but "z" has none in `both`.
  EXPECT_NE(both, other);
  EXPECT_NE(other, both);
  // Two spellings of one key with different values are two different pairs.
  EXPECT_NE(run({{kComposed, "1"}, {kDecomposed, "2"}}), run({{kComposed, "1"}}));
  // Each side normalizes to the pairs ("café", "1") and ("café", "2"), so they are equal even
  // though each spelling carries a different value in the two maps.
  EXPECT_EQ(run({{kComposed, "1"}, {kDecomposed, "2"}}),
            run({{kDecomposed, "1"}, {kComposed, "2"}}));
}

TEST(RecordConstruction, OptionalFieldsDefaultToAbsent) {
  const ClientInfo client{.via = "v"};
  // An optional used as a condition tells only whether it holds a value; a present but empty text
  // would fail this check.
  EXPECT_FALSE(client.requestedBy || client.caller);
  const ExposureReport report{.text = {}, .client = client};
  EXPECT_FALSE(report.note || report.cwd);
  const ScanRequest scan{.kind = ScanRequest::Kind::prompt, .texts = {}, .client = client};
  EXPECT_FALSE(scan.tool || scan.cwd);
  const KeyListing listing{.reference = "r", .project = "p", .name = "n"};
  // The two flags are plain bools that default to false, not optionals, so this also checks their
  // values.
  EXPECT_FALSE(listing.path || listing.updated || listing.matchesCwd || listing.exposed);
  EXPECT_FALSE(ScanResult{}.masked.has_value());
}

}  // namespace
}  // namespace orvo
