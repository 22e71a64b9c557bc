#include "orvo/envfiles/dotenv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvo/base/text.hpp"
#include "orvo/envfiles/testing/bytewise_dotenv.hpp"

namespace orvo {

// Prints entries readably in failure messages (found by argument lookup).
static void PrintTo(const DotEnvEntry& entry, std::ostream* out) {
  static constexpr const char* kQuotes[] = {"none", "single", "double", "backtick"};
  *out << "{" << testing::PrintToString(entry.name) << " = " << testing::PrintToString(entry.value)
       << ", " << kQuotes[static_cast<int>(entry.quote)] << (entry.exported ? ", exported" : "")
       << ", line " << entry.line << ", " << entry.valueStart << ".." << entry.valueEnd << "}";
}

namespace {

using Quote = DotEnvEntry::Quote;
using Entries = std::vector<DotEnvEntry>;

const std::string kMark = "\xEF\xBB\xBF";

struct ParseCase {
  std::string text;
  Entries entries;
};

const ParseCase kParseCases[] = {
    {"KEY=value", {{"KEY", "value", Quote::none, false, 1, 4, 9}}},
    {"  export  KEY = value  # note", {{"KEY", "value", Quote::none, true, 1, 16, 21}}},
    {"export KEY=1", {{"KEY", "1", Quote::none, true, 1, 11, 12}}},
    {"export\tKEY=1", {{"KEY", "1", Quote::none, true, 1, 11, 12}}},
    {"export \t KEY=1", {{"KEY", "1", Quote::none, true, 1, 13, 14}}},
    {"exportKEY=1", {{"exportKEY", "1", Quote::none, false, 1, 10, 11}}},
    {"export=1", {{"export", "1", Quote::none, false, 1, 7, 8}}},
    {"export.x=1", {{"export.x", "1", Quote::none, false, 1, 9, 10}}},
    {"KEY=abc#def", {{"KEY", "abc#def", Quote::none, false, 1, 4, 11}}},
    {"KEY=abc #def", {{"KEY", "abc", Quote::none, false, 1, 4, 7}}},
    {"KEY=abc\t#def", {{"KEY", "abc", Quote::none, false, 1, 4, 7}}},
    {"KEY=#abc", {{"KEY", "#abc", Quote::none, false, 1, 4, 8}}},
    {"KEY= #abc", {{"KEY", "#abc", Quote::none, false, 1, 5, 9}}},
    {"KEY=  two words \t ", {{"KEY", "two words", Quote::none, false, 1, 6, 15}}},
    {"KEY=", {{"KEY", "", Quote::none, false, 1, 4, 4}}},
    {"KEY=  ", {{"KEY", "", Quote::none, false, 1, 6, 6}}},
    {"KEY=\n", {{"KEY", "", Quote::none, false, 1, 4, 4}}},
    {"A=1\r\nB=2",
     {{"A", "1", Quote::none, false, 1, 2, 3}, {"B", "2", Quote::none, false, 2, 7, 8}}},
    {"KEY=\"a\\nb\"", {{"KEY", "a\nb", Quote::double_, false, 1, 4, 10}}},
    {"KEY='a\\nb'", {{"KEY", "a\\nb", Quote::single, false, 1, 4, 10}}},
    {"KEY=`a\\nb`", {{"KEY", "a\\nb", Quote::backtick, false, 1, 4, 10}}},
    {"KEY=\"a\\qb\"", {{"KEY", "a\\qb", Quote::double_, false, 1, 4, 10}}},
    {"KEY=\"say \\\"hi\\\"\"", {{"KEY", "say \"hi\"", Quote::double_, false, 1, 4, 16}}},
    {"KEY=\"\\t\\r\\$\\\\\"", {{"KEY", "\t\r$\\", Quote::double_, false, 1, 4, 14}}},
    // An escaped backslash does not escape the quote after it.
    {"KEY=\"a\\\\\"b", {{"KEY", "a\\", Quote::double_, false, 1, 4, 9}}},
    {"KEY=\"x\r\ny\"\nB=2",
     {{"KEY", "x\ny", Quote::double_, false, 1, 4, 10}, {"B", "2", Quote::none, false, 3, 13, 14}}},
    // CR LF made by an escape and a raw line feed also becomes LF.
    {"KEY=\"a\\r\nb\"", {{"KEY", "a\nb", Quote::double_, false, 1, 4, 11}}},
    {"KEY='x\r\ny'", {{"KEY", "x\r\ny", Quote::single, false, 1, 4, 10}}},
    {"KEY=`x\r\ny`", {{"KEY", "x\ny", Quote::backtick, false, 1, 4, 10}}},
    // A backslash before a raw line feed stays, and the line feed counts.
    {"K=\"a\\\nb\"\nB=1",
     {{"K", "a\\\nb", Quote::double_, false, 1, 2, 8}, {"B", "1", Quote::none, false, 3, 11, 12}}},
    {"KEY=\"abc\nB=2",
     {{"KEY", "\"abc", Quote::none, false, 1, 4, 8}, {"B", "2", Quote::none, false, 2, 11, 12}}},
    // An unclosed quote's line feeds are not counted: C stays on line 3.
    {"K='a\nb\nC=1",
     {{"K", "'a", Quote::none, false, 1, 2, 4}, {"C", "1", Quote::none, false, 3, 9, 10}}},
    {"K=\"", {{"K", "\"", Quote::none, false, 1, 2, 3}}},
    // A backslash at the very end escapes nothing; the quote stays open.
    {"K=\"a\\", {{"K", "\"a\\", Quote::none, false, 1, 2, 5}}},
    {"KEY=\"abc\" trailing text", {{"KEY", "abc", Quote::double_, false, 1, 4, 9}}},
    {"KEY=\"abc\"#x\nB=2",
     {{"KEY", "abc", Quote::double_, false, 1, 4, 9}, {"B", "2", Quote::none, false, 2, 14, 15}}},
    {"KEY='abc'", {{"KEY", "abc", Quote::single, false, 1, 4, 9}}},
    {kMark + "KEY=v", {{"KEY", "v", Quote::none, false, 1, 7, 8}}},
    {"# comment\n\n  \t\nK=v", {{"K", "v", Quote::none, false, 4, 17, 18}}},
    {"  # indented comment\nK=v", {{"K", "v", Quote::none, false, 2, 23, 24}}},
    // A line opening with a carriage return is passed over up to its line feed.
    {"\rK=v\nB=1", {{"B", "1", Quote::none, false, 2, 7, 8}}},
    {"_a.b-c9=x", {{"_a.b-c9", "x", Quote::none, false, 1, 8, 9}}},
    {"K!=1\nB=2", {{"B", "2", Quote::none, false, 2, 7, 8}}},
    {"A=1\nA=2",
     {{"A", "1", Quote::none, false, 1, 2, 3}, {"A", "2", Quote::none, false, 2, 6, 7}}},
    {"K=orvo://shop/stripe", {{"K", "orvo://shop/stripe", Quote::none, false, 1, 2, 20}}},
    // Invalid UTF-8 becomes U+FFFD in the value, once per maximal ill-formed part.
    {"K=a\xE2\x82z\xFF", {{"K", "a\xEF\xBF\xBDz\xEF\xBF\xBD", Quote::none, false, 1, 2, 7}}},
    {"K=caf\xC3\xA9", {{"K", "caf\xC3\xA9", Quote::none, false, 1, 2, 7}}},
};

TEST(DotEnvParse, ReadsTheseTexts) {
  for (const auto& c : kParseCases) {
    EXPECT_EQ(DotEnv::parse(c.text), c.entries) << testing::PrintToString(c.text);
  }
}

const std::string kTextsWithoutEntries[] = {
    std::string(), kMark, "KEY VALUE", "1KEY=x", "KEY:x",          "=x",   "export", "export ",
    "export \t",   "KEY", "KEY  ",     "  \n\t", "# only=comment", "-K=1", ".K=1"};

TEST(DotEnvParse, GivesNoEntryForTheseTexts) {
  for (const std::string& text : kTextsWithoutEntries) {
    EXPECT_EQ(DotEnv::parse(text), Entries{}) << testing::PrintToString(text);
  }
}

// A text of up to 30 pieces of assignments, quotes, escapes and line
// breaks, and stray bytes, in any order.
std::string arbitraryText(std::mt19937& random, bool withMark) {
  // clang-format off
  static const std::vector<std::string> pieces = {
      "\nA=", "\nA=", "\nexport B = ", "K=", "=", " ", "\t", "\n", "\r\n", "#", "'", "\"",
      "`", "\\", "${", "x", "1", ".", "\xC3\xA9", "\xC3", "\xFF"};
  // clang-format on
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 30);
  std::string text = withMark ? kMark : "";
  for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
  return text;
}

// For texts of any bytes: entries stand in text order, their ranges lie
// within the text, each entry's line is one more than the line feeds before
// its value, and unquoted and single-quoted values are their range's bytes.
TEST(DotEnvParse, EntriesAgreeWithTheirRangesForArbitraryTexts) {
  std::mt19937 random(99);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = arbitraryText(random, round % 10 == 0);
    const Entries entries = DotEnv::parse(text);
    std::size_t previousEnd = 0;
    for (const DotEnvEntry& entry : entries) {
      SCOPED_TRACE(testing::PrintToString(text));
      ASSERT_LE(entry.valueStart, entry.valueEnd);
      ASSERT_LE(entry.valueEnd, text.size());
      EXPECT_GT(entry.valueStart, previousEnd);  // at least a name and "=" lie between
      previousEnd = entry.valueEnd;
      const std::string_view before = std::string_view(text).substr(0, entry.valueStart);
      EXPECT_EQ(entry.line, 1 + std::count(before.begin(), before.end(), '\n'));
      ASSERT_FALSE(entry.name.empty());
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(entry.name[0])) || entry.name[0] == '_');
      const std::string_view range =
          std::string_view(text).substr(entry.valueStart, entry.valueEnd - entry.valueStart);
      if (!text::isValidUtf8(range)) continue;  // the value holds U+FFFD instead
      if (entry.quote == Quote::none) {
        EXPECT_EQ(entry.value, range);
      } else if (entry.quote == Quote::single) {
        EXPECT_EQ(entry.value, range.substr(1, range.size() - 2));
      }
    }
  }
}

TEST(DotEnvEntryReference, ReadsUnlessSingleQuoted) {
  const OrvoReference stripe{"shop", "stripe"};
  const std::pair<std::string, std::optional<OrvoReference>> cases[] = {
      {"K=orvo://shop/stripe", stripe},
      {"K=\"orvo://shop/stripe\"", stripe},
      {"K=`orvo://shop/stripe`", stripe},
      {"K='orvo://shop/stripe'", std::nullopt},
      {"K=orvo://shop", std::nullopt},
      {"K=orvo://my shop/api key  # comment", OrvoReference{"my shop", "api key"}},
  };
  for (const auto& [text, reference] : cases) {
    const Entries entries = DotEnv::parse(text);
    ASSERT_EQ(entries.size(), 1u) << text;
    EXPECT_EQ(entries[0].reference(), reference) << text;
  }
}

TEST(DotEnvEntryInterpolates, NeedsDollarBraceOutsideSingleQuotes) {
  const std::pair<std::string, bool> cases[] = {
      {"K=${HOME}/x", true},     {"K=\"${HOME}\"", true}, {"K=`${HOME}`", true},
      {"K='${HOME}/x'", false},  {"K=$HOME", false},      {"K=$ {HOME}", false},
      {"K=\"\\${HOME}\"", true},  // the escape leaves "${" in the value
  };
  for (const auto& [text, interpolates] : cases) {
    const Entries entries = DotEnv::parse(text);
    ASSERT_EQ(entries.size(), 1u) << text;
    EXPECT_EQ(entries[0].interpolates(), interpolates) << text;
  }
}

TEST(DotEnvEntryEquality, ComparesEveryFieldAndTextsCanonically) {
  const DotEnvEntry base{"K", "caf\xC3\xA9", Quote::double_, true, 2, 10, 17};
  DotEnvEntry decomposed = base;
  decomposed.value = "cafe\xCC\x81";
  EXPECT_EQ(base, decomposed);
  DotEnvEntry changed = base;
  changed.quote = Quote::backtick;
  EXPECT_NE(base, changed);
  changed = base;
  changed.exported = false;
  EXPECT_NE(base, changed);
  changed = base;
  changed.valueEnd = 18;
  EXPECT_NE(base, changed);
}

// Rewrites `text` replacing the values of the entries at `indices` with
// `reference`.
std::string rewriteEntries(const std::string& text, std::initializer_list<std::size_t> indices,
                           const OrvoReference& reference) {
  const Entries entries = DotEnv::parse(text);
  std::vector<DotEnv::Replacement> replacements;
  for (const std::size_t index : indices) replacements.push_back({entries.at(index), reference});
  return DotEnv::rewrite(text, replacements);
}

const OrvoReference kStripe{"shop", "stripe"};

TEST(DotEnvRewrite, ReplacesTheValueAndItsQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"NAME=abc", "NAME=orvo://shop/stripe"},
      {"NAME=\"abc\"", "NAME=orvo://shop/stripe"},
      {"NAME='abc'", "NAME=orvo://shop/stripe"},
      {"NAME=`abc`", "NAME=orvo://shop/stripe"},
      {"NAME=\"multi\nline\"\nB=1", "NAME=orvo://shop/stripe\nB=1"},
      {"export NAME = abc  # used by deploy", "export NAME = orvo://shop/stripe  # used by deploy"},
      {"NAME=\"abc\"  # note", "NAME=orvo://shop/stripe  # note"},
      {"NAME=\"abc\" \t", "NAME=orvo://shop/stripe \t"},
      {"NAME='abc'\r\nB=1", "NAME=orvo://shop/stripe\r\nB=1"},
      {"NAME=", "NAME=orvo://shop/stripe"},
      {"NAME=\n", "NAME=orvo://shop/stripe\n"},
      {"NAME=\"abc", "NAME=orvo://shop/stripe"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(rewriteEntries(text, {0}, kStripe), expected) << testing::PrintToString(text);
  }
}

TEST(DotEnvRewrite, EncodesTheReference) {
  EXPECT_EQ(rewriteEntries("K=v", {0}, {"my shop", "api key"}), "K=orvo://my%20shop/api%20key");
}

TEST(DotEnvRewrite, KeepsEveryOtherByte) {
  const std::string text = kMark + "FIRST=one\r\n# comment\r\n\r\n  B='two'\r\nLAST=\"three\"\r\n";
  EXPECT_EQ(rewriteEntries(text, {0, 2}, kStripe),
            kMark +
                "FIRST=orvo://shop/stripe\r\n# comment\r\n\r\n  B='two'\r\nLAST=orvo://shop/"
                "stripe\r\n");
}

TEST(DotEnvRewrite, EmptyListGivesTheTextUnchanged) {
  const std::string text = "A=1\n# c\nB=\"2\"";
  EXPECT_EQ(DotEnv::rewrite(text, {}), text);
}

TEST(DotEnvRewrite, PassesOverRangesOutsideTheText) {
  const std::string text = "A=1\nB=2";
  DotEnvEntry pastTheEnd{"A", "1", Quote::none, false, 1, 2, 8};
  DotEnvEntry reversed{"B", "2", Quote::none, false, 2, 7, 6};
  EXPECT_EQ(DotEnv::rewrite(text, {{pastTheEnd, kStripe}, {reversed, kStripe}}), text);
  DotEnvEntry valid{"A", "1", Quote::none, false, 1, 2, 3};
  EXPECT_EQ(DotEnv::rewrite(text, {{pastTheEnd, kStripe}, {valid, kStripe}}),
            "A=orvo://shop/stripe\nB=2");
}

TEST(DotEnvRewrite, EqualStartsApplyInTheGivenOrder) {
  const DotEnvEntry empty{"A", "", Quote::none, false, 1, 2, 2};
  EXPECT_EQ(DotEnv::rewrite("A=", {{empty, {"p", "first"}}, {empty, {"p", "second"}}}),
            "A=orvo://p/secondorvo://p/first");
}

TEST(DotEnvRewrite, OverlappingRangesApplyToTheTextAsItStands) {
  // The later range goes first; the earlier one then covers "12" and the
  // first byte of what the later one wrote.
  const DotEnvEntry later{"A", "", Quote::none, false, 1, 4, 6};
  const DotEnvEntry earlier{"A", "", Quote::none, false, 1, 2, 5};
  EXPECT_EQ(DotEnv::rewrite("A=12345", {{earlier, {"p", "e"}}, {later, {"p", "l"}}}),
            "A=orvo://p/ervo://p/l5");
}

TEST(DotEnvRewrite, QuotesTheReferenceWhereTextFollowsTheClosingQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"KEY=\"abc\"#x", "KEY=\"orvo://shop/stripe\"#x"},
      {"KEY='abc'x\nB=1", "KEY=\"orvo://shop/stripe\"x\nB=1"},
      {"KEY=`abc` trailing text", "KEY=\"orvo://shop/stripe\" trailing text"},
      {"KEY=\"abc\"\t#", "KEY=orvo://shop/stripe\t#"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string rewritten = rewriteEntries(text, {0}, kStripe);
    EXPECT_EQ(rewritten, expected) << testing::PrintToString(text);
    const Entries back = DotEnv::parse(rewritten);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back[0].reference(), kStripe) << testing::PrintToString(rewritten);
  }
}

TEST(DotEnvRewrite, AvoidsClosingAnEarlierUnclosedQuote) {
  // A's double quote is never closed; a double quote written for B would
  // close it and swallow B, so B's reference goes into backquotes, and
  // into neither when a backquote is left open as well.
  const std::pair<std::string, std::string> cases[] = {
      {"A=\"open\nB='abc'#x", "A=\"open\nB=`orvo://shop/stripe`#x"},
      {"A=\"open\nC=`open\nB='abc' x", "A=\"open\nC=`open\nB=orvo://shop/stripe # x"},
  };
  for (const auto& [text, expected] : cases) {
    const Entries before = DotEnv::parse(text);
    const std::string rewritten = rewriteEntries(text, {before.size() - 1}, kStripe);
    EXPECT_EQ(rewritten, expected);
    const Entries after = DotEnv::parse(rewritten);
    ASSERT_EQ(after.size(), before.size()) << testing::PrintToString(rewritten);
    EXPECT_EQ(after[0].value, "\"open");
    EXPECT_EQ(after.back().reference(), kStripe);
  }
}

TEST(DotEnvRewrite, KeepsBytesOfTextThatIsNotUtf8) {
  EXPECT_EQ(rewriteEntries("# caf\xE9\nK=v", {0}, kStripe), "# caf\xE9\nK=orvo://shop/stripe");
}

TEST(DotEnvRewrite, RepairsACharacterThatARangeSplits) {
  const DotEnvEntry split{"K", "", Quote::none, false, 1, 3, 4};
  EXPECT_EQ(DotEnv::rewrite("K=\xC3\xA9", {{split, kStripe}}), "K=\xEF\xBF\xBDorvo://shop/stripe");
}

// Builds random .env texts from the constructs the parser knows, awkward
// ones included: quotes of every kind with escapes and line breaks inside,
// quotes left open, text after closing quotes, comments, CR LF endings.
class EnvTextGenerator {
 public:
  explicit EnvTextGenerator(unsigned seed) : random_(seed) {}

  std::string text() {
    std::string out = chance(10) ? kMark : "";
    for (int lines = between(0, 8); lines > 0; --lines) out += line() + pick(kLineEnds);
    if (chance(50)) out += line();
    return out;
  }

  OrvoReference reference() {
    return {word(kReferenceCharacters, 1, 4), word(kReferenceCharacters, 1, 4)};
  }

  bool chance(int percent) { return between(1, 100) <= percent; }

 private:
  static inline const std::vector<std::string> kLineEnds = {"\n", "\n", "\r\n"};
  static inline const std::vector<std::string> kValueCharacters = {
      "a",  "Z", "1",  " ", "\t", "#",  "=",        "$",       "{", "}",
      "\\", "'", "\"", "`", "\n", "\r", "\xC3\xA9", "orvo://", "/", "%"};
  static inline const std::vector<std::string> kReferenceCharacters = {
      "a", "Z", "/", "%", " ", "\t", "\n", "#", "\"", "'", "`", "\\", "$", "\xC3\xA9", "~"};
  static inline const std::vector<std::string> kAfterQuote = {
      "", "", " # note", "#x", " trailing", "x", "\t", " \"", " '", " `"};

  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  const std::string& pick(const std::vector<std::string>& options) {
    return options[static_cast<std::size_t>(between(0, static_cast<int>(options.size()) - 1))];
  }

  std::string word(const std::vector<std::string>& characters, int low, int high) {
    std::string out;
    for (int n = between(low, high); n > 0; --n) out += pick(characters);
    return out;
  }

  std::string line() {
    switch (between(0, 9)) {
      case 0:
        return "# " + word(kValueCharacters, 0, 5);
      case 1:
        return chance(50) ? "" : "  \t";
      case 2:
        return word(kValueCharacters, 1, 6);  // most likely not an assignment
      default:
        return assignment();
    }
  }

  std::string assignment() {
    std::string out = chance(20) ? " " : "";
    if (chance(30)) out += chance(50) ? "export " : "export\t ";
    out += pick({"KEY", "A", "_b.c-d", "DATABASE_URL", "export"});
    out += chance(20) ? " = " : "=";
    switch (between(0, 4)) {
      case 0:
      case 1:
        return out + word(kValueCharacters, 0, 8);
      default: {
        const std::string quote = pick({"'", "\"", "`"});
        std::string body = word(kValueCharacters, 0, 8);
        body.erase(std::remove(body.begin(), body.end(), quote[0]), body.end());
        const bool closed = chance(90);
        return out + quote + body + (closed ? quote + pick(kAfterQuote) : "");
      }
    }
  }

  std::mt19937 random_;
};

// Whether `out` is `text` with each range of `ranges` (in increasing order)
// replaced by one of the forms in which rewrite writes `references`.
bool isTextWithRangesReplaced(const std::string& text, const std::string& out,
                              const std::vector<DotEnv::Replacement>& ranges) {
  std::size_t inText = 0;
  std::size_t inOut = 0;
  for (const DotEnv::Replacement& r : ranges) {
    const std::size_t keep = r.entry.valueStart - inText;
    if (out.compare(inOut, keep, text, inText, keep) != 0) return false;
    inOut += keep;
    inText = r.entry.valueEnd;
    const std::string bare = r.reference.description();
    bool matched = false;
    for (const std::string& form : {bare, "\"" + bare + "\"", "`" + bare + "`", bare + " #"}) {
      if (out.compare(inOut, form.size(), form) == 0) {
        inOut += form.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return out.compare(inOut, std::string::npos, text, inText, std::string::npos) == 0;
}

TEST(DotEnvRewrite, ReadsBackTheReferencesAndKeepsEveryOtherByte) {
  EnvTextGenerator generator(1234);
  int replaced = 0;
  for (int round = 0; round < 500; ++round) {
    const std::string text = generator.text();
    const Entries entries = DotEnv::parse(text);
    std::vector<DotEnv::Replacement> replacements;
    std::vector<std::optional<OrvoReference>> expected;
    for (const DotEnvEntry& entry : entries) {
      if (generator.chance(60)) {
        replacements.push_back({entry, generator.reference()});
        expected.push_back(replacements.back().reference);
      } else {
        expected.push_back(std::nullopt);
      }
    }
    replaced += static_cast<int>(replacements.size());
    // Given in shuffled order: rewrite orders them itself.
    std::vector<DotEnv::Replacement> shuffled = replacements;
    if (round % 4 == 0) {
      // A reversed range, to be passed over, also among the others.
      shuffled.push_back({DotEnvEntry{"X", "", Quote::none, false, 1, 1, 0}, kStripe});
    }
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(round)));
    const std::string out = DotEnv::rewrite(text, shuffled);

    SCOPED_TRACE(testing::PrintToString(text) + " -> " + testing::PrintToString(out));
    EXPECT_TRUE(isTextWithRangesReplaced(text, out, replacements));
    const Entries back = DotEnv::parse(out);
    ASSERT_EQ(back.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (expected[i]) {
        EXPECT_EQ(back[i].reference(), expected[i]);
      } else {
        EXPECT_EQ(back[i].name, entries[i].name);
        EXPECT_EQ(back[i].value, entries[i].value);
        EXPECT_EQ(back[i].quote, entries[i].quote);
      }
    }
  }
  EXPECT_GT(replaced, 500);  // the generator must give the property something to check
}

TEST(DotEnvEnvironment, SplitsPlainValuesFromReferences) {
  const DotEnv::Environment environment =
      DotEnv::environment(DotEnv::parse("A=1\nB=orvo://shop/stripe\nC='orvo://shop/stripe'\n"
                                        "D=orvo://shop\nE=\"orvo://shop/x\""));
  EXPECT_EQ(environment.plain, (std::map<std::string, std::string>{
                                   {"A", "1"}, {"C", "orvo://shop/stripe"}, {"D", "orvo://shop"}}));
  EXPECT_EQ(environment.references,
            (std::map<std::string, OrvoReference>{{"B", kStripe}, {"E", {"shop", "x"}}}));
}

TEST(DotEnvEnvironment, LastEntryForANameDecides) {
  const DotEnv::Environment plainLast =
      DotEnv::environment(DotEnv::parse("A=orvo://shop/x\nA=plain"));
  EXPECT_EQ(plainLast.plain, (std::map<std::string, std::string>{{"A", "plain"}}));
  EXPECT_TRUE(plainLast.references.empty());

  const DotEnv::Environment referenceLast =
      DotEnv::environment(DotEnv::parse("A=plain\nA=orvo://shop/x"));
  EXPECT_TRUE(referenceLast.plain.empty());
  EXPECT_EQ(referenceLast.references, (std::map<std::string, OrvoReference>{{"A", {"shop", "x"}}}));
  EXPECT_TRUE(DotEnv::environment({}).plain.empty());
}

// Every field of an entry, the name and the value byte for byte.
auto fieldsOf(const DotEnvEntry& entry) {
  return std::tuple(entry.name, entry.value, entry.quote, entry.exported, entry.line,
                    entry.valueStart, entry.valueEnd);
}

// Checks that parseCompact gives, field for field and byte for byte, the
// entries that parse gives for `text`, and the same references, with every
// value valid UTF-8 whatever the text's bytes.
void expectCompactEntriesOfParse(const std::string& text) {
  SCOPED_TRACE(testing::PrintToString(text));
  const Entries owned = DotEnv::parse(text);
  const DotEnvEntries compact = DotEnv::parseCompact(text);
  ASSERT_EQ(compact.size(), owned.size());
  std::size_t i = 0;
  for (const DotEnvEntryView& view : compact) {
    const DotEnvEntry& entry = owned[i++];
    EXPECT_EQ(fieldsOf(view.entry()), fieldsOf(entry));
    EXPECT_TRUE(text::isValidUtf8(view.value)) << testing::PrintToString(view.value);
    EXPECT_EQ(view.reference(), entry.reference());
    EXPECT_EQ(view.interpolates(), entry.interpolates());
  }
  EXPECT_EQ(compact.entries(), owned);
}

// Whether parse and parseCompact give for `text` the entries of the
// byte-at-a-time reader, field for field and byte for byte.
testing::AssertionResult readsAsTheBytewiseReader(const std::string& text) {
  const Entries expected = DotEnv::testing::parseBytewise(text);
  try {
    for (const Entries& entries : {DotEnv::parse(text), DotEnv::parseCompact(text).entries()}) {
      bool same = entries.size() == expected.size();
      for (std::size_t i = 0; same && i < entries.size(); ++i) {
        same = fieldsOf(entries[i]) == fieldsOf(expected[i]);
      }
      if (!same) {
        return testing::AssertionFailure()
               << testing::PrintToString(text) << " gives " << testing::PrintToString(entries)
               << ", read a byte at a time " << testing::PrintToString(expected);
      }
    }
  } catch (const std::exception& error) {
    return testing::AssertionFailure()
           << testing::PrintToString(text) << " throws " << error.what();
  }
  return testing::AssertionSuccess();
}

TEST(DotEnvParse, ReadsAsTheBytewiseReader) {
  for (const auto& c : kParseCases) EXPECT_TRUE(readsAsTheBytewiseReader(c.text));
  for (const std::string& text : kTextsWithoutEntries) {
    EXPECT_TRUE(readsAsTheBytewiseReader(text));
  }
  std::mt19937 random(25);
  EnvTextGenerator generator(25);
  for (int round = 0; round < 2000; ++round) {
    ASSERT_TRUE(readsAsTheBytewiseReader(arbitraryText(random, round % 10 == 0)));
    ASSERT_TRUE(readsAsTheBytewiseReader(generator.text()));
  }
}

// The readers pass over sixteen bytes at a time, or eight, from where a
// scan starts, and the bytes that end a scan or change its course (an
// escape taken along, a closing quote, a line break, a "#" after a blank, a
// character of several bytes) are those whose place in a block matters.
// Each stands here at every offset through three blocks after the value's
// opening, and the text ends at every offset of a block after it.
TEST(DotEnvParse, ReadsAsTheBytewiseReaderAcrossBlockEdges) {
  const std::string openings[] = {"K=", "K=\"", "K='", "K=`"};
  const std::string pieces[] = {
      "\\\"bbb\"", "\\\\\"", "\\\\\\\"x\"", "\\n",      "\\q",  "\\",
      "\"",        "'",      "`",           "\r\n",     "\n",   " #c",
      "\t#",       "#",      "\xC3\xA9",    "\xE2\x82", "\xFF", "\xF0\x9F\x98\x80",
      "\\\r\n"};
  const std::string endings[] = {"", "\"", "'\n", "`\r\nB=2", "\nB=\"x\\\"\"\n"};
  for (const std::string& opening : openings) {
    for (const std::string& piece : pieces) {
      for (const std::string& ending : endings) {
        for (std::size_t lead = 0; lead <= 48; ++lead) {
          for (std::size_t tail = 0; tail <= 16; ++tail) {
            const std::string text =
                opening + std::string(lead, 'a') + piece + std::string(tail, 'b') + ending;
            ASSERT_TRUE(readsAsTheBytewiseReader(text));
          }
        }
      }
    }
  }
}

// Names are passed over sixteen bytes at a time too: every byte value ends
// one, or goes on with it, at every offset through three blocks.
TEST(DotEnvParse, ReadsNamesAsTheBytewiseReaderAcrossBlockEdges) {
  for (int c = 0; c < 256; ++c) {
    for (std::size_t length = 0; length <= 48; ++length) {
      const std::string text = "_" + std::string(length, 'n') + static_cast<char>(c) + "n=v\nB=1";
      ASSERT_TRUE(readsAsTheBytewiseReader(text));
    }
  }
}

TEST(DotEnvParseCompact, GivesTheEntriesOfParse) {
  for (const auto& c : kParseCases) expectCompactEntriesOfParse(c.text);
  for (const std::string& text : kTextsWithoutEntries) expectCompactEntriesOfParse(text);
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    expectCompactEntriesOfParse(arbitraryText(random, round % 10 == 0));
  }
  EnvTextGenerator generator(4321);
  for (int round = 0; round < 2000; ++round) expectCompactEntriesOfParse(generator.text());
}

TEST(DotEnvParseCompact, ValuesPointIntoTheTextUnlessChanged) {
  const std::pair<std::string, bool> cases[] = {
      {"K=plain value  # note", true},
      {"K='a\\nb\r\nc'", true},  // apostrophes keep every byte
      {"K=\"no escapes\"", true},
      {"K=\"a\\qb\"", true},  // a backslash that escapes nothing stays
      {"K=`x\ny`", true},
      {"K=caf\xC3\xA9", true},
      {"K=\"a\\nb\"", false},
      {"K=\"x\r\ny\"", false},
      {"K=`x\r\ny`", false},
      {"K=a\xFF", false},
      {"K='\xC3'", false},
      {"K=\"\xFF\\n\"", false},
  };
  for (const auto& [text, inText] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    const DotEnvEntries entries = DotEnv::parseCompact(text);
    ASSERT_EQ(entries.size(), 1u);
    const DotEnvEntryView view = entries[0];
    EXPECT_EQ(view.name.data(), text.data());
    const auto* begin = std::to_address(std::as_const(text).begin());
    const bool valueInText =
        std::less_equal<>()(begin, view.value.data()) &&
        std::less_equal<>()(view.value.data() + view.value.size(), begin + text.size());
    EXPECT_EQ(valueInText, inText);
    EXPECT_EQ(view.value, DotEnv::parse(text)[0].value);
  }
}

TEST(DotEnvParseCompact, CopiesAndMovesKeepTheirChangedValues) {
  // Values short enough to live inside the string that holds them, as well
  // as long ones, which move with their heap block.
  for (const std::string& text : {std::string("A=\"x\\n\"\nB=plain\nC=\xFF"),
                                  "A=\"" + std::string(100, 'x') + "\\n\"\nB=plain\nC=\xFF"}) {
    const Entries expected = DotEnv::parse(text);
    std::optional<DotEnvEntries> original = DotEnv::parseCompact(text);
    const DotEnvEntries copy = *original;
    DotEnvEntries moved = std::move(*original);
    original.reset();
    EXPECT_EQ(copy.entries(), expected);
    EXPECT_EQ(moved.entries(), expected);
  }
}

// One DotEnvEntries read again and again, into texts longer and shorter,
// with changed values and without: nothing of an earlier text may show.
TEST(DotEnvParseCompact, ReadingIntoUsedEntriesGivesOnlyTheNewText) {
  const std::string texts[] = {
      "A=\"x\\n\"\nB=plain\nC=\xFF\nD=`a\r\nb`",
      "ONLY=one",
      "",
      "K1=\"\\t\"\nK2='kept'\nK3=\"y\\\\z\"\nK4=v\nK5=\"\\$HOME\"\nK6=w",
      "# a comment, no entries\n\n",
      "A=\"x\\n\"",
  };
  DotEnvEntries entries;
  EnvTextGenerator generator(99);
  for (int round = 0; round < 3; ++round) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::PrintToString(text));
      DotEnv::parseCompact(text, entries);
      EXPECT_EQ(entries.entries(), DotEnv::parse(text));
    }
    const std::string generated = generator.text();
    DotEnv::parseCompact(generated, entries);
    EXPECT_EQ(entries.entries(), DotEnv::parse(generated));
  }
}

TEST(DotEnvParseCompact, EmptyTextGivesNoEntries) {
  const DotEnvEntries entries = DotEnv::parseCompact("");
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(entries.begin(), entries.end());
  EXPECT_TRUE(DotEnvEntries().empty());
}

}  // namespace
}  // namespace orvo
