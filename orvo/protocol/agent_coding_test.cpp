/*
 * Checks the protocol's JSON coding from several sides: fixed examples compared byte for byte,
 * refused texts with the exact reason expected, round trips over generated values, and comparisons
 * of the parser with nlohmann and of the decoder with a tree decoder. The texts that are cut and
 * changed in the comparisons come from encode, so a change of the written form reaches them too.
 * Random parts use fixed seeds, so a failing round comes back on the next run. An ASSERT in a
 * helper ends only that helper, so loops that call one go on with their next text.
 */
#include "orvo/protocol/agent_coding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "orvo/base/text.hpp"
#include "orvo/protocol/internal/decoding.hpp"
#include "orvo/protocol/internal/json_parser.hpp"
#include "orvo/protocol/internal/json_reader.hpp"
#include "orvo/protocol/testing/tree_decoding.hpp"

namespace orvo {
namespace {

using AgentCoding::decode;
using AgentCoding::encode;

// A made-up key whose Base64 ("+/+/c2s=") holds both "+" and "/", so that the
// escaping of "/" inside Base64 is seen.
const Bytes kKey = {0xFB, 0xFF, 0xBF, 's', 'k'};
// The quotes belong to the constant, so it can be spliced into a JSON text right after a colon.
// The bytes FB FF BF split into the six-bit groups 62, 63, 62, 63, which Base64 writes as "+/+/";
// the two bytes "sk" left over give "c2s" and one "=".
const std::string kKey64 = "\"+\\/+\\/c2s=\"";

// Both optional fields are absent, so this client is written as {"via":"sample"} wherever it
// stands in the expected texts below.
const ClientInfo kClient{.via = "sample"};
// The parse result is dereferenced while globals are being set up, before any test runs, so the
// literal has to stay a valid UUID. It is in upper case because the expected texts repeat it and
// encode writes UUIDs that way.
const Uuid kRunID = *Uuid::parse("3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B");

std::string asText(const Bytes& bytes) { return toString(bytes); }

// The same JSON text with every object's members in reverse order, and with
// "/" no longer escaped (nlohmann's writer never escapes it).
std::string reordered(std::string_view json) {
  // A std::function rather than a plain lambda, because the body calls itself by name. The tree
  // type is ordered_json throughout: nlohmann's default object sorts its members by name, which
  // would undo the reversal.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)> reverse =
      [&](const nlohmann::ordered_json& value) {
        // The order of a list is part of its value, so elements keep their places and only the
        // objects inside them are turned round.
        if (value.is_array()) {
          auto result = nlohmann::ordered_json::array();
          for (const auto& element : value) result.push_back(reverse(element));
          return result;
        }
        if (!value.is_object()) return value;
        auto result = nlohmann::ordered_json::object();
        const auto items = value.items();
        // The members are first copied into a vector, which can be walked backwards.
        std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
        for (const auto& item : items) members.emplace_back(item.key(), item.value());
        for (auto member = members.rbegin(); member != members.rend(); ++member) {
          // Indexing an ordered_json object with a new name appends it, so the order of these
          // assignments is the order that dump writes: {"a":1,"b":2} comes out as {"b":2,"a":1}.
          result[member->first] = reverse(member->second);
        }
        return result;
      };
  // parse throws on a text that is not JSON, so callers pass only valid texts. dump without
  // arguments writes compactly and leaves characters outside ASCII raw.
  return reverse(nlohmann::ordered_json::parse(json)).dump();
}

// Expects a text in which each "/" is escaped, as encode writes it. A bare "/" straight after an
// escaped backslash would look like an escaped slash and lose half of that backslash's escape.
std::string withSlashesUnescaped(std::string json) {
  // After the erase, `at` stands on the slash itself and the search resumes there, not at the
  // start. In \\\/ (an escaped backslash, then an escaped slash) the match is at index 2 and
  // leaves \\/ behind; a search from the start would now match at index 1 and damage the escaped
  // backslash.
  for (std::size_t at = json.find("\\/"); at != std::string::npos; at = json.find("\\/", at)) {
    json.erase(at, 1);
  }
  return json;
}

// Why decoding `json` as T failed, or "" when it did not fail. Also checks
// that the public decode agrees.
template <class T>
std::string failureReading(std::string_view json) {
  std::string reason;
  const auto value = AgentCoding::internal::decodeExplaining<T>(asBytes(json), reason);
  // decode gives no reason, so the tests look into the internal function instead. This comparison
  // ties the two together: each text whose failure is examined also shows that callers of decode
  // get the same verdict.
  EXPECT_EQ(value.has_value(), decode<T>(asBytes(json)).has_value()) << json;
  // An accepted text gives "", which no test expects as a reason, so a text that should be refused
  // but is read makes the caller's comparison fail.
  return value ? std::string() : reason;
}

// The texts of one value in its JSON form, exactly as other programs write
// and read them.
template <class T>
struct Example {
  // Names the example in failure output through SCOPED_TRACE; it takes no part in the comparison.
  std::string what;
  T value;
  // Has to be exactly what encode writes, with members in field order and "/" escaped, because it
  // is compared as a whole and also serves as the source of the two reading variants.
  std::string json;
};

// Writing is checked against one exact text, reading against three: the text itself, one with its
// members reversed and slashes bare, and one with only the slashes bare. If the second fails and
// the third passes, the order of members is to blame.
template <class T>
void expectWrittenAndReadBack(const std::vector<Example<T>>& examples) {
  for (const auto& [what, value, json] : examples) {
    SCOPED_TRACE(what);
    EXPECT_EQ(asText(encode(value)), json);
    for (const std::string& variant : {json, reordered(json), withSlashesUnescaped(json)}) {
      const auto read = decode<T>(asBytes(variant));
      // Stops before `*read` is dereferenced when nothing was read. This leaves the helper, so the
      // variants and examples that follow in the same list are not tried in that run.
      ASSERT_TRUE(read.has_value()) << variant << ": " << failureReading<T>(variant);
      EXPECT_EQ(*read, value) << variant;
    }
  }
}

// Holds one example for each of ten request cases. Together they show optional fields both written
// and left out: "list" carries a cwd, "reportExposure" has a note but no cwd, and only "scan" has
// a client with all of its fields. Empty lists are still written, as "paths":[] in the last one
// shows.
TEST(AgentCodingExamples, RequestsAreWrittenByteForByteAndReadBack) {
  const ClientInfo fullClient{.via = "sample",
                              .requestedBy = "sample-agent",
                              .caller = CallerApp{.teamID = "ABCDE12345",
                                                  .identifier = "sample.tool",
                                                  .name = "Tool",
                                                  .path = "/Applications/Tool.app"}};
  // Where a key stands in the text, the raw literal stops after the colon, kKey64 brings its own
  // quotes, and the next literal goes on with the comma.
  const std::vector<Example<AgentRequest>> examples = {
      {"list",
       {ListRequest{"/Users/me/shop", kClient}},
       R"({"list":{"_0":{"cwd":"\/Users\/me\/shop","client":{"via":"sample"}}}})"},
      {"run",
       {RunRequest{
           "npm run deploy", "/Users/me/shop", {{"STRIPE_KEY", "orvo://shop/stripe"}}, kClient}},
       R"({"run":{"_0":{"command":"npm run deploy","cwd":"\/Users\/me\/shop",)"
       R"("env":{"STRIPE_KEY":"orvo:\/\/shop\/stripe"},"client":{"via":"sample"}}}})"},
      {"add",
       {AddRequest{"shop", "stripe", kKey, "/Users/me/shop", kClient}},
       R"({"add":{"_0":{"project":"shop","name":"stripe","value":)" + kKey64 +
           R"(,"path":"\/Users\/me\/shop","client":{"via":"sample"}}}})"},
      {"replace",
       {ReplaceRequest{"orvo://shop/stripe", kKey, kClient}},
       R"({"replace":{"_0":{"reference":"orvo:\/\/shop\/stripe","value":)" + kKey64 +
           R"(,"client":{"via":"sample"}}}})"},
      {"delete",
       {DeleteRequest{"orvo://shop/stripe", kClient}},
       R"({"delete":{"_0":{"reference":"orvo:\/\/shop\/stripe","client":{"via":"sample"}}}})"},
      {"runFinished",
       {RunFinished{kRunID, 0, false}},
       R"({"runFinished":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B",)"
       R"("exitCode":0,"timedOut":false}}})"},
      {"reportExposure with a note and no cwd",
       {ExposureReport{.text = toBytes("abc"), .note = "sample note", .client = kClient}},
       R"({"reportExposure":{"_0":{"text":"YWJj","note":"sample note","client":{"via":"sample"}}}})"},
      {"scan with a full client",
       {ScanRequest{ScanRequest::Kind::toolOutput,
                    "sample-tool",
                    {toBytes("abc")},
                    "/Users/me/shop",
                    fullClient}},
       R"({"scan":{"_0":{"kind":"toolOutput","tool":"sample-tool","texts":["YWJj"],)"
       R"("cwd":"\/Users\/me\/shop","client":{"via":"sample","requestedBy":"sample-agent",)"
       R"("caller":{"teamID":"ABCDE12345","identifier":"sample.tool","name":"Tool",)"
       R"("path":"\/Applications\/Tool.app"}}}}})"},
      {"importEnv",
       {ImportEnvRequest{{"/Users/me/shop/.env"}, "shop", kClient}},
       R"({"importEnv":{"_0":{"paths":["\/Users\/me\/shop\/.env"],"project":"shop",)"
       R"("client":{"via":"sample"}}}})"},
      {"leakScan with no paths",
       {LeakScanCommand{{}, kClient}},
       R"({"leakScan":{"_0":{"paths":[],"client":{"via":"sample"}}}})"},
  };
  expectWrittenAndReadBack(examples);
}

TEST(AgentCodingExamples, AnswersAreWrittenByteForByteAndReadBack) {
  // The half second is exact in binary, so the date has the short decimal text 760000000.5 and the
  // expected text can be written by hand without rounding.
  const KeyListing listing{"orvo://shop/stripe", "shop", "stripe", "/Users/me/shop",
                           Date{760000000.5},    true,   false};
  // Not const, because the four cases that carry a plain text are appended below. The two
  // "scanned" examples hold the difference between an absent optional list, which leaves no
  // member, and an empty list, which is written as [].
  std::vector<Example<AgentResponse>> examples = {
      {"keys with one listing", AgentResponse::keys({listing}),
       R"({"keys":{"_0":[{"reference":"orvo:\/\/shop\/stripe","project":"shop","name":"stripe",)"
       R"("path":"\/Users\/me\/shop","updated":760000000.5,"matchesCwd":true,"exposed":false}]}})"},
      {"keys with no listings", AgentResponse::keys({}), R"({"keys":{"_0":[]}})"},
      {"grant", AgentResponse::grant({kRunID, {{"STRIPE_KEY", kKey}}, {{"stripe", kKey}}, {}}),
       R"({"grant":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","env":{"STRIPE_KEY":)" +
           kKey64 + R"(},"secrets":{"stripe":)" + kKey64 + R"(},"notes":[]}}})"},
      {"scanned with masked absent", AgentResponse::scanned({std::nullopt, {"stripe"}}),
       R"({"scanned":{"_0":{"blockedBy":["stripe"]}}})"},
      {"scanned with masked present",
       AgentResponse::scanned({std::vector<Bytes>{toBytes("abc")}, {}}),
       R"({"scanned":{"_0":{"masked":["YWJj"],"blockedBy":[]}}})"},
  };
  // These four answers share one form, a bare string under "_0", and differ only in the case name.
  // The factories therefore have the same signature and can be held as function pointers next to
  // that name.
  const std::pair<std::string, AgentResponse (*)(std::string)> textCases[] = {
      {"done", &AgentResponse::done},
      {"refused", &AgentResponse::refused},
      {"denied", &AgentResponse::denied},
      {"failure", &AgentResponse::failure},
  };
  for (const auto& [name, make] : textCases) {
    // The name serves as the trace label and as the case's member, so "done" gives
    // {"done":{"_0":"sample text"}}.
    examples.push_back({name, make("sample text"), R"({")" + name + R"(":{"_0":"sample text"}})"});
  }
  expectWrittenAndReadBack(examples);
}

// Records and the scan kind have a form without the {"case":{"_0":...}} wrapping that requests and
// answers add. In the first text the absent path and date leave no trace, whereas the two booleans
// are not optional and appear even when false.
TEST(AgentCodingExamples, SingleRecordsHaveTheirOwnText) {
  EXPECT_EQ(asText(encode(KeyListing{.reference = "r", .project = "p", .name = "n"})),
            R"({"reference":"r","project":"p","name":"n","matchesCwd":false,"exposed":false})");
  EXPECT_EQ(asText(encode(kClient)), R"({"via":"sample"})");
  EXPECT_EQ(asText(encode(ScanRequest::Kind::toolFailure)), R"("toolFailure")");
  EXPECT_EQ(decode<ScanRequest::Kind>(asBytes(R"("prompt")")), ScanRequest::Kind::prompt);
  EXPECT_EQ(decode<RunFinished>(asBytes(R"({"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B",)"
                                        R"("exitCode":-1,"timedOut":true})")),
            (RunFinished{kRunID, -1, true}));
}

TEST(AgentCodingWrite, EscapesAsRfc8259RequiresAndSlashToo) {
  // The length 15 counts the characters from "q" up to and including 0x7F. The zero character is
  // added as a string of its own, since a plain C string would end at it, and is followed by a
  // two-byte and a four-byte UTF-8 character.
  const ClientInfo client{.via = std::string("q\"b\\s/c\x01\x1f\b\f\n\r\t\x7f", 15) +
                                 std::string(1, '\0') + "\xC3\xA9\xF0\x9F\x94\x91"};
  EXPECT_EQ(asText(encode(client)),
            "{\"via\":\"q\\\"b\\\\s\\/c\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\\u0000"
            "\xC3\xA9\xF0\x9F\x94\x91\"}");
  EXPECT_EQ(decode<ClientInfo>(encode(client)), client);
}

// A key goes through a different path into the text than a field's fixed name, since it holds
// data. Here A/B" needs two escapes and is written as "A\/B\"".
TEST(AgentCodingWrite, MapKeysAreEscapedLikeStrings) {
  const RunRequest run{"c", "/", {{"A/B\"", "v"}}, kClient};
  EXPECT_EQ(asText(encode(run)),
            R"({"command":"c","cwd":"\/","env":{"A\/B\"":"v"},"client":{"via":"sample"}})");
}

// Each number is looked up in the listing's text and then read back. Whole values have no ".0" (60
// gives 60), very large ones take an exponent (1e22 gives 1e+22), and the smallest and greatest
// doubles must survive the trip.
TEST(AgentCodingWrite, DatesAreShortestNumbersWithAFractionOnlyWhenTheyHaveOne) {
  const struct {
    double seconds;
    std::string json;
  } cases[] = {
      {0, "0"},
      {60, "60"},
      {-978307200, "-978307200"},
      {760000000.5, "760000000.5"},
      {0.1, "0.1"},
      {-0.25, "-0.25"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Negative zero is the reference date itself, not a moment before it.
      {-0.0, "0"},
  };
  for (const auto& [seconds, json] : cases) {
    const KeyListing listing{
        .reference = "r", .project = "p", .name = "n", .updated = Date{seconds}};
    const std::string text = asText(encode(listing));
    // The comma is part of the search so that the number has to end there; without it the expected
    // "0" would also be found in "0.1". A comma does follow, because matchesCwd is written after
    // the date.
    EXPECT_NE(text.find("\"updated\":" + json + ","), std::string::npos) << text;
    const auto read = decode<KeyListing>(encode(listing));
    ASSERT_TRUE(read && read->updated);
    // This is a comparison of doubles, in which -0.0 equals 0.0. The negative zero row therefore
    // passes although its text is "0" and the sign is not kept.
    EXPECT_EQ(read->updated->secondsSinceReferenceDate, seconds) << json;
  }
}

TEST(AgentCodingWrite, Int32ExtremesAreWrittenAsIntegers) {
  EXPECT_EQ(asText(encode(RunFinished{kRunID, std::numeric_limits<std::int32_t>::min(), true})),
            R"({"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":-2147483648,)"
            R"("timedOut":true})");
  // The comma after the number shows that no fraction or further digit follows the greatest value.
  EXPECT_NE(asText(encode(RunFinished{kRunID, std::numeric_limits<std::int32_t>::max(), false}))
                .find("\"exitCode\":2147483647,"),
            std::string::npos);
}

// A single value without a JSON form, however deep it stands, must empty the whole result. A
// half-written text or a substitute such as null would reach the peer as a different value.
TEST(AgentCodingWrite, ValueWithoutJsonFormGivesEmptyBytes) {
  const double nonFinite[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
  for (const double seconds : nonFinite) {
    const KeyListing listing{
        .reference = "r", .project = "p", .name = "n", .updated = Date{seconds}};
    EXPECT_TRUE(encode(listing).empty()) << seconds;
    // The same listing one level down, inside a list inside an answer, so the failure has to
    // travel up through both.
    EXPECT_TRUE(encode(AgentResponse::keys({listing})).empty()) << seconds;
  }
  // JSON text is Unicode, so a text that is not UTF-8 cannot be written,
  // wherever it stands: a field, a map key or value, a list element.
  const std::string invalid = "a\xFF";
  // The byte 0xFF occurs nowhere in UTF-8. The lines that follow move the bad text to a map key, a
  // map value, a list element ("\xC3" starts a two-byte character that never ends) and a case's
  // own payload.
  EXPECT_TRUE(encode(ClientInfo{.via = invalid}).empty());
  EXPECT_TRUE(encode(AgentRequest{RunRequest{"c", "/", {{invalid, "v"}}, kClient}}).empty());
  EXPECT_TRUE(encode(AgentRequest{RunRequest{"c", "/", {{"K", invalid}}, kClient}}).empty());
  EXPECT_TRUE(encode(AgentResponse::scanned({std::nullopt, {"ok", "\xC3"}})).empty());
  EXPECT_TRUE(encode(AgentResponse::failure("\xED\xA0\x80")).empty());  // a surrogate
  // Bytes are never text, so invalid UTF-8 is fine there.
  EXPECT_FALSE(encode(ReplaceRequest{"r", toBytes(invalid), kClient}).empty());
}

// Empty bytes are what encode gives for a value without a JSON form, so refusing them keeps such a
// failure from being taken for a value on the other side.
TEST(AgentCodingRead, EmptyBytesReadAsNothing) {
  EXPECT_EQ(failureReading<KeyListing>(""), "not one JSON text");
  EXPECT_EQ(failureReading<AgentRequest>(""), "not one JSON text");
}

TEST(AgentCodingRead, MembersOfOtherNamesAreIgnored) {
  const AgentRequest list{ListRequest{.client = kClient}};
  // Each text adds a foreign name at another level: beside the case, beside "_0", and inside the
  // payload and its client. Names differ by case alone too, so "CWD" leaves cwd absent, and "List"
  // does not count as a second case next to "list".
  const char* texts[] = {
      R"({"list":{"_0":{"client":{"via":"sample"}}},"extra":1})",
      R"({"list":{"_1":2,"_0":{"client":{"via":"sample"}}}})",
      R"({"list":{"_0":{"client":{"via":"sample","Via":3,"extra":{}},"CWD":"\/x"}}})",
      R"({"List":{"_0":{}},"list":{"_0":{"client":{"via":"sample"}}}})",
  };
  for (const char* text : texts) EXPECT_EQ(decode<AgentRequest>(asBytes(text)), list) << text;
}

// A name is the string's text, however the string is written: the member
// expected next is matched in place only when written plainly, and names
// that merely start or end alike are other names.
TEST(AgentCodingRead, MemberNamesAreTheirTextHoweverWritten) {
  const ClientInfo asked{.via = "v", .requestedBy = "a"};
  const struct {
    std::string_view text;
    std::optional<ClientInfo> read;
  } cases[] = {
      {R"({"via":"v","requestedBy":"a"})", asked},
      {"{ \"via\" : \"v\" ,\n\"requestedBy\"\t:\"a\"\r}", asked},
      {R"({"v\u0069a":"v","requested\u0042y":"a"})", asked},
      {R"({"\/via":"v","via":"v","requestedBy":"a"})", asked},
      {R"({"via":"v","requestedByX":"a"})", ClientInfo{.via = "v"}},
      {R"({"via":"v","requestedB":"a"})", ClientInfo{.via = "v"}},
      {R"({"vi":"v","requestedBy":"a"})", std::nullopt},
      {R"({"via"":"v"})", std::nullopt},
      {R"({"via)", std::nullopt},
      {R"({"via")", std::nullopt},
      {R"({"via"})", std::nullopt},
  };
  for (const auto& [text, read] : cases) {
    EXPECT_EQ(decode<ClientInfo>(asBytes(text)), read) << text;
  }
}

TEST(AgentCodingRead, OptionalMemberMissingOrNullIsAbsent) {
  EXPECT_EQ(
      decode<AgentRequest>(asBytes(R"({"list":{"_0":{"cwd":null,"client":{"via":"sample"}}}})")),
      AgentRequest{ListRequest{.client = kClient}});
  EXPECT_EQ(decode<ClientInfo>(asBytes(R"({"via":"v","requestedBy":null,"caller":null})")),
            ClientInfo{.via = "v"});
  // The pair of checks keeps two values apart that look alike: null means that no masked list was
  // given, while [] is a list that is present and has no elements.
  EXPECT_EQ(decode<ScanResult>(asBytes(R"({"masked":null,"blockedBy":[]})")), ScanResult{});
  EXPECT_EQ(decode<ScanResult>(asBytes(R"({"masked":[],"blockedBy":[]})")),
            (ScanResult{std::vector<Bytes>{}, {}}));
}

TEST(AgentCodingRead, ValuesThatReadAsTheirForm) {
  // UUIDs are accepted in lower case and compare equal to the upper-case constant, because the
  // value is the number and not its spelling.
  EXPECT_EQ(decode<RunFinished>(asBytes(R"({"runID":"3f2a9c1e-7b4d-4e8a-9c21-5d6e7f809a1b",)"
                                        R"("exitCode":-1,"timedOut":false})")),
            (RunFinished{kRunID, -1, false}));
  const auto lower = decode<RunFinished>(
      asBytes(R"({"runID":"3f2a9c1e-7b4d-4e8a-9c21-5d6e7f809a1b","exitCode":0,"timedOut":false})"));
  ASSERT_TRUE(lower);
  // Writing always goes back to upper case, so a text read with a lower-case UUID is not
  // reproduced byte for byte.
  EXPECT_NE(asText(encode(*lower)).find("3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B"), std::string::npos);

  // The empty string is the Base64 form of no bytes. A required bytes field is therefore satisfied
  // by it and reads as empty, unlike a missing or null member, which is refused.
  const auto value =
      decode<ReplaceRequest>(asBytes(R"({"reference":"r","value":"","client":{"via":"sample"}})"));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->value.empty());

  // A JSON number is its value: a whole number written with a fraction or an
  // exponent is still an integer.
  const struct {
    // The number as it stands in the JSON text, kept as a string so that its spelling reaches the
    // reader untouched. For example 1e2 has to read as 100, and -2147483648.0 has to pass both the
    // whole-number and the range check at the very edge of int32.
    std::string_view exitCode;
    std::int32_t value;
  } integers[] = {{"-2147483648", -2147483648},
                  {"2147483647", 2147483647},
                  {"-0", 0},
                  {"1.0", 1},
                  {"1e2", 100},
                  {"-2147483648.0", -2147483648}};
  for (const auto& [exitCode, expected] : integers) {
    const std::string json = R"({"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":)" +
                             std::string(exitCode) + R"(,"timedOut":false})";
    const auto read = decode<RunFinished>(asBytes(json));
    ASSERT_TRUE(read) << json;
    EXPECT_EQ(read->exitCode, expected);
  }

  // Escapes in strings, a surrogate pair among them.
  EXPECT_EQ(decode<ClientInfo>(asBytes(R"({"via":"caf\u00e9 \ud83d\udd11 \/"})")),
            ClientInfo{.via = "caf\xC3\xA9 \xF0\x9F\x94\x91 /"});
  // White space around and between tokens is JSON too.
  EXPECT_EQ(decode<ClientInfo>(asBytes(" \r\n\t{ \"via\" : \"sample\" }\n")), kClient);
}

TEST(AgentCodingRead, DatesCountFromTheReferenceDate) {
  // The two clocks are 978307200 seconds apart, the time from 1970 to 2001. JSON 0 is thus Unix
  // time 978307200, JSON 60 is 978307260, and JSON -978307200 is Unix time 0.
  const struct {
    std::string_view json;
    Date date;
  } cases[] = {
      {"0", Date::fromUnixSeconds(978307200)},
      {"60", Date::fromUnixSeconds(978307260)},
      {"-978307200", Date::fromUnixSeconds(0)},
      {"760000000.5", Date{760000000.5}},
      {"7.6e8", Date{760000000}},
  };
  for (const auto& [json, date] : cases) {
    const auto listing =
        decode<KeyListing>(asBytes(R"({"reference":"r","project":"p","name":"n","updated":)" +
                                   std::string(json) + R"(,"matchesCwd":false,"exposed":false})"));
    ASSERT_TRUE(listing && listing->updated) << json;
    EXPECT_EQ(*listing->updated, date) << json;
  }
}

TEST(AgentCodingRead, EnumerationNeedsExactlyOneCaseMember) {
  // The texts have, in turn, no member, only an unknown one, one that differs from a case by its
  // capital letter, and two cases. In the last one the payload of "run" also lacks its members,
  // yet the reason must be the number of cases.
  const char* texts[] = {
      "{}",
      R"({"extra":{"_0":{}}})",
      R"({"List":{"_0":{"client":{"via":"sample"}}}})",
      R"({"list":{"_0":{"client":{"via":"sample"}}},"run":{"_0":{}}})",
  };
  for (const char* text : texts) {
    EXPECT_EQ(failureReading<AgentRequest>(text), "Invalid number of keys found, expected one.")
        << text;
  }
  EXPECT_EQ(failureReading<AgentResponse>(R"({"done":{"_0":"a"},"denied":{"_0":"b"}})"),
            "Invalid number of keys found, expected one.");
  // "list" is a case of requests, not of answers, so as an answer this object has no case at all.
  EXPECT_EQ(failureReading<AgentResponse>(R"({"list":{"_0":[]}})"),
            "Invalid number of keys found, expected one.");
}

struct Failure {
  std::string json;
  // The whole reason, compared exactly. It starts with the path to the value, made of member names
  // and list positions joined by dots, then a colon and the fault; a fault of the top level or of
  // the JSON text has no path.
  std::string reason;
};

template <class T>
void expectFailures(const std::vector<Failure>& failures) {
  for (const auto& [json, reason] : failures) {
    EXPECT_EQ(failureReading<T>(json), reason) << json;
  }
}

TEST(AgentCodingRead, BytesThatAreNotOneStrictJsonTextFail) {
  // The texts in the middle are a good list request with a single fault each, such as a second
  // value after it, a trailing comma, a comment or a lone surrogate. Each gives the same reason
  // without a path, since a broken text as a whole has no value to point into.
  expectFailures<AgentRequest>({
      {"{", "not one JSON text"},
      {R"({"list":{"_0":{"client":{"via":"sample"}}}})"
       "x",
       "not one JSON text"},
      {R"({"list":{"_0":{"client":{"via":"sample"}}}} {})", "not one JSON text"},
      {R"({"list":{"_0":{"client":{"via":"sample",}}}})", "not one JSON text"},
      {R"({"list":{"_0":{"client":{"via":"sample"}}}/**/})", "not one JSON text"},
      {R"({"list":{"_0":{"client":{"via":'sample'}}}})", "not one JSON text"},
      {"{\"list\":{\"_0\":{\"client\":{\"via\":\"a\xFF\"}}}}", "not one JSON text"},
      {R"({"list":{"_0":{"client":{"via":"\ud800"}}}})", "not one JSON text"},
      {std::string(R"({"list":{"_0":{"client":{"via":"a)") + '\0' + R"("}}}})",
       "not one JSON text"},
      {std::string("{}\0", 3), "not one JSON text"},
  });
  // NaN is no JSON number. 1e400 fits the grammar but exceeds the greatest double, about 1.8e308;
  // it must be refused and not turn into an infinite date, which could not be written again.
  expectFailures<KeyListing>({
      {R"({"reference":"r","project":"p","name":"n","updated":NaN,"matchesCwd":false,"exposed":false})",
       "not one JSON text"},
      {R"({"reference":"r","project":"p","name":"n","updated":1e400,"matchesCwd":false,"exposed":false})",
       "not one JSON text"},
  });
}

TEST(AgentCodingRead, NumbersAndLiteralsOutsideJsonGrammarFail) {
  // Ends right after the colon, so the spelling under test is pasted in as a bare token and the
  // rest of the object is valid. A refusal can then only come from that token.
  const std::string prefix = R"({"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":)";
  for (const char* exitCode : {"01", "+1", ".5", "1.", "0x10", "1e", "-", "Infinity", "- 1"}) {
    EXPECT_EQ(failureReading<RunFinished>(prefix + exitCode + R"(,"timedOut":false})"),
              "not one JSON text")
        << exitCode;
  }
  for (const char* timedOut : {"tru", "True", "FALSE", "nul"}) {
    EXPECT_EQ(failureReading<RunFinished>(prefix + "0,\"timedOut\":" + timedOut + "}"),
              "not one JSON text")
        << timedOut;
  }
}

TEST(AgentCodingRead, TopLevelOfTheWrongKindFails) {
  // Every kind of JSON value other than an object, each a valid text. The reason therefore speaks
  // of the type and not of the JSON, and has no path because the fault is at the top.
  for (const char* json : {"[]", "null", "\"list\"", "1", "true"}) {
    EXPECT_EQ(failureReading<AgentRequest>(json), "expected an object") << json;
    EXPECT_EQ(failureReading<CallerApp>(json), "expected an object") << json;
  }
  EXPECT_EQ(failureReading<ScanRequest::Kind>("{}"), "expected a string");
}

TEST(AgentCodingRead, MissingOrNullRequiredMemberFails) {
  // The path goes as far as the missing member itself, even when its parent is there: a payload
  // placed directly in the case's object is reported as list._0. An optional record has to be
  // complete once it is present, so a caller without a path fails, although the caller could have
  // been left out.
  expectFailures<AgentRequest>({
      {R"({"list":{"client":{"via":"sample"}}})", "list._0: missing or null"},
      {R"({"list":{"_0":null}})", "list._0: missing or null"},
      {R"({"list":{"_0":{}}})", "list._0.client: missing or null"},
      {R"({"list":{"_0":{"client":null}}})", "list._0.client: missing or null"},
      {R"({"list":{"_0":{"client":{}}}})", "list._0.client.via: missing or null"},
      {R"({"delete":{"_0":{"client":{"via":"sample"}}}})", "delete._0.reference: missing or null"},
      {R"({"scan":{"_0":{"kind":"prompt","client":{"via":"sample"}}}})",
       "scan._0.texts: missing or null"},
      {R"({"scan":{"_0":{"kind":"prompt","texts":["YWJj"],"client":{"via":"s","caller":{"teamID":"T",)"
       R"("identifier":"i","name":"n"}}}}})",
       "scan._0.client.caller.path: missing or null"},
  });
  // A missing boolean is refused and not taken as false.
  expectFailures<KeyListing>({
      {R"({"reference":"r","project":"p","name":"n","matchesCwd":false})",
       "exposed: missing or null"},
  });
  // An empty list has to be written out as []; leaving notes out is a failure, not a short form
  // for no notes.
  expectFailures<RunGrant>({
      {R"({"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","env":{},"secrets":{}})",
       "notes: missing or null"},
  });
}

TEST(AgentCodingRead, ValueOfTheWrongJsonTypeFails) {
  // An optional member of the wrong type is a failure, not an absent value, as "cwd":5 shows. A
  // null inside a list is no missing member either: in ["a",null] the element at position 1 is
  // reported as not being a string. Numbers and booleans do not stand in for each other in either
  // direction.
  expectFailures<AgentRequest>({
      {R"({"list":{"_0":{"client":{"via":1}}}})", "list._0.client.via: expected a string"},
      {R"({"list":{"_0":{"cwd":5,"client":{"via":"sample"}}}})", "list._0.cwd: expected a string"},
      {R"({"list":{"_0":{"client":"sample"}}})", "list._0.client: expected an object"},
      {R"({"list":[]})", "list: expected an object"},
      {R"({"list":{"_0":[]}})", "list._0: expected an object"},
      {R"({"leakScan":{"_0":{"paths":{},"client":{"via":"sample"}}}})",
       "leakScan._0.paths: expected an array"},
      {R"({"leakScan":{"_0":{"paths":["a",null],"client":{"via":"sample"}}}})",
       "leakScan._0.paths.1: expected a string"},
      {R"({"run":{"_0":{"command":"c","cwd":"\/","env":[],"client":{"via":"sample"}}}})",
       "run._0.env: expected an object"},
      {R"({"run":{"_0":{"command":"c","cwd":"\/","env":{"K":true},"client":{"via":"sample"}}}})",
       "run._0.env.K: expected a string"},
      {R"({"add":{"_0":{"project":"p","name":"n","value":[],"client":{"via":"sample"}}}})",
       "add._0.value: expected a Base64 string"},
      {R"({"scan":{"_0":{"kind":0,"texts":[],"client":{"via":"sample"}}}})",
       "scan._0.kind: expected a string"},
      {R"({"runFinished":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":0,)"
       R"("timedOut":0}}})",
       "runFinished._0.timedOut: expected true or false"},
      {R"({"runFinished":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":"0",)"
       R"("timedOut":false}}})",
       "runFinished._0.exitCode: expected an integer"},
      {R"({"runFinished":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":false,)"
       R"("timedOut":false}}})",
       "runFinished._0.exitCode: expected an integer"},
  });
  // List positions count from 0 and follow the member that holds the list, so keys._0.0.updated is
  // the date of the first listing.
  expectFailures<AgentResponse>({
      {R"({"keys":{"_0":{}}})", "keys._0: expected an array"},
      {R"({"done":{"_0":["sample text"]}})", "done._0: expected a string"},
      {R"({"keys":{"_0":[{"reference":"r","project":"p","name":"n","updated":"0",)"
       R"("matchesCwd":false,"exposed":false}]}})",
       "keys._0.0.updated: expected a number"},
      {R"({"grant":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","env":{},"secrets":{},)"
       R"("notes":"n"}}})",
       "grant._0.notes: expected an array"},
      {R"({"scanned":{"_0":{"masked":"YWJj","blockedBy":[]}}})",
       "scanned._0.masked: expected an array"},
  });
}

TEST(AgentCodingRead, FailedValueChecksFail) {
  const std::string runFinished = R"({"runFinished":{"_0":{"runID":)";
  // These values have the right JSON type and fail one step later. 2147483648 and -2147483649 lie
  // one beyond each end of int32; 1e10 is whole but too large, while 0.5 is in range but not
  // whole, hence the two different reasons. Base64 fails on a foreign character, on three
  // characters without padding, and on a space.
  expectFailures<AgentRequest>({
      {runFinished + R"("3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1","exitCode":0,"timedOut":false}}})",
       "runFinished._0.runID: not a UUID"},
      {runFinished + R"("3F2A9C1E7B4D4E8A9C215D6E7F809A1B","exitCode":0,"timedOut":false}}})",
       "runFinished._0.runID: not a UUID"},
      {runFinished +
           R"("3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":2147483648,"timedOut":false}}})",
       "runFinished._0.exitCode: out of the range of int32"},
      {runFinished +
           R"("3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":-2147483649,"timedOut":false}}})",
       "runFinished._0.exitCode: out of the range of int32"},
      {runFinished +
           R"("3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":1e10,"timedOut":false}}})",
       "runFinished._0.exitCode: out of the range of int32"},
      {runFinished + R"("3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","exitCode":0.5,"timedOut":false}}})",
       "runFinished._0.exitCode: not an integer"},
      {R"({"scan":{"_0":{"kind":"ToolOutput","texts":[],"client":{"via":"sample"}}}})",
       "scan._0.kind: not a kind of scan"},
      {R"({"scan":{"_0":{"kind":"toolOutput","texts":["YWJj","YW*j"],"client":{"via":"sample"}}}})",
       "scan._0.texts.1: not Base64"},
      {R"({"add":{"_0":{"project":"p","name":"n","value":"YW*j","client":{"via":"sample"}}}})",
       "add._0.value: not Base64"},
      {R"({"add":{"_0":{"project":"p","name":"n","value":"YWJ","client":{"via":"sample"}}}})",
       "add._0.value: not Base64"},
      {R"({"add":{"_0":{"project":"p","name":"n","value":"YW Jj","client":{"via":"sample"}}}})",
       "add._0.value: not Base64"},
  });
  // "-_-_" uses the two characters of the URL-safe alphabet. The protocol takes the standard
  // alphabet only, in which these places hold "+" and "/".
  expectFailures<AgentResponse>({
      {R"({"grant":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","env":{"K":"-_-_"},)"
       R"("secrets":{},"notes":[]}}})",
       "grant._0.env.K: not Base64"},
  });
}

TEST(AgentCodingRead, MemberNamedTwiceCountsItsLastOccurrence) {
  EXPECT_EQ(decode<ClientInfo>(asBytes(R"({"via":"first","via":"second"})")),
            ClientInfo{.via = "second"});
}

TEST(AgentCodingRead, MapKeysThatAreCanonicallyEqualAreBothKept) {
  // Two spellings of "café" as member names of one map: neither entry is lost,
  // and both are written back.
  const std::string json =
      "{\"command\":\"c\",\"cwd\":\"\\/\",\"env\":{\"cafe\xCC\x81\":\"1\","
      "\"caf\xC3\xA9\":\"2\"},\"client\":{\"via\":\"sample\"}}";
  const auto run = decode<RunRequest>(asBytes(json));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->env.size(), 2u);
  EXPECT_EQ(asText(encode(*run)), json);
}

// ---------------------------------------------------------------------------
// The parser under the reader

// Whether the protocol's parser and nlohmann's read `text` alike: both refuse
// it, or both read the same value with the same number types.
void expectParsedAsNlohmannDoes(std::string_view text) {
  const auto ours = AgentCoding::internal::JsonParser::parse(text);
  const bool theirs = nlohmann::json::accept(text);
  // Has to come before the values are compared: nlohmann's parse throws on a text that accept
  // refuses, and `ours` may be dereferenced only when a value was read. Texts passed in must not
  // hold a zero byte, on which the two parsers differ.
  ASSERT_EQ(ours.has_value(), theirs) << testing::PrintToString(std::string(text));
  if (ours) {
    // The comparison is between written texts because nlohmann's own equality takes 1 and 1.0 as
    // equal. dump keeps them apart, so an integer read as a floating-point number is noticed.
    EXPECT_EQ(ours->dump(), nlohmann::json::parse(text).dump())
        << testing::PrintToString(std::string(text));
  }
}

// Texts that probe the JSON grammar: numbers, strings and escapes, literals,
// structure and white space, each read by every JSON reader's tests.
constexpr std::string_view kGrammarTexts[] = {
    // Numbers, with the types nlohmann gives them.
    "0",
    "-0",
    "-0.0",
    "1.5e+10",
    "1E5",
    "2e-3",
    "1e-400",
    "-1e-400",
    "5e-324",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "1.7976931348623157e308",
    "1e400",
    "-1e400",
    "01",
    "-01",
    "1.",
    ".1",
    "+1",
    "1e",
    "1e+",
    "-",
    "0x1F",
    "NaN",
    "-Infinity",
    "1.5.5",
    "760000000.25",
    "-3.5",
    "0.1",
    "99999999999999.9",
    "999999999999999.9",
    "0.000000000000001",
    "1.00000000000000000001",
    "999999999999999999",
    "-999999999999999999",
    "9999999999999999999",
    "-9999999999999999999",
    "99999999999999999999",
    "1.5E3",
    // Strings and escapes.
    R"("")",
    R"("\u00e9\u00E9")",
    R"("\ud83d\udd11")",
    R"("\/\b\f\n\r\t\"\\")",
    R"("\u0000")",
    R"("\uFFFF")",
    R"("\ud800")",
    R"("\udc00")",
    R"("\ud800\u0041")",
    R"("\ud800\n")",
    R"("\x")",
    R"("\u12")",
    R"("\u12G4")",
    R"("\U00e9")",
    "\"a",
    "\"\t\"",
    "\"\x7f\"",
    "\"\xC3\xA9\"",
    "\"\xC0\xAF\"",
    "\"\xED\xA0\x80\"",
    "\"\xF4\x90\x80\x80\"",
    "\"\xF0\x9F\x94\"",
    "\"\xEF\xBF\xBF\"",
    "\"\x80\"",
    // Literals, containers and white space.
    "true",
    "false",
    "null",
    "tru",
    "nulll",
    "True",
    "[]",
    "{}",
    " [ 1 , 2 ] ",
    "[1,]",
    "[,1]",
    "{\"a\":1,}",
    "{,}",
    "{\"a\"}",
    "{\"a\":}",
    "{1:2}",
    "{'a':1}",
    "[",
    "]",
    "{",
    "",
    " ",
    "{\"a\":1,\"a\":2}",
    "{\"b\":[{\"c\":null}],\"a\":{}}",
    "{} {}",
    "{}x",
    "/* */ {}",
    "\v{}",
    "\f[]",
    "\xC2\xA0{}",
    "\n\r\t{}\n\r\t",
    // A byte order mark, whole or cut short, and only at the start.
    "\xEF\xBB\xBF{}",
    "\xEF\xBB{}",
    " \xEF\xBB\xBF{}",
};

TEST(JsonParser, AcceptsAndReadsWhatNlohmannDoes) {
  for (const std::string_view text : kGrammarTexts) expectParsedAsNlohmannDoes(text);
}

TEST(JsonParser, AgreesWithNlohmannOnEveryChangeAndCutOfProtocolTexts) {
  // Between them the examples hold nested objects, a list, Base64, a raw two-byte character,
  // booleans, a negative fraction and a negative integer, so the changes below strike each kind of
  // token.
  const Bytes examples[] = {
      encode(AgentRequest{ScanRequest{ScanRequest::Kind::prompt,
                                      "t\xC3\xA9",
                                      {toBytes("abc")},
                                      "/w",
                                      ClientInfo{"v", "a", CallerApp{"T", "i", "n", "/p"}}}}),
      encode(AgentResponse::keys(
          {KeyListing{"orvo://p/n", "p", "n", "/w", Date{-12.5}, true, false}})),
      encode(AgentRequest{RunFinished{kRunID, -7, true}}),
  };
  // Characters that carry meaning in JSON, plus bytes that break UTF-8. The zero byte is left out
  // on purpose, since nlohmann takes it for the end of the text and the two would disagree.
  const char replacements[] = {'\t', ' ', '"', '\\',   '/',    ',',    ':',   '{', '}',
                               '[',  ']', '0', '-',    '+',    '.',    'e',   'E', 'u',
                               'n',  't', 'f', '\x7f', '\x80', '\xC3', '\xFF'};
  for (const Bytes& example : examples) {
    const std::string text = asText(example);
    ASSERT_FALSE(text.empty());
    for (std::size_t at = 0; at < text.size(); ++at) {
      // The cuts run from the empty text to one byte short of the whole, so the text ends once
      // inside or after every token.
      expectParsedAsNlohmannDoes(std::string_view(text).substr(0, at));
      // A fresh copy for each position keeps the texts one byte away from the original. Within the
      // inner loop nothing has to be restored, since each replacement overwrites the one before
      // it.
      std::string changed = text;
      for (const char replacement : replacements) {
        changed[at] = replacement;
        expectParsedAsNlohmannDoes(changed);
      }
    }
  }
}

// Numbers of every length up to 20 digits, with the point anywhere or
// nowhere and either sign, read as from_chars reads them.
TEST(JsonParser, ReadsNumbersAsFromCharsDoes) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20000; ++round) {
    // Gives 1 to 20 digits. Twenty matter because the greatest 64-bit unsigned value,
    // 18446744073709551615, has that many: some of these numbers still fit and others have to
    // become floating point.
    const std::size_t digits = 1 + random() % 20;
    std::string text = random() % 2 == 0 ? "-" : "";
    const std::size_t start = text.size();
    for (std::size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + random() % 10);
    // JSON allows no zero in front of further digits, so the first digit becomes 1; a lone 0 may
    // stay.
    if (text[start] == '0' && digits > 1) text[start] = '1';
    // The values 0 and `digits` both stand for no point, because ".5" and "5." are not JSON.
    // Otherwise the place counts from the first digit: in "-1234" `start` is 1, and a point of 2
    // gives "-12.34".
    const std::size_t point = random() % (digits + 1);
    if (point > 0 && point < digits) text.insert(start + point, ".");
    const auto parsed = AgentCoding::internal::JsonParser::parse(text);
    ASSERT_TRUE(parsed) << text;
    if (parsed->is_number_float()) {
      // The type that the parser chose decides which from_chars supplies the expected value;
      // whether that choice was right is settled by the comparison with nlohmann at the end of the
      // round.
      double expected = 0;
      std::from_chars(text.data(), text.data() + text.size(), expected);
      // Comparing the bits makes a difference in the last place count, and also the sign of a
      // zero, which == would pass over.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(parsed->get<double>()),
                std::bit_cast<std::uint64_t>(expected))
          << text;
    } else if (parsed->is_number_unsigned()) {
      // This branch has to be asked before the signed one, because nlohmann's is_number_integer is
      // true for unsigned values as well.
      std::uint64_t expected = 0;
      ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc())
          << text;
      EXPECT_EQ(parsed->get<std::uint64_t>(), expected) << text;
    } else {
      // What remains are negative whole numbers that fit 64 bits. Checking the error code shows
      // that the number really is in range, so a number that should have become floating point is
      // noticed here.
      std::int64_t expected = 0;
      ASSERT_TRUE(parsed->is_number_integer()) << text;
      ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc())
          << text;
      EXPECT_EQ(parsed->get<std::int64_t>(), expected) << text;
    }
    EXPECT_EQ(parsed->dump(), nlohmann::json::parse(text).dump()) << text;
  }
}

TEST(JsonParser, RefusesAZeroByteThatNlohmannTakesForTheEnd) {
  using AgentCoding::internal::JsonParser;
  // The length is given explicitly, since a string_view made from the literal alone would end at
  // the first zero. The three texts have the zero between two values, at the very end, and inside
  // a string.
  EXPECT_FALSE(JsonParser::parse(std::string_view("{}\0{}", 5)));
  EXPECT_FALSE(JsonParser::parse(std::string_view("{}\0", 3)));
  EXPECT_FALSE(JsonParser::parse(std::string_view("\"a\0\"", 4)));
  // Pins down the difference that keeps the zero byte out of the comparisons with nlohmann: it
  // stops at the zero and accepts the {} before it.
  EXPECT_TRUE(nlohmann::json::accept(std::string_view("{}\0{}", 5)));
}

TEST(JsonParser, RefusesNestingBeyondItsLimit) {
  using AgentCoding::internal::JsonParser;
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit itself is still allowed and one level more is not, which fixes the comparison on the
  // right side of the boundary.
  EXPECT_TRUE(JsonParser::parse(nested(JsonParser::kMaxDepth)));
  EXPECT_FALSE(JsonParser::parse(nested(JsonParser::kMaxDepth + 1)));
  // A million levels must be refused by counting. A parser that first went down to the bottom
  // would run out of stack instead of failing this check.
  EXPECT_FALSE(JsonParser::parse(nested(1'000'000)));
  std::string objects;
  // The loop runs to kMaxDepth inclusive, so it opens one object more than the limit, and the same
  // number of braces closes them around the 0. Objects and arrays therefore share one limit.
  for (std::size_t i = 0; i <= JsonParser::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "0" + std::string(JsonParser::kMaxDepth + 1, '}');
  EXPECT_FALSE(JsonParser::parse(objects));
}

// ---------------------------------------------------------------------------
// Round trips over generated values

class ValueGenerator {
 public:
  // All values are drawn from the one engine, so each depends on the calls made before it. Adding
  // or moving a call in a test changes what every later call in that test gives.
  explicit ValueGenerator(std::uint32_t seed) : random_(seed) {}

  // Texts of code points from every UTF-8 length, with the characters that
  // JSON escapes (controls, quote, backslash, slash) and combining marks.
  std::string text() {
    static constexpr char32_t kSpecial[] = {U'"',      U'\\',     U'/',         U'\0',
                                            U'\n',     U'\x1f',   U'\x7f',      U'\u0301',
                                            U'\u2028', U'\uFFFF', U'\U0010FFFF'};
    std::string result;
    // Between 0 and 11 code points, so empty texts occur as well.
    const int length = below(12);
    for (int i = 0; i < length; ++i) {
      char32_t point = 0;
      // Picks one of six sources with equal chance, so rare but important characters come up as
      // often as a whole range. The ranges follow the UTF-8 lengths: below 0x80 one byte, 0x80 to
      // 0x7FF two, 0x800 to 0xFFFF three, and four above that.
      switch (below(6)) {
        case 0:
          point = kSpecial[below(std::size(kSpecial))];
          break;
        case 1:
          point = static_cast<char32_t>(below(0x80));
          break;
        case 2:
          point = static_cast<char32_t>(0x80 + below(0x800 - 0x80));
          break;
        case 3:
          // Stops at 0xD7FF, and the next case starts at 0xE000. The surrogates in between have no
          // UTF-8 form, and a text holding one would make encode give empty bytes and the round
          // trip fail.
          point = static_cast<char32_t>(0x800 + below(0xD800 - 0x800));
          break;
        case 4:
          point = static_cast<char32_t>(0xE000 + below(0x10000 - 0xE000));
          break;
        default:
          point = static_cast<char32_t>(0x10000 + below(0x110000 - 0x10000));
          break;
      }
      // The name before "::" is looked up among namespaces and types only, so this finds the
      // namespace `text` although the class has a method of that name.
      text::appendUtf8(point, result);
    }
    return result;
  }

  Bytes bytes() {
    // One time in four the result is empty by choice; otherwise it has 0 to 39 bytes. The lengths
    // leave each remainder on division by three, so Base64 with no, one and two "=" all occur.
    Bytes result(static_cast<std::size_t>(below(4) == 0 ? 0 : below(40)));
    for (auto& byte : result) byte = static_cast<std::uint8_t>(below(256));
    return result;
  }

  Date date() {
    // Values at the edges of number writing: both zeros, the Unix epoch, a fraction, the smallest
    // and greatest doubles, and whole numbers of 2^64 and -2^63, which lie beyond or at the end of
    // 64-bit integers. Only finite dates may stand here, because others have no JSON form.
    static constexpr double kSpecial[] = {0,
                                          -0.0,
                                          60,
                                          -978307200,
                                          760000000.5,
                                          5e-324,
                                          1e22,
                                          18446744073709551616.0,
                                          -9223372036854775808.0,
                                          std::numeric_limits<double>::max()};
    if (below(3) == 0) return Date{kSpecial[below(std::size(kSpecial))]};
    // About 126 years to either side of the reference date, almost always with a fraction, which
    // tests that the shortest text still reads back as the same double.
    std::uniform_real_distribution<double> seconds(-4e9, 4e9);
    return Date{seconds(random_)};
  }

  Uuid uuid() {
    // Every octet is random, including those that carry a UUID's version and variant, so reading
    // must not insist on a particular kind of UUID.
    Uuid::Octets octets;
    for (auto& octet : octets) octet = static_cast<std::uint8_t>(below(256));
    return Uuid(octets);
  }

  std::int32_t int32() {
    std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    return any(random_);
  }

  bool boolean() { return below(2) == 1; }

  // Takes the method that makes the value as a pointer to member, so one helper serves every field
  // type. The value is made only when it is needed; about half of the results are absent.
  template <class T>
  std::optional<T> maybe(T (ValueGenerator::*make)()) {
    if (boolean()) return std::nullopt;
    return (this->*make)();
  }

  template <class T>
  std::vector<T> list(T (ValueGenerator::*make)()) {
    // Between 0 and 4 elements, default-constructed first and then overwritten, so T needs a
    // default constructor.
    std::vector<T> result(static_cast<std::size_t>(below(5)));
    for (auto& element : result) element = (this->*make)();
    return result;
  }

  template <class T>
  std::map<std::string, T> map(T (ValueGenerator::*make)()) {
    std::map<std::string, T> result;
    const int size = below(5);
    // emplace keeps the entry that is already there when a key comes twice, so the map can end up
    // smaller than `size`. Two empty texts, for example, leave a single entry.
    for (int i = 0; i < size; ++i) result.emplace(text(), (this->*make)());
    return result;
  }

  // The braces fill the fields in their declared order and are evaluated from left to right, so
  // the same seed gives the same value.
  CallerApp callerApp() { return {text(), text(), text(), text()}; }
  ClientInfo client() {
    return {text(), maybe(&ValueGenerator::text), maybe(&ValueGenerator::callerApp)};
  }
  // Assumes three kinds numbered 0, 1 and 2. A new kind is not generated until this bound grows
  // with it.
  ScanRequest::Kind kind() { return static_cast<ScanRequest::Kind>(below(3)); }
  KeyListing listing() {
    return {text(),    text(),   text(), maybe(&ValueGenerator::text), maybe(&ValueGenerator::date),
            boolean(), boolean()};
  }

  // The tests loop over the indexes 0 to 9, and whatever is above 8 gives a leak scan. A new
  // request case therefore needs a number here and a greater bound in each of those loops. Index 7
  // has to stay the scan, since one test takes a ScanRequest out of it.
  AgentRequest request(std::size_t caseIndex) {
    switch (caseIndex) {
      case 0:
        return {ListRequest{maybe(&ValueGenerator::text), client()}};
      case 1:
        return {RunRequest{text(), text(), map(&ValueGenerator::text), client()}};
      case 2:
        return {AddRequest{text(), text(), bytes(), maybe(&ValueGenerator::text), client()}};
      case 3:
        return {ReplaceRequest{text(), bytes(), client()}};
      case 4:
        return {DeleteRequest{text(), client()}};
      case 5:
        return {RunFinished{uuid(), int32(), boolean()}};
      case 6:
        return {ExposureReport{bytes(), maybe(&ValueGenerator::text), maybe(&ValueGenerator::text),
                               client()}};
      case 7:
        return {ScanRequest{kind(), maybe(&ValueGenerator::text), list(&ValueGenerator::bytes),
                            maybe(&ValueGenerator::text), client()}};
      case 8:
        return {
            ImportEnvRequest{list(&ValueGenerator::text), maybe(&ValueGenerator::text), client()}};
      default:
        return {LeakScanCommand{list(&ValueGenerator::text), client()}};
    }
  }

  // The same scheme with the indexes 0 to 6, the last reached through the default. Index 1 has to
  // stay the grant, since the test of single records takes a RunGrant from it.
  AgentResponse response(std::size_t caseIndex) {
    switch (caseIndex) {
      case 0:
        return AgentResponse::keys(list(&ValueGenerator::listing));
      case 1:
        return AgentResponse::grant({uuid(), map(&ValueGenerator::bytes),
                                     map(&ValueGenerator::bytes), list(&ValueGenerator::text)});
      case 2:
        return AgentResponse::scanned(
            {maybe(&ValueGenerator::bytesList), list(&ValueGenerator::text)});
      case 3:
        return AgentResponse::done(text());
      case 4:
        return AgentResponse::refused(text());
      case 5:
        return AgentResponse::denied(text());
      default:
        return AgentResponse::failure(text());
    }
  }

 private:
  // `maybe` accepts only a method without arguments, and `list` takes one, so this wraps the call
  // to make an optional list of byte strings possible.
  std::vector<Bytes> bytesList() { return list(&ValueGenerator::bytes); }

  // Gives 0 to bound - 1. The bound must be at least 1, because bound - 1 would wrap round for 0,
  // and has to fit an int; the greatest one in use is 0x100000, for the four-byte characters.
  int below(std::size_t bound) {
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_));
  }

  std::mt19937 random_;
};

template <class T>
void expectRoundTrip(const T& value) {
  const Bytes json = encode(value);
  // The generator makes only values that have a JSON form, so empty bytes here mean that encode
  // refused something it should write.
  ASSERT_FALSE(json.empty());
  const auto read = decode<T>(json);
  ASSERT_TRUE(read.has_value()) << asText(json) << ": " << failureReading<T>(asText(json));
  EXPECT_EQ(*read, value) << asText(json);
  // Reading loses nothing that writing put there: the text is stable.
  EXPECT_EQ(asText(encode(*read)), asText(json));
}

// Runs 60 rounds over ten cases, 600 requests in all. The case is counted and not drawn, so each
// one is sure to come up.
TEST(AgentCodingRoundTrip, EveryGeneratedRequestReadsBackEqual) {
  ValueGenerator generate(20250131);
  for (int round = 0; round < 60; ++round) {
    for (std::size_t caseIndex = 0; caseIndex < 10; ++caseIndex) {
      expectRoundTrip(generate.request(caseIndex));
    }
  }
}

TEST(AgentCodingRoundTrip, EveryGeneratedAnswerReadsBackEqual) {
  ValueGenerator generate(760000000);
  for (int round = 0; round < 60; ++round) {
    for (std::size_t caseIndex = 0; caseIndex < 7; ++caseIndex) {
      expectRoundTrip(generate.response(caseIndex));
    }
  }
}

TEST(AgentCodingRoundTrip, GeneratedRecordsReadBackEqualOnTheirOwn) {
  ValueGenerator generate(7);
  for (int round = 0; round < 100; ++round) {
    expectRoundTrip(generate.callerApp());
    expectRoundTrip(generate.client());
    expectRoundTrip(generate.listing());
    expectRoundTrip(generate.kind());
    // std::get throws when the payload is of another type, so a renumbering of the generator's
    // cases shows up here instead of testing the wrong record.
    expectRoundTrip(std::get<ScanRequest>(generate.request(7).payload));
    expectRoundTrip(std::get<RunGrant>(generate.response(1).payload));
  }
}

// Lists whose first listing is shorter, longer or as long as the rest, so
// that the room taken for them after the first is too little, too much or
// right. However long the list, and whatever follows it, its room stays in
// proportion to the text.
TEST(AgentCodingRoundTrip, ListsOfListingsReadBackInOrderInRoomInProportionToTheirText) {
  // The length goes into the reference and the name, so a listing's text grows by two characters
  // for each step, while the size of the struct itself stays the same.
  const auto listing = [](std::size_t length) {
    return KeyListing{.reference = "orvo://p/" + std::string(length, 'k'),
                      .project = "p",
                      .name = std::string(length, 'k')};
  };
  // `count` includes the first listing, and `padding` is the number of spaces in a member placed
  // after the list. {1, 200, 300, 0} has a short listing followed by 299 long ones, {200, 1, 300,
  // 0} the reverse, and the last row a single listing followed by 100000 characters that hold no
  // listing at all.
  const struct {
    std::size_t first;
    std::size_t rest;
    std::size_t count;
    std::size_t padding;
  } cases[] = {{1, 1, 1, 0},     {1, 1, 2, 0},     {1, 1, 500, 0},   {1, 200, 300, 0},
               {200, 1, 300, 0}, {30, 30, 100, 0}, {1, 1, 1, 100000}};
  for (const auto& [first, rest, count, padding] : cases) {
    std::vector<KeyListing> listings{listing(first)};
    while (listings.size() < count) listings.push_back(listing(rest));
    const AgentResponse answer = AgentResponse::keys(listings);
    // The text ends in "}}", the case's object and then the outer one. Inserting two characters
    // before the end puts the extra member right after the list's "]", inside the case's object,
    // where it is ignored as an unknown name.
    std::string text = asText(encode(answer));
    // Other members of the case's object, which come after the list.
    text.insert(text.size() - 2, R"(,"pad":")" + std::string(padding, ' ') + '"');
    const auto read = decode<AgentResponse>(asBytes(text));
    ASSERT_TRUE(read) << text.substr(0, 200);
    EXPECT_EQ(*read, answer);
    const auto& readListings = std::get<std::vector<KeyListing>>(read->payload);
    // Capacity is measured and not size, because room that was reserved and never filled is what
    // could get out of proportion. The bound allows eight bytes of listings for each byte of text.
    EXPECT_LE(readListings.capacity() * sizeof(KeyListing), 8 * text.size())
        << first << " " << rest << " " << count << " " << padding;
  }
}

TEST(AgentCodingRoundTrip, EveryOneByteChangeOfAnExampleFailsOrReadsCleanly) {
  // Reading must never crash or throw, whatever the bytes: put each byte that
  // means something to JSON, UTF-8 or Base64 at every position of one
  // request's text.
  const Bytes json =
      encode(AgentRequest{ScanRequest{ScanRequest::Kind::prompt,
                                      "tool",
                                      {toBytes("abc")},
                                      "/w",
                                      ClientInfo{"via", "agent", CallerApp{"T", "i", "n", "/p"}}}});
  ASSERT_FALSE(json.empty());
  // The zero byte is included here, unlike in the comparison with nlohmann, because only the
  // protocol's own decoder is asked.
  const std::uint8_t replacements[] = {0x00, 0x09, ' ', '"', '\\', '/',  ',',  ':',  '{',
                                       '}',  '[',  ']', '0', '-',  '.',  'e',  'a',  'n',
                                       't',  'f',  'u', '=', '*',  0x7F, 0x80, 0xC3, 0xFF};
  std::size_t read = 0;
  for (std::size_t at = 0; at < json.size(); ++at) {
    Bytes changed = json;
    for (const std::uint8_t byte : replacements) {
      changed[at] = byte;
      if (const auto request = decode<AgentRequest>(changed)) {
        ++read;
        // Whatever a changed text reads as must be a complete value that can be written again;
        // invalid UTF-8 that slipped in while reading would show up here as empty bytes.
        EXPECT_FALSE(encode(*request).empty());
      }
    }
  }
  // Keeps the loop from passing without testing anything, as it would if every change were
  // refused. Some must be read: an "a" in place of a letter of "tool", for example, is still a
  // valid request.
  EXPECT_GT(read, 0u);
}

// ---------------------------------------------------------------------------
// The decoder against the tree decoder it replaced

// Whether decoding `text` as T gives what the tree decoder gives: both
// refuse it, for the same reason, or both read values that are equal and
// write the same text.
template <class T>
void expectDecodedAsTheTreeDecodes(std::string_view text) {
  std::string reason;
  std::string treeReason;
  const auto value = AgentCoding::internal::decodeExplaining<T>(asBytes(text), reason);
  const auto tree = AgentCoding::testing::treeDecode<T>(asBytes(text), treeReason);
  // Whether a value was read is settled first, so that both optionals may be dereferenced below.
  // The message shows both reasons, since only one side has failed in that case.
  ASSERT_EQ(value.has_value(), tree.has_value())
      << testing::PrintToString(std::string(text)) << ": " << reason << " / " << treeReason;
  // Compared after success too, so the two must also agree on what they leave in the reason when a
  // value was read.
  EXPECT_EQ(reason, treeReason) << testing::PrintToString(std::string(text));
  if (value) {
    EXPECT_TRUE(*value == *tree) << testing::PrintToString(std::string(text));
    EXPECT_EQ(asText(encode(*value)), asText(encode(*tree)));
  }
}

// A text is right for few of these types and is refused by the others, and each refusal compares a
// reason as well. The list matches the overloads of encode one for one; a new overload needs its
// line here to be compared.
void expectDecodedAsTheTreeDecodesAsEveryType(std::string_view text) {
  expectDecodedAsTheTreeDecodes<CallerApp>(text);
  expectDecodedAsTheTreeDecodes<ClientInfo>(text);
  expectDecodedAsTheTreeDecodes<ListRequest>(text);
  expectDecodedAsTheTreeDecodes<RunRequest>(text);
  expectDecodedAsTheTreeDecodes<AddRequest>(text);
  expectDecodedAsTheTreeDecodes<ReplaceRequest>(text);
  expectDecodedAsTheTreeDecodes<DeleteRequest>(text);
  expectDecodedAsTheTreeDecodes<RunFinished>(text);
  expectDecodedAsTheTreeDecodes<ExposureReport>(text);
  expectDecodedAsTheTreeDecodes<ScanRequest>(text);
  expectDecodedAsTheTreeDecodes<ScanRequest::Kind>(text);
  expectDecodedAsTheTreeDecodes<ImportEnvRequest>(text);
  expectDecodedAsTheTreeDecodes<LeakScanCommand>(text);
  expectDecodedAsTheTreeDecodes<AgentRequest>(text);
  expectDecodedAsTheTreeDecodes<KeyListing>(text);
  expectDecodedAsTheTreeDecodes<RunGrant>(text);
  expectDecodedAsTheTreeDecodes<ScanResult>(text);
  expectDecodedAsTheTreeDecodes<AgentResponse>(text);
}

// Has every optional field set, with very short texts, since the tests below visit each position
// of the texts it appears in.
const ClientInfo kFullClient{
    .via = "v", .requestedBy = "agent", .caller = CallerApp{"T", "i", "n", "/p"}};

// One text of each protocol value that carries a field of every kind.
std::vector<std::string> protocolTexts() {
  // One request of each of ten cases; with seven answers and two values on their own this makes 19
  // texts. The loops over positions multiply with their length, so longer values here lengthen
  // those tests noticeably.
  const std::vector<AgentRequest> requests = {
      AgentRequest{ListRequest{"/w", kFullClient}},
      AgentRequest{RunRequest{"make", "/w", {{"A", "orvo://p/a"}, {"B", "orvo://p/b"}}, kClient}},
      AgentRequest{AddRequest{"p", "n", kKey, "/w", kFullClient}},
      AgentRequest{ReplaceRequest{"orvo://p/n", kKey, kClient}},
      AgentRequest{DeleteRequest{"orvo://p/n", kClient}},
      AgentRequest{RunFinished{kRunID, -7, true}},
      AgentRequest{ExposureReport{kKey, "note", "/w", kClient}},
      AgentRequest{ScanRequest{
          ScanRequest::Kind::prompt, "t\xC3\xA9", {toBytes("abc"), kKey}, "/w", kFullClient}},
      AgentRequest{ImportEnvRequest{{".env", "a/.env"}, "p", kClient}},
      AgentRequest{LeakScanCommand{{"."}, kClient}},
  };
  // The two listings complement each other: one has a path and a date, the other has neither. The
  // failure text puts quotes, a backslash and a line break into the set, so that changes also
  // strike escape sequences.
  const std::vector<AgentResponse> responses = {
      AgentResponse::keys(
          {KeyListing{"orvo://p/n", "p", "n", "/w", Date{-12.5}, true, false},
           KeyListing{"orvo://q/m", "q", "m", std::nullopt, std::nullopt, false, true}}),
      AgentResponse::grant(RunGrant{kRunID, {{"K", kKey}}, {{"S", toBytes("xy")}}, {"note"}}),
      AgentResponse::scanned(ScanResult{std::vector<Bytes>{kKey}, {"rule"}}),
      AgentResponse::done("done"),
      AgentResponse::refused("no"),
      AgentResponse::denied("Declined in the app."),
      AgentResponse::failure("\"quoted\" \\ \n"),
  };
  std::vector<std::string> texts;
  for (const AgentRequest& request : requests) texts.push_back(asText(encode(request)));
  for (const AgentResponse& response : responses) texts.push_back(asText(encode(response)));
  texts.push_back(asText(encode(kFullClient)));
  texts.push_back(asText(encode(ScanRequest::Kind::toolFailure)));
  return texts;
}

TEST(AgentCodingDecoder, AgreesWithTheTreeDecoderOnTextsOfTheTests) {
  // Texts as the tests above use them, and the cases the decoder handles on
  // its own: members read before a later one of the same name replaces
  // them, refusals that must be reported in field order rather than text
  // order, and faults of JSON after a refused value.
  const std::string runID = "\"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B\"";
  // In {"client":{"via":1},"cwd":5} the client's fault comes first in the text, but cwd is the
  // earlier field, so its fault has to be the one reported. With
  // {"client":{"via":"a","requestedBy":"b"},"client":{"via":"c"}} nothing of the first client may
  // remain: requestedBy must be absent. {"via":1,"via":"second"} has to be readable, since the
  // refused value is replaced.
  std::vector<std::string> texts = {
      "",
      "{",
      "{}",
      "[]",
      "null",
      "\"list\"",
      "\"prompt\"",
      "1",
      "true",
      std::string("{}\0", 3),
      "\xEF\xBB\xBF{\"via\":\"v\"}",
      " \r\n\t{ \"via\" : \"sample\" }\n",
      R"({"via":"caf\u00e9 \ud83d\udd11 \/"})",
      R"({"via":"\ud800"})",
      R"({"v\u0069a":"escaped name"})",
      R"({"via":"first","via":"second"})",
      R"({"via":1,"via":"second"})",
      R"({"via":"first","via":1})",
      R"({"via":"first","via":null})",
      R"({"via":"v","caller":{"teamID":"T","identifier":"i","name":"n","path":"/p"},"caller":null})",
      R"({"via":"v","caller":{"teamID":1},"caller":{"teamID":"T","identifier":"i","name":"n","path":"/p"}})",
      R"({"via":"v","requestedBy":"a","requestedBy":5})",
      R"({"client":{"via":"a","requestedBy":"b"},"client":{"via":"c"}})",
      R"({"client":{"via":1},"cwd":5})",
      R"({"cwd":5,"client":{"via":1}})",
      R"({"client":{"via":1},"cwd":5,"x":[})",
      R"({"command":"c","cwd":"\/","env":{"b":1,"a":2},"client":{"via":"s"}})",
      R"({"command":"c","cwd":"\/","env":{"K":1,"K":"v"},"client":{"via":"s"}})",
      R"({"command":"c","cwd":"\/","env":{"K":"v","K":1},"client":{"via":"s"}})",
      R"({"command":"c","cwd":"\/","env":{"cafe\u0301":"1","caf\u00e9":"2"},"client":{"via":"s"}})",
      R"({"paths":["a",null,3],"client":{"via":"s"}})",
      R"({"paths":["a",null,[}],"client":{"via":"s"}})",
      R"({"masked":null,"blockedBy":[]})",
      R"({"masked":[],"blockedBy":[]})",
      R"({"masked":["YWJj","YW*j"],"blockedBy":[1]})",
      R"({"list":{"_0":{"client":{"via":"sample"}}},"extra":1})",
      R"({"list":{"_1":2,"_0":{"client":{"via":"sample"}}}})",
      R"({"List":{"_0":{}},"list":{"_0":{"client":{"via":"sample"}}}})",
      R"({"list":{"_0":null},"list":{"_0":{"client":{"via":"sample"}}}})",
      R"({"list":{"_0":{"client":{"via":"sample"}}},"list":{"_0":null}})",
      R"({"list":{"_0":{"client":{"via":"sample"}}},"run":{"_0":{}}})",
      R"({"list":{"_0":{"client":{"via":1}}},"run":{"_0":{}}})",
      R"({"list":{"_0":{"client":{"via":1}}},"x":[})",
      R"({"done":{"_0":"a"},"denied":{"_0":"b"}})",
      R"({"done":{"_0":"a"},"done":{"_0":1}})",
      R"({"done":{"_0":1},"done":{"_0":"a"}})",
      R"({"keys":{"_0":[{"reference":"r","project":"p","name":"n","updated":"0","matchesCwd":false,"exposed":false}]}})",
      R"({"reference":"r","project":"p","name":"n","updated":NaN,"matchesCwd":false,"exposed":false})",
      R"({"reference":"r","project":"p","name":"n","updated":1e400,"matchesCwd":false,"exposed":false})",
      R"({"reference":"r","project":"p","name":"n","updated":1e-400,"matchesCwd":false,"exposed":false})",
      R"({"reference":"r","project":"p","name":"n","updated":-0,"matchesCwd":false,"exposed":false})",
      R"({"reference":"r","project":"p","name":"n","updated":18446744073709551616,"matchesCwd":false,"exposed":false})",
      R"({"grant":{"_0":{"runID":"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1B","env":{"K":"-_-_"},"secrets":{},"notes":[]}}})",
      R"({"kind":"ToolOutput","texts":[],"client":{"via":"sample"}})",
      R"({"kind":"toolOutput","texts":["YWJj","YW*j"],"client":{"via":"sample"}})",
      R"({"kind":"toolOutput","texts":["YW\u004Aj","YWJ","YW Jj"],"client":{"via":"sample"}})",
  };
  // Covers the edges of int32, other spellings of whole numbers, wrong types and broken tokens.
  // The last two lie outside int32 by far: one is the greatest unsigned 64-bit value, the other is
  // one below the least signed one.
  for (const char* exitCode : {"0",
                               "-0",
                               "1.0",
                               "1e2",
                               "-2147483648",
                               "2147483647",
                               "2147483648",
                               "-2147483649",
                               "1e10",
                               "0.5",
                               "-2147483648.0",
                               "\"0\"",
                               "false",
                               "01",
                               "+1",
                               ".5",
                               "1.",
                               "0x10",
                               "1e",
                               "-",
                               "Infinity",
                               "- 1",
                               "18446744073709551615",
                               "-9223372036854775809"}) {
    texts.push_back("{\"runID\":" + runID + ",\"exitCode\":" + exitCode + ",\"timedOut\":false}");
  }
  for (const char* id :
       {"\"3f2a9c1e-7b4d-4e8a-9c21-5d6e7f809a1b\"", "\"3F2A9C1E-7B4D-4E8A-9C21-5D6E7F809A1\"",
        "\"3F2A9C1E7B4D4E8A9C215D6E7F809A1B\"", "7"}) {
    // "timedOut":0 is a fault in every one of these texts. With the valid lower-case UUID it is
    // the only one; with the others there are two faults, and both decoders must choose the same
    // one to report.
    texts.push_back(std::string("{\"runID\":") + id + ",\"exitCode\":0,\"timedOut\":0}");
  }
  // Members of other names nested up to the limit, and one beyond it.
  for (const std::size_t depth : {AgentCoding::internal::JsonParser::kMaxDepth - 1,
                                  AgentCoding::internal::JsonParser::kMaxDepth}) {
    // The object around the member is a level of its own. With kMaxDepth - 1 arrays the nesting
    // reaches exactly the limit, and with kMaxDepth it goes one beyond, although the member is
    // unknown and its value is only passed over.
    texts.push_back("{\"via\":\"v\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                    "}");
  }
  for (const std::string& text : protocolTexts()) {
    texts.push_back(text);
    texts.push_back(reordered(text));
    texts.push_back(withSlashesUnescaped(text));
  }
  // Each text is tried as all 18 types, so a text meant for one record also serves as a wrong
  // input for the rest.
  for (const std::string& text : texts) expectDecodedAsTheTreeDecodesAsEveryType(text);
}

// The texts here are all valid, so this compares the values that are read, with rare characters
// and dates among them; refusals are the concern of the tests with changed texts.
TEST(AgentCodingDecoder, AgreesWithTheTreeDecoderOnGeneratedValues) {
  ValueGenerator generate(16);
  for (int round = 0; round < 20; ++round) {
    for (std::size_t caseIndex = 0; caseIndex < 10; ++caseIndex) {
      expectDecodedAsTheTreeDecodes<AgentRequest>(asText(encode(generate.request(caseIndex))));
    }
    for (std::size_t caseIndex = 0; caseIndex < 7; ++caseIndex) {
      expectDecodedAsTheTreeDecodes<AgentResponse>(asText(encode(generate.response(caseIndex))));
    }
    expectDecodedAsTheTreeDecodes<KeyListing>(asText(encode(generate.listing())));
    expectDecodedAsTheTreeDecodes<ClientInfo>(asText(encode(generate.client())));
  }
}

// Decodes as a request, an answer and a client, which between them hold
// every kind of field.
void expectDecodedAsTheTreeDecodesAsMessages(std::string_view text) {
  // Three types instead of all of them, because the callers below run this for each change at each
  // position.
  expectDecodedAsTheTreeDecodes<AgentRequest>(text);
  expectDecodedAsTheTreeDecodes<AgentResponse>(text);
  expectDecodedAsTheTreeDecodes<ClientInfo>(text);
}

TEST(AgentCodingDecoder, AgreesWithTheTreeDecoderOnEveryChangeAndCutOfProtocolTexts) {
  // "=" and "*" are there for Base64, the first being padding and the second outside the alphabet.
  // With these 26 bytes, one cut and one deletion, each position gives 28 texts, and each text is
  // decoded as three types.
  const char replacements[] = {'\t', ' ', '"', '\\', '/',    ',',    ':',    '{',   '}',
                               '[',  ']', '0', '-',  '.',    'e',    'u',    'n',   't',
                               'f',  '=', '*', '\0', '\x7f', '\x80', '\xC3', '\xFF'};
  for (const std::string& text : protocolTexts()) {
    SCOPED_TRACE(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
      expectDecodedAsTheTreeDecodesAsMessages(std::string_view(text).substr(0, at));
      std::string changed = text;
      for (const char replacement : replacements) {
        changed[at] = replacement;
        expectDecodedAsTheTreeDecodesAsMessages(changed);
      }
      // Leaves out the byte at this position and joins the rest, which closes up tokens and
      // removes single quotes, commas and braces.
      expectDecodedAsTheTreeDecodesAsMessages(text.substr(0, at) + text.substr(at + 1));
    }
  }
}

TEST(AgentCodingDecoder, AgreesWithTheTreeDecoderOnRandomlyMangledTexts) {
  // Several changes at once: bytes replaced, dropped and doubled.
  const std::vector<std::string> texts = protocolTexts();
  // A fixed seed, and remainders instead of a distribution: the sequence of mt19937 is laid down
  // by the standard, so the same texts come up with any standard library.
  std::mt19937 random(2026);
  const std::string_view bytes = "\"\\/{}[],:0-.eEtfnu=*aZ \x80\xC3\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text = texts[random() % texts.size()];
    // Between one and four changes, each applied to the result of the one before. Later changes
    // can therefore strike a byte that an earlier one put in, or cancel it.
    for (int changes = 1 + static_cast<int>(random() % 4); changes > 0; --changes) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = bytes[random() % bytes.size()];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, text[at]);
          break;
      }
      // The next change takes a remainder by text.size(), which must not be zero.
      if (text.empty()) text = "{";
    }
    expectDecodedAsTheTreeDecodesAsMessages(text);
  }
}

// Whether the decoder's token reader, passing over one value, accepts `text`
// exactly when JsonParser does.
void expectAcceptedAsJsonParserDoes(std::string_view text) {
  AgentCoding::internal::JsonReader reader(text);
  // skipValue passes over one value without building it, and finish then has to find the end of
  // the text, so "{}x" is not accepted. finish is asked only after the value itself was passed.
  const bool accepted = reader.skipValue() && reader.finish();
  // The decoder passes over members it does not know in this way, so a reader laxer than the
  // parser would let broken JSON through wherever a name is unknown.
  EXPECT_EQ(accepted, AgentCoding::internal::JsonParser::parse(text).has_value())
      << testing::PrintToString(std::string(text));
}

TEST(JsonReader, AcceptsWhatJsonParserAccepts) {
  using AgentCoding::internal::JsonParser;
  // The first text is a long string with a two-byte character after 16 plain ones. The other two
  // need explicit lengths, since they hold a zero byte, which both readers must refuse.
  const std::string_view texts[] = {"\"0123456789abcdef\xC3\xA9 long enough for whole words\"",
                                    std::string_view("{}\0", 3), std::string_view("\"a\0\"", 4)};
  for (const std::string_view text : kGrammarTexts) expectAcceptedAsJsonParserDoes(text);
  for (const std::string_view text : texts) expectAcceptedAsJsonParserDoes(text);
  for (const std::size_t depth : {JsonParser::kMaxDepth, JsonParser::kMaxDepth + 1}) {
    expectAcceptedAsJsonParserDoes(std::string(depth, '[') + std::string(depth, ']'));
  }
  for (const std::string& text : protocolTexts()) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      expectAcceptedAsJsonParserDoes(std::string_view(text).substr(0, at));
      std::string changed = text;
      // A shorter set than in the tests above. 0x01 is a control character, which JSON forbids
      // inside a string unless it is escaped, and 0xFF is never part of UTF-8.
      for (const char replacement : {'"', '\\', ',', ':', '}', ']', '0', 'e', '\x01', '\xFF'}) {
        changed[at] = replacement;
        expectAcceptedAsJsonParserDoes(changed);
      }
    }
  }
}

}  // namespace
}  // namespace orvo
