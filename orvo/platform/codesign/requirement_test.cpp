/*
 * Tests the requirement language from both sides: which texts parse, and which signing facts a
 * parsed requirement then accepts. The facts are written out by hand as SigningInfo values, so no
 * file, certificate or signature is involved. Most tests walk a table and print the failing entry,
 * which tells which row broke.
 */
#include "orvo/platform/codesign/requirement.hpp"

#include <gtest/gtest.h>

namespace orvo::platform::codesign {
namespace {

// The text the broker sets on its lookup listener for team TEAM.
constexpr std::string_view kBrokerText =
    "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier "
    "\"dev.orvo.app.helper\"";

// Meets all three clauses of kBrokerText, and serves as the baseline from which the refused values
// below depart.
const SigningInfo kHelper{"dev.orvo.app.helper", "TEAM"};

TEST(RequirementParse, BrokerTextAdmitsOnlyThatTeamAndIdentifier) {
  const auto requirement = Requirement::parse(kBrokerText);
  ASSERT_TRUE(requirement);
  EXPECT_TRUE(requirement->isSatisfiedBy(kHelper));
  // Each entry differs from kHelper in one field only, so a clause that stopped being checked
  // would let some entry through. The absent team and the empty team are different values, and
  // both must fail.
  const SigningInfo refused[] = {
      {"dev.orvo.app.helper", "OTHER"},       // another team
      {"dev.orvo.app", "TEAM"},               // another identifier
      {"dev.orvo.app.helper", std::nullopt},  // ad hoc
      {"dev.orvo.app.helperx", "TEAM"},       // a longer identifier
      {"DEV.ORVO.APP.HELPER", "TEAM"},        // other case
      {"dev.orvo.app.helper", "team"},        // other case
      {"dev.orvo.app.helper", ""},            // an empty team
  };
  for (const auto& info : refused) {
    EXPECT_FALSE(requirement->isSatisfiedBy(info))
        << info.identifier << " / " << info.teamIdentifier.value_or("(none)");
  }
}

// Single-clause texts show that a clause ignores the other fact: identifier "a.b" accepts code
// with or without a team. The empty identifier parses but is no wildcard, so it refuses "a". Two
// identifier clauses must both hold, so "x" and "y" together admit neither, while naming "x" twice
// is harmless.
TEST(RequirementParse, EachClauseChecksItsOwnFact) {
  const struct {
    std::string_view text;
    SigningInfo info;
    bool satisfied;
  } cases[] = {
      {"anchor apple generic", {"any", "T"}, true},
      {"anchor apple generic", {"any", std::nullopt}, false},
      {"certificate leaf[subject.OU] = \"T\"", {"any", "T"}, true},
      {"certificate leaf[subject.OU] = \"T\"", {"any", "U"}, false},
      {"certificate leaf[subject.OU] = \"T\"", {"any", std::nullopt}, false},
      {"identifier \"a.b\"", {"a.b", std::nullopt}, true},
      {"identifier \"a.b\"", {"a.b", "T"}, true},
      {"identifier \"a.b\"", {"a.bc", std::nullopt}, false},
      {"identifier \"\"", {"a", std::nullopt}, false},
      {"identifier \"x\" and identifier \"y\"", {"x", "T"}, false},
      {"identifier \"x\" and identifier \"x\"", {"x", "T"}, true},
  };
  for (const auto& c : cases) {
    const auto requirement = Requirement::parse(c.text);
    // Stops the test on a text that failed to parse, since the next line dereferences the
    // optional.
    ASSERT_TRUE(requirement) << c.text;
    EXPECT_EQ(requirement->isSatisfiedBy(c.info), c.satisfied) << c.text;
  }
}

// The first text puts blanks around the brackets and none between identifier and its quote; the
// second has none around the equals sign. Blanks are needed only between two words, which would
// otherwise run together into one token.
TEST(RequirementParse, WhiteSpaceBetweenTokensIsFree) {
  for (std::string_view text : {
           "  anchor   apple\tgeneric\nand certificate leaf [ subject.OU ] = \"TEAM\"\r\nand "
           "identifier\"dev.orvo.app.helper\"  ",
           "anchor apple generic and certificate leaf[subject.OU]=\"TEAM\" and identifier "
           "\"dev.orvo.app.helper\"",
       }) {
    const auto requirement = Requirement::parse(text);
    ASSERT_TRUE(requirement) << text;
    EXPECT_TRUE(requirement->isSatisfiedBy(kHelper));
    // A refusal as well, to show that the team clause survived the odd spacing and was not
    // dropped.
    EXPECT_FALSE(requirement->isSatisfiedBy({"dev.orvo.app.helper", "OTHER"}));
  }
}

// The texts fail at different stages. A semicolon, a parenthesis, && or a broken string already
// stops the tokenizer. The word "or" is a valid token, but it does not continue the clause list
// and is left over at the end. In identifier = "x" the tokens are fine, but the parser wants a
// string where the equals sign stands.
TEST(RequirementParse, TextsOutsideTheGrammarAreRefused) {
  for (std::string_view text : {
           "",
           "   ",
           "and",
           "anchor apple",
           "anchor apple generic and",
           "and anchor apple generic",
           "anchor apple generic and and identifier \"x\"",
           "anchor Apple generic",
           "Identifier \"x\"",
           "identifier x",
           "identifier = \"x\"",
           "identifier \"x",
           "identifier \"a\\\"b\"",
           "identifier \"a\\b\"",
           "identifier \"line\nbreak\"",
           "identifier \"x\" identifier \"y\"",
           "identifier \"x\" or identifier \"y\"",
           "identifier \"x\" && identifier \"y\"",
           "not identifier \"x\"",
           "(identifier \"x\")",
           "identifier \"x\";",
           "cert leaf[subject.OU] = \"T\"",
           "certificate leaf[subject.CN] = \"T\"",
           "certificate root[subject.OU] = \"T\"",
           "certificate 0[subject.OU] = \"T\"",
           "certificate leaf[subject.OU] \"T\"",
           "certificate leaf[subject.OU] = T",
           "certificate leaf subject.OU = \"T\"",
           "certificate identifier \"x\"",
           "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier",
       }) {
    EXPECT_FALSE(Requirement::parse(text)) << text;
  }
  // A NUL byte is no white space.
  EXPECT_FALSE(Requirement::parse(std::string_view("identifier \"x\"\0 and", 19)));
}

// The order of the clauses decides, not their number: with "a" before "b" the answer is "a",
// although no code could satisfy both. Without an identifier clause the result is nothing, not an
// empty string.
TEST(RequirementParse, NamesTheIdentifierOfItsFirstIdentifierClause) {
  EXPECT_EQ(Requirement::parse(kBrokerText)->namedIdentifier(), "dev.orvo.app.helper");
  EXPECT_EQ(Requirement::parse("identifier \"a\" and identifier \"b\"")->namedIdentifier(), "a");
  EXPECT_EQ(Requirement::parse("anchor apple generic")->namedIdentifier(), std::nullopt);
}

}  // namespace
}  // namespace orvo::platform::codesign
