/*
 * Checks quoting in two ways: against expected spellings written out by hand, and by giving quoted
 * text to the real /bin/sh and comparing what comes back. The two helpers run a command and split
 * its output at NUL bytes, so that words holding spaces or line breaks stay whole. These tests
 * therefore need a POSIX system with a working shell.
 */
#include "orvo/secrettext/shell_quoting.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvo {
namespace {

// Runs `command` through /bin/sh and returns what it wrote to standard output.
std::string shellOutput(const std::string& command) {
  // unique_ptr does not call its deleter on a null pointer, so pclose runs only for a pipe that
  // was opened. The command's exit status is dropped.
  struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
  };
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  // ADD_FAILURE is used because the ASSERT macros can only return from functions that return void.
  if (!pipe) ADD_FAILURE() << "popen failed for " << command;
  std::string output;
  if (!pipe) return output;
  char buffer[4096];
  std::size_t count = 0;
  // Appending by count keeps NUL bytes in the output, which wordsShellReads depends on.
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
    output.append(buffer, count);
  return output;
}

// The words that the shell makes of `line`, each printed and ended by a NUL.
std::vector<std::string> wordsShellReads(const std::string& line) {
  // The shell's printf repeats its format until its operands run out, so each word gets its own
  // NUL. With no operands it still runs once, which would read as one empty word.
  const std::string output = shellOutput("printf '%s\\0' " + line);
  std::vector<std::string> words;
  std::size_t start = 0;
  // Each NUL closes a word, so an empty word between two NULs is kept, and nothing is added after
  // the last one.
  for (std::size_t end = output.find('\0'); end != std::string::npos;
       start = end + 1, end = output.find('\0', start)) {
    words.push_back(output.substr(start, end - start));
  }
  return words;
}

TEST(ShellQuotingQuote, LeavesSafeWordsUnchanged) {
  for (const std::string_view word :
       {"abc", "a-b_c.d/e:f=g,h%j+k", "/usr/local/bin/tool", "user@host", "ABC0123456789"}) {
    EXPECT_EQ(ShellQuoting::quote(word), word);
  }
}

TEST(ShellQuotingQuote, WrapsUnsafeWordsInApostrophes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "''"},
      {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},
      {"~/x", "'~/x'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a\nb", "'a\nb'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"a\\b", "'a\\b'"},
      {"*", "'*'"},
      {"#x", "'#x'"},
  };
  // PrintToString shows line breaks and other unprintable bytes as escapes in a failure message.
  for (const auto& [word, quoted] : cases) {
    EXPECT_EQ(ShellQuoting::quote(word), quoted) << testing::PrintToString(word);
  }
}

TEST(ShellQuotingQuote, EveryUnsafeAsciiCharacterIsQuoted) {
  // Spelled out again here so that a change to the quoting code's own set makes the test fail.
  const std::string safe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_";
  // Starts at 1 because no shell word can hold a NUL.
  for (int c = 1; c < 128; ++c) {
    const std::string word(1, static_cast<char>(c));
    const bool expectUnchanged = safe.find(word) != std::string::npos;
    EXPECT_EQ(ShellQuoting::quote(word) == word, expectUnchanged) << "character " << c;
  }
}

TEST(ShellQuotingQuote, ShellReadsBackAwkwardWords) {
  // clang-format off
  const std::string_view words[] = {
      "", "it's", "'", "''", "say \"hi\"", "line\nbreak", "\r\n", "tab\there",
      "$HOME", "${PATH}", "`id`", "$(id)", "!", "!!", "a\\b\\", "*?[]{}()", "a;b|c&d",
      "<in >out", "#comment", "~", "^x", " lead", "trail ", "-n", "--", "%s",
      "caf\xC3\xA9", "\xF0\x9F\x94\x91 key",
  };
  // clang-format on
  for (const std::string_view word : words) {
    // The outer shell undoes the quoting and passes the word to an inner one, where "sh" fills $0
    // and the word becomes $1. The word is an operand and not the format, so "%s" and "-n" print
    // as themselves. No newline is added, so the comparison is exact.
    const std::string command = "sh -c 'printf %s \"$1\"' sh " + ShellQuoting::quote(word);
    EXPECT_EQ(shellOutput(command), word) << testing::PrintToString(word);
  }
}

TEST(ShellQuotingJoin, JoinsQuotedWordsWithSpaces) {
  const std::vector<std::string> words = {"/Applications/My App/tool", "hook", "--agent", "codex"};
  EXPECT_EQ(ShellQuoting::join(words), "'/Applications/My App/tool' hook --agent codex");
  EXPECT_EQ(ShellQuoting::join({}), "");
  const std::vector<std::string> empties = {"", ""};
  // Empty words must stay visible as '' or the shell would lose them.
  EXPECT_EQ(ShellQuoting::join(empties), "'' ''");
}

TEST(ShellQuotingJoin, ShellSplitsRandomLinesIntoTheGivenWords) {
  // Words drawn from the characters that shells act on, plus ordinary ones
  // and a few UTF-8 sequences; NUL is left out because no shell word holds it.
  // clang-format off
  const std::vector<std::string> pieces = {
      "a", "Z", "9", " ", "\t", "\n", "'", "\"", "\\", "$", "`", "!", "*", "?", "[", "]",
      "{", "}", "(", ")", "&", ";", "|", "<", ">", "#", "~", "^", "=", "%", "/", "-",
      "\xC3\xA9", "\xE2\x80\xAF", "\xF0\x9F\x94\x91"};
  // clang-format on
  std::mt19937 random(20240611);
  // Both bounds are inclusive, hence the minus one. The fixed seed repeats the engine's numbers on
  // every run, though standard libraries may map them to different pieces.
  std::uniform_int_distribution<std::size_t> pieceIndex(0, pieces.size() - 1);
  std::uniform_int_distribution<int> wordLength(0, 6);
  std::uniform_int_distribution<int> wordCount(0, 5);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> words(static_cast<std::size_t>(wordCount(random)));
    for (std::string& word : words) {
      // The length counts pieces and not bytes, and a length of 0 gives an empty word.
      for (int n = wordLength(random); n > 0; --n) word += pieces[pieceIndex(random)];
    }
    const std::string line = ShellQuoting::join(words);
    // No words cannot be checked through the shell, because printf without operands would give
    // back one empty word.
    if (words.empty()) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_EQ(wordsShellReads(line), words) << line;
  }
}

}  // namespace
}  // namespace orvo
