#include "orvo/leakscan/text_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "orvo/base/base64.hpp"

namespace orvo::leakscan {
namespace {

const std::string stripe = "sk_live_51HqLyjWDarjtT1zdp7dc";
const std::string github = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";

std::vector<masking::Secret> keys() {
  return {{"stripe", Bytes(stripe.begin(), stripe.end())},
          {"github", Bytes(github.begin(), github.end())}};
}

std::vector<LineHit> searchWhole(const masking::Masker& masker, const std::string& text) {
  TextSearch search(masker);
  search.add(asBytes(text));
  return search.hits();
}

// The plain reading of the contract, the whole text at once: every match of
// every pattern, on the line its first byte stands on.
std::vector<LineHit> reference(const masking::Masker& masker, const std::string& text) {
  const masking::PatternIndex& patterns = masker.patterns();
  std::vector<LineHit> hits;
  for (std::uint32_t pattern = 0; pattern < patterns.patternCount(); ++pattern) {
    const std::string bytes(patterns.pattern(pattern).begin(), patterns.pattern(pattern).end());
    for (std::size_t at = text.find(bytes); at != std::string::npos;
         at = text.find(bytes, at + 1)) {
      const auto line = static_cast<std::uint64_t>(
          1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
      for (const std::uint32_t owner : patterns.owners(pattern)) hits.push_back({line, owner});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const LineHit& a, const LineHit& b) {
    return a.line != b.line ? a.line < b.line : a.secret < b.secret;
  });
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

std::vector<LineHit> sortedOnEachLine(std::vector<LineHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const LineHit& a, const LineHit& b) {
    return a.line != b.line ? a.line < b.line : a.secret < b.secret;
  });
  return hits;
}

TEST(TextSearch, FindsEachKeyOnItsLineInItsForms) {
  const masking::Masker masker(keys());
  const struct {
    std::string text;
    std::vector<LineHit> expected;
  } cases[] = {
      {"", {}},
      {"nothing here\n", {}},
      {"STRIPE=" + stripe + "\n", {{1, 0}}},
      {"a\nb\n" + stripe + " " + github, {{3, 0}, {3, 1}}},
      {"x\n" + base64::encode(asBytes(github)) + "\n" + stripe, {{2, 1}, {3, 0}}},
      {std::string(5000, '\n') + "\r\n" + stripe, {{5002, 0}}},
      {"twice " + stripe + " " + stripe + "\n", {{1, 0}}},
      // Split across lines, a key is found on each line that holds a whole
      // window of 16 bytes of it (stripe is 29 bytes long, github 40).
      {github.substr(0, 20) + "\n" + github.substr(20), {{1, 1}, {2, 1}}},
      {stripe.substr(0, 16) + "\n" + stripe.substr(16), {{1, 0}}},
      {stripe.substr(0, 13) + "\n" + stripe.substr(13), {{2, 0}}},
      {stripe.substr(0, 14) + "\n" + stripe.substr(14), {}},
  };
  for (const auto& one : cases) EXPECT_EQ(searchWhole(masker, one.text), one.expected) << one.text;
}

TEST(TextSearch, AKeyAcrossTheEndOfAPieceIsFoundOnItsLine) {
  const masking::Masker masker(keys());
  for (const std::size_t before : {TextSearch::pieceSize - 20, TextSearch::pieceSize - 1,
                                   TextSearch::pieceSize, TextSearch::pieceSize + 3}) {
    std::string text(before, 'a');
    for (std::size_t i = 99; i < before; i += 100) text[i] = '\n';
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    text += stripe + "\n";
    EXPECT_EQ(searchWhole(masker, text), (std::vector<LineHit>{{lines + 1, 0}})) << before;
  }
}

// Random texts of newlines, filler and pieces of keys, read in random cuts,
// give what the plain search over the whole text gives.
TEST(TextSearch, AnyCutIntoPiecesGivesWhatThePlainSearchGives) {
  const masking::Masker masker(keys());
  std::mt19937 random(29);
  const std::vector<std::string> parts{"\n",
                                       "filler ",
                                       stripe,
                                       github,
                                       stripe.substr(3, 17),
                                       base64::encode(asBytes(stripe)),
                                       github.substr(0, 16),
                                       "a"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < count; ++i)
      text += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(random)];
    TextSearch search(masker);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t cut =
          std::min(text.size() - at, std::uniform_int_distribution<std::size_t>(1, 30)(random));
      std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), cut, search.space().begin());
      search.added(cut);
      at += cut;
    }
    EXPECT_EQ(sortedOnEachLine(search.hits()), reference(masker, text)) << text;
  }
}

TEST(LooksBinary, IsANulByteInTheFirstBlock) {
  std::string text(binaryCheckLength + 10, 'a');
  EXPECT_FALSE(looksBinary(asBytes(text)));
  text[binaryCheckLength - 1] = '\0';
  EXPECT_TRUE(looksBinary(asBytes(text)));
  text[binaryCheckLength - 1] = 'a';
  text[binaryCheckLength] = '\0';
  EXPECT_FALSE(looksBinary(asBytes(text)));
  EXPECT_FALSE(looksBinary({}));
}

}  // namespace
}  // namespace orvo::leakscan
