/*
 * Pins the help and usage texts, mostly character by character, against the real catalog. The wrap
 * tests come first and use small made-up paragraphs; the later ones take whole texts from text()
 * and usage() and check either the exact wording or the layout rules, such as spacing and line
 * width. Because the expected wording is written out here and in the golden files, a change to the
 * catalog's texts usually needs a matching change there.
 */
#include "orvo/help/rendering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvo/base/text.hpp"

namespace orvo::CommandHelp {
namespace {

using Lines = std::vector<std::string>;

// The lines of a help text, which must end in exactly one line feed.
Lines splitLines(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text does not end in a line feed";
      // Without this break, npos + 1 would wrap round to 0 and the loop would start over without
      // end.
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Binary mode keeps the file's line feeds and other bytes unchanged on every platform. A file that
// cannot be opened fails the EXPECT and gives an empty string, so the caller's comparison fails
// too. ASSERT_TRUE cannot stand here, since it needs a function returning void.
std::string readGolden(int width) {
  const std::string path = std::string(ORVO_SOURCE_DIR) + "/orvo/help/testdata/overview-" +
                           std::to_string(width) + ".txt";
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Needs an "exec" entry in the catalog. The syntax is copied once into a static, so the returned
// reference stays valid for the whole run.
const std::string& execSyntax() {
  static const std::string syntax = command("exec")->syntax;
  return syntax;
}

struct WrapCase {
  // The views point at string literals, so the cases need not own their text or indent.
  std::string_view text;
  int width;
  std::string_view indent;
  Lines expected;
};

TEST(CommandHelpWrap, BreaksBetweenWordsAtTheWidth) {
  // The last case shows the indent being counted without splitting anything: eight spaces and
  // "word" make 12 characters at width 1, yet the word stays whole, because a line without a word
  // takes any word.
  const std::vector<WrapCase> cases = {
      {"a bb ccc", 4, "", {"a bb", "ccc"}},  // a line may reach the width
      {"a bb ccc", 3, "", {"a", "bb", "ccc"}},
      {"  a   bb  ", 10, "--", {"--a bb"}},              // runs of spaces are one break
      {"abcdefgh ij", 3, "  ", {"  abcdefgh", "  ij"}},  // a long word stands alone
      {"a\tb c\nd", 3, "", {"a\tb", "c\nd"}},            // only U+0020 separates words
      {"one two", 0, "", {"one", "two"}},                // no minimum width
      {"one two", -5, "    ", {"    one", "    two"}},
      {"word", 1, "        ", {"        word"}},  // the indent counts, but never splits
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(wrap(c.text, c.width, c.indent), c.expected)
        << '"' << c.text << "\" width " << c.width << " indent \"" << c.indent << '"';
  }
}

// A line holding only its indent must never come out, whatever the indent.
TEST(CommandHelpWrap, TextWithoutWordsGivesNoLines) {
  for (std::string_view indent : {"", "  ", "------"}) {
    EXPECT_TRUE(wrap("", 10, indent).empty());
    EXPECT_TRUE(wrap("   ", 10, indent).empty());
  }
}

TEST(CommandHelpWrap, CountsUserPerceivedCharactersNotBytes) {
  // “café” is… › with é written as e and a combining acute accent: twelve
  // characters in 25 bytes.
  const std::string_view text = "\u201Ccafe\u0301\u201D is\u2026 \u203A";
  // The widths below are chosen around this count, so the test stops here if it differs. The name
  // before :: is looked up among namespaces and types only, so the local `text` does not hide the
  // namespace.
  ASSERT_EQ(text::characterCount(text), 12u);
  EXPECT_EQ(wrap(text, 12, ""), Lines{std::string(text)});
  // One less than the whole text: the first two words take 10 characters, and 10 + 1 + 1 = 12
  // exceeds 11. The extra parentheses keep the comma in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(wrap(text, 11, ""), (Lines{"\u201Ccafe\u0301\u201D is\u2026", "\u203A"}));
  EXPECT_EQ(wrap(text, 14, "  "), Lines{"  " + std::string(text)});
  EXPECT_EQ(wrap(text, 13, "  "), (Lines{"  \u201Ccafe\u0301\u201D is\u2026", "  \u203A"}));
}

TEST(CommandHelpText, StatusAtWidth40) {
  // The line ending in "Orvo.” and" has 39 characters but 43 bytes, so counting bytes would push
  // "and" down. In the note, "Apps)." would make 34 + 1 + 6 = 41 characters and therefore wraps.
  EXPECT_EQ(text("status", 40),
            "  orvo status\n"
            "      Checks that Orvo is running and\n"
            "      answers this app, and says how\n"
            "      many keys agents can use.\n"
            "\n"
            "      $ orvo status\n"
            "        Prints \u201CConnected to Orvo.\u201D and\n"
            "        the count.\n"
            "\n"
            "      The first time from an app, Orvo\n"
            "      asks you to allow it (Orvo \u203A\n"
            "      Apps).\n");
}

TEST(CommandHelpText, CommandWithoutNotesEndsAfterItsLastExample) {
  // The summary breaks after "they" because "are," with its comma would make 76 + 1 + 4 = 81
  // characters.
  EXPECT_EQ(text("disconnect", 80),
            "  orvo disconnect AGENT\n"
            "      Takes Orvo out of an agent's settings. Its other settings stay as they\n"
            "      are, and a backup is kept next to each file.\n"
            "\n"
            "      $ orvo disconnect codex\n"
            "        Codex no longer starts Orvo.\n");
}

TEST(CommandHelpText, InternalCommandIsOneUnindentedParagraph) {
  // The first line has 39 characters. With the two-space indent the overview uses it would have
  // 41, and "agents" would wrap.
  EXPECT_EQ(text("mcp", 40),
            "orvo mcp: The MCP server your AI agents\n"
            "start. orvo connect sets it up; you\n"
            "never type it.\n");
  EXPECT_EQ(text("hook", 80),
            "orvo hook: Run by an agent's hooks to mask stored keys in what it sees.\n");
}

TEST(CommandHelpText, UnknownWordsAndHelpGiveNothing) {
  // Names match exactly, including case and trailing spaces. The empty string counts as a word
  // that names nothing; only an absent word asks for the overview.
  for (std::string_view word : {"help", "Exec", "", "MCP", "nope", "exec "}) {
    EXPECT_EQ(text(word, 80), std::nullopt) << '"' << word << '"';
  }
}

TEST(CommandHelpText, OverviewMatchesGoldenFiles) {
  for (int width : {40, 80, 120}) {
    EXPECT_EQ(text(std::nullopt, width), readGolden(width)) << "width " << width;
  }
}

TEST(CommandHelpText, OverviewPutsOneEmptyLineBeforeEveryCommandBlock) {
  const Lines headings = {"USE KEYS IN A COMMAND", "BRING KEYS IN", "FIND LEAKS",
                          "CONNECT AI AGENTS", "CHECK THINGS"};
  const Lines lines = splitLines(*text(std::nullopt, 80));
  // Stops before groups() is indexed by the headings' positions below.
  ASSERT_EQ(groups().size(), headings.size());
  for (std::size_t g = 0; g < headings.size(); ++g) {
    const std::vector<Command>& groupCommands = groups()[g].commands;
    for (std::size_t i = 0; i < groupCommands.size(); ++i) {
      const auto at = std::find(lines.begin(), lines.end(), "  " + groupCommands[i].syntax);
      ASSERT_NE(at, lines.end()) << groupCommands[i].name;
      // Keeps at - 1 and at - 2 inside the vector before they are read.
      ASSERT_GE(at - lines.begin(), 2);
      EXPECT_EQ(*(at - 1), "") << groupCommands[i].name;
      // The first block stands below the heading, the others below the
      // previous block's last line.
      if (i == 0) {
        EXPECT_EQ(*(at - 2), headings[g]);
      } else {
        EXPECT_NE(*(at - 2), "") << groupCommands[i].name;
      }
    }
  }
}

// The overview's lines that are never wrapped: headings, syntax lines and
// example lines.
std::set<std::string> unwrappedOverviewLines() {
  // These entries must match the output exactly, indents included; a line missing here would be
  // held to the width limit in the test that uses this set.
  std::set<std::string> lines = {"USE KEYS IN A COMMAND",
                                 "BRING KEYS IN",
                                 "FIND LEAKS",
                                 "CONNECT AI AGENTS",
                                 "CHECK THINGS",
                                 "RUN BY YOUR AGENTS",
                                 "More on one command: orvo help COMMAND"};
  for (const Command& each : commands()) {
    lines.insert("  " + each.syntax);
    for (const Example& example : each.examples) lines.insert("      $ " + example.command);
  }
  return lines;
}

TEST(CommandHelpText, WrappedLinesFitUnlessOneWordOrUnwrapped) {
  const std::set<std::string> unwrapped = unwrappedOverviewLines();
  for (int width : {1, 20, 40, 80, 120}) {
    const std::string overview = *text(std::nullopt, width);
    ASSERT_EQ(overview.back(), '\n');
    // Together with the check above, this means exactly one line feed at the end.
    ASSERT_NE(overview.substr(overview.size() - 2), "\n\n");
    for (const std::string& line : splitLines(overview)) {
      if (line.empty() || unwrapped.contains(line)) continue;
      EXPECT_NE(line.back(), ' ') << "width " << width << ": \"" << line << '"';
      const std::size_t wordStart = line.find_first_not_of(' ');
      // The search starts after the indent, whose own spaces would otherwise make every indented
      // line look like several words.
      const bool oneWord = line.find(' ', wordStart) == std::string::npos;
      if (!oneWord) {
        EXPECT_LE(text::characterCount(line), static_cast<std::size_t>(width))
            << "width " << width << ": \"" << line << '"';
      }
    }
  }
}

TEST(CommandHelpText, ExecSyntaxStaysOnOneLineAtAnyWidth) {
  // Makes the narrower widths meaningful: a syntax line of 80 characters or fewer could stay whole
  // at width 80 even if it were wrapped.
  ASSERT_GT(text::characterCount(execSyntax()), 80u);
  for (int width : {0, 40, 80, 200}) {
    for (const auto& help : {text(std::nullopt, width), text("exec", width)}) {
      const Lines lines = splitLines(*help);
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  " + execSyntax()), lines.end()) << width;
    }
  }
  const Lines usageLines = splitLines(usage());
  EXPECT_NE(std::find(usageLines.begin(), usageLines.end(), "  " + execSyntax()), usageLines.end());
  EXPECT_EQ(splitLines(usage("exec")).front(), "usage: " + execSyntax());
}

TEST(CommandHelpUsage, GeneralTextListsEverySyntaxLine) {
  // Holds the catalog's order as well as its wording. The internal commands do not appear.
  EXPECT_EQ(usage(),
            "usage:\n"
            "  orvo exec [--env VAR=project/name \u2026] [--env-file FILE] [--timeout SECONDS] -- "
            "COMMAND [ARGS\u2026]\n"
            "  orvo import FILE\u2026 [--project PROJECT]\n"
            "  orvo scan [PATH\u2026]\n"
            "  orvo connect AGENT [--no-masking]\n"
            "  orvo disconnect AGENT\n"
            "  orvo agents\n"
            "  orvo hooks install | uninstall | status\n"
            "  orvo status\n"
            "  orvo whoami\n"
            "  orvo help [COMMAND]\n"
            "\n"
            "Run \u201Corvo help\u201D for what each command does.\n");
}

TEST(CommandHelpUsage, OneCommandIsTwoLines) {
  EXPECT_EQ(usage("scan"),
            "usage: orvo scan [PATH\u2026]\nRun \u201Corvo help scan\u201D for details.\n");
}

TEST(CommandHelpUsage, NoSuchCommandGivesTheGeneralText) {
  // "mcp" and "hook" have help through text() but no usage text of their own, so they fall back
  // like unknown words.
  for (std::string_view word : {"nope", "mcp", "hook", "help", "Scan", ""}) {
    EXPECT_EQ(usage(word), usage()) << '"' << word << '"';
  }
}

}  // namespace
}  // namespace orvo::CommandHelp
