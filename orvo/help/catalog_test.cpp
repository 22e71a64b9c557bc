/*
 * Tests the catalog's contents, its look-ups, and the equality and hashing of its records. The
 * expected names, counts and agent list are written out as literals, so a change to the catalog's
 * commands or to the set of agents needs a matching change here. The first test races several
 * threads to the catalog's first use; the others read the built data or work on copies of it.
 */
#include "orvo/help/catalog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "orvo/agents/agent_kind.hpp"
#include "orvo/help/internal/agents_note.hpp"

namespace orvo::CommandHelp {
namespace {

// Kept first in the file so that, run as a whole, this binary reaches the
// catalog here for the first time (CTest also runs each case on its own).
TEST(CommandHelpCatalog, FirstUseFromManyThreadsBuildsOneCatalog) {
  constexpr int kThreads = 8;
  // Holds every thread until all eight have arrived, so that their first calls to groups() fall as
  // close together as possible.
  std::barrier start(kThreads);
  // Each thread writes only its own slot, so the arrays need no lock; the main thread reads them
  // after the joins.
  std::array<const std::vector<Group>*, kThreads> seenGroups{};
  std::array<const std::vector<Internal>*, kThreads> seenInternals{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seenGroups[i] = &groups();
      seenInternals[i] = &runByAgents();
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kThreads; ++i) {
    // Compares addresses, not contents: a second catalog with equal data would still fail.
    EXPECT_EQ(seenGroups[i], &groups()) << i;
    EXPECT_EQ(seenInternals[i], &runByAgents()) << i;
  }
  // ASSERT stops the test here on a wrong size, before groups()[3] is indexed below.
  ASSERT_EQ(groups().size(), 5u);
  // The connect command's note is computed while the catalog is built, so this shows that the
  // build ran to completion with the agent list in place.
  EXPECT_EQ(groups()[3].commands[0].notes,
            std::vector<std::string>{
                "AGENT is one of: claude-code, cursor, codex, claude-desktop, vscode."});
  ASSERT_EQ(runByAgents().size(), 2u);
  EXPECT_EQ(runByAgents()[1].name, "hook");
}

TEST(CommandHelpCatalog, GroupsHoldTheirCommandsInOrder) {
  struct Row {
    std::string title, symbol;
    std::vector<std::string> commands;
  };
  const std::vector<Row> expected = {
      {"Use keys in a command", "play.rectangle", {"exec"}},
      {"Bring keys in", "square.and.arrow.down", {"import"}},
      {"Find leaks", "doc.text.magnifyingglass", {"scan"}},
      {"Connect AI agents", "sparkles", {"connect", "disconnect", "agents", "hooks"}},
      {"Check things", "checkmark.circle", {"status", "whoami"}},
  };
  // Has to stop the test on a mismatch, since the loop indexes groups() by the expected count.
  ASSERT_EQ(groups().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Group& group = groups()[i];
    EXPECT_EQ(group.title, expected[i].title);
    EXPECT_EQ(group.id(), group.title);
    EXPECT_EQ(group.symbol, expected[i].symbol);
    std::vector<std::string> names;
    for (const Command& each : group.commands) names.push_back(each.name);
    EXPECT_EQ(names, expected[i].commands) << group.title;
  }
}

// Recounts by walking the groups, then checks the totals and the flattened views against that
// count.
TEST(CommandHelpCatalog, CountsFollowFromTheData) {
  std::size_t commandCount = 0, exampleCount = 0, noteCount = 0;
  for (const Group& group : groups()) {
    for (const Command& each : group.commands) {
      ++commandCount;
      exampleCount += each.examples.size();
      noteCount += each.notes.size();
    }
  }
  EXPECT_EQ(groups().size(), 5u);
  EXPECT_EQ(commandCount, 9u);
  EXPECT_EQ(exampleCount, 15u);
  EXPECT_EQ(noteCount, 9u);
  EXPECT_EQ(commands().size(), commandCount);
  // The 1 is "help", giving 9 + 2 + 1 = 12. As allNames() is a set, a name used twice would make
  // it smaller and fail here.
  EXPECT_EQ(allNames().size(), commandCount + runByAgents().size() + 1);
  EXPECT_EQ(allNames().size(), 12u);
}

TEST(CommandHelpCatalog, EveryCommandIsWellFormed) {
  for (const Command& each : commands()) {
    EXPECT_EQ(each.id(), each.name);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(each.syntax.rfind("orvo " + each.name, 0), 0u) << each.syntax;
    EXPECT_FALSE(each.summary.empty()) << each.name;
    ASSERT_FALSE(each.examples.empty()) << each.name;
    for (const Example& example : each.examples) {
      EXPECT_EQ(example.command.rfind("orvo " + each.name, 0), 0u) << example.command;
      EXPECT_FALSE(example.explanation.empty()) << example.command;
    }
  }
}

TEST(CommandHelpCommands, AreGroupByGroupInCatalogOrder) {
  std::vector<std::string> names;
  for (const Command& each : commands()) names.push_back(each.name);
  EXPECT_EQ(names, (std::vector<std::string>{"exec", "import", "scan", "connect", "disconnect",
                                             "agents", "hooks", "status", "whoami"}));
}

// Compares sets, so this checks which names are accepted and not their order.
TEST(CommandHelpAllNames, AreTheCommandsTheInternalsAndHelp) {
  EXPECT_EQ(allNames(),
            (std::set<std::string>{"exec", "import", "scan", "connect", "disconnect", "agents",
                                   "hooks", "status", "whoami", "mcp", "hook", "help"}));
}

TEST(CommandHelpCommandNamed, FindsOnlyExactCommandNames) {
  const auto exec = command("exec");
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->name, "exec");
  EXPECT_EQ(*exec, commands().front());
  // Covers a wrong case, an abbreviation, a trailing blank, the two internal commands, "help" and
  // the empty string.
  for (std::string_view word : {"Exec", "ex", "exec ", "mcp", "hook", "help", ""}) {
    EXPECT_EQ(command(word), std::nullopt) << '"' << word << '"';
  }
}

TEST(CommandHelpConnectNote, ListsTheAgentsInDeclaredOrder) {
  const auto connect = command("connect");
  ASSERT_TRUE(connect.has_value());
  // Ties the stored note to the function that makes it; the literal below also pins the wording
  // and the order of the agents.
  EXPECT_EQ(connect->notes, std::vector<std::string>{internal::agentsNote(AgentKind::allCases())});
  EXPECT_EQ(connect->notes.front(),
            "AGENT is one of: claude-code, cursor, codex, claude-desktop, vscode.");
}

TEST(CommandHelpConnectNote, FollowsAnotherSetOfAgents) {
  // In the opposite order to the full list, which shows that agentsNote keeps the order it is
  // given.
  const std::array<AgentKind, 2> two = {AgentKind::vscode, AgentKind::claudeCode};
  EXPECT_EQ(internal::agentsNote(two), "AGENT is one of: vscode, claude-code.");
  const std::array<AgentKind, 1> one = {AgentKind::codex};
  EXPECT_EQ(internal::agentsNote(one), "AGENT is one of: codex.");
}

// The command texts are the same, so only the explanation can tell the two apart.
TEST(CommandHelpRecords, ExamplesDifferingOnlyInExplanationAreNotEqual) {
  const Example a{"orvo scan", "One."};
  const Example b{"orvo scan", "Two."};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (Example{"orvo scan", "One."}));
}

TEST(CommandHelpRecords, TextsCompareAndHashByCanonicalEquivalence) {
  // The same word spelled with one code point, U+00E9, and below with "e" followed by the
  // combining accent U+0301: different bytes, but canonically equivalent.
  const Example composed{"orvo caf\u00E9", "x"};
  const Example decomposed{"orvo cafe\u0301", "x"};
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(std::hash<Example>{}(composed), std::hash<Example>{}(decomposed));
  EXPECT_EQ((Internal{"caf\u00E9", "x"}), (Internal{"cafe\u0301", "x"}));
}

TEST(CommandHelpRecords, EveryFieldTakesPartInEqualityAndHash) {
  const Command base = *command("status");
  // Applies one change to a fresh copy, so each variant differs from `base` in a single respect.
  auto changed = [&](auto mutate) {
    Command copy = base;
    mutate(copy);
    return copy;
  };
  const std::vector<Command> variants = {
      changed([](Command& c) { c.name = "statuz"; }),
      changed([](Command& c) { c.syntax += " "; }),
      changed([](Command& c) { c.summary = ""; }),
      changed([](Command& c) {
        // A longer list, while the next variant changes a text inside the existing example;
        // together they cover the list's length and its elements.
        c.examples.push_back({"orvo status", "Again."});
      }),
      changed([](Command& c) { c.examples[0].explanation = "Other."; }),
      changed([](Command& c) { c.notes.clear(); }),
      changed([](Command& c) { c.notes.push_back(""); }),
  };
  // Collects hash values, not commands, so two variants with the same hash would merge into one
  // entry.
  std::unordered_set<std::size_t> hashes = {std::hash<Command>{}(base)};
  for (const Command& variant : variants) {
    EXPECT_NE(variant, base);
    hashes.insert(std::hash<Command>{}(variant));
  }
  // Seven variants and the base have to give eight different hashes.
  EXPECT_EQ(hashes.size(), variants.size() + 1);
  // A second look-up returns a separate copy, which shows that the hash depends on the contents
  // and not on the object.
  EXPECT_EQ(std::hash<Command>{}(*command("status")), std::hash<Command>{}(base));
}

TEST(CommandHelpRecords, GroupsCompareByTitleSymbolAndCommands) {
  const Group& first = groups().front();
  Group other = first;
  EXPECT_EQ(other, first);
  EXPECT_EQ(std::hash<Group>{}(other), std::hash<Group>{}(first));
  other.symbol = "star";
  EXPECT_NE(other, first);
  // Restores the symbol first, so that the missing commands are the only difference left to
  // detect.
  other = first;
  other.commands.clear();
  EXPECT_NE(other, first);
}

TEST(CommandHelpRecords, SwappingTwoFieldsChangesTheHash) {
  // The fields are hashed in order, so the same texts in other fields differ.
  EXPECT_NE(std::hash<Example>{}({"a", "b"}), std::hash<Example>{}({"b", "a"}));
  EXPECT_NE(std::hash<Internal>{}({"mcp", "hook"}), std::hash<Internal>{}({"hook", "mcp"}));
}

}  // namespace
}  // namespace orvo::CommandHelp
