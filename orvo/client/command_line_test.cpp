/*
 * Checks the helpers for command words against tables of examples: the edit distance between two
 * words, the command suggested for a mistyped one, and when a word list asks for help.
 */
#include "orvo/client/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::client {
namespace {

// The pair "ca" and "abc" costs 3, not 2: swapping to "ac" and then putting "b" between the
// swapped letters does not count, so a swapped pair is not edited again.
TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},         {"exec", "exec", 0}, {"", "scan", 4},      {"conect", "connect", 1},
      {"xeec", "exec", 1}, {"agnets", "agents", 1}, {"stauts", "status", 1}, {"abc", "xyz", 3},
      {"hook", "hooks", 1}, {"ca", "abc", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(NearestCommand, NamesTheCommandASlipWasMeantFor) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"conect", "connect"}, {"exce", "exec"},  {"statsu", "status"},  {"disconect", "disconnect"},
      {"whoam", "whoami"},   {"halp", "help"},  {"zzz", std::nullopt}, {"x", std::nullopt},
      {"", std::nullopt},    {"deploy", std::nullopt},
  };
  // A nullopt expectation means no suggestion, as for the empty word and the single letter "x".
  for (const auto& [word, expected] : cases) EXPECT_EQ(nearestCommand(word), expected) << word;
}

TEST(AsksForHelp, OnlyTheHelpOptionAlone) {
  using Words = std::vector<std::string>;
  EXPECT_TRUE(asksForHelp(Words{"--help"}));
  EXPECT_TRUE(asksForHelp(Words{"-h"}));
  EXPECT_FALSE(asksForHelp(Words{}));
  EXPECT_FALSE(asksForHelp(Words{"--help", "x"}));
  EXPECT_FALSE(asksForHelp(Words{"codex", "--help"}));
}

}  // namespace
}  // namespace orvo::client
