/*
 * Checks AgentKind against a catalogue written out by hand: lookup by identifier, the order of the
 * list, the members, the notes word for word, and the hash. The members read the agents' table, so
 * an edit to a row's names, masking or note has to be repeated here.
 */
#include "orvo/agents/agent_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvo {
namespace {

using Masking = AgentKind::Masking;

struct Row {
  AgentKind kind;
  std::string_view identifier;
  std::string_view displayName;
  Masking masking;
};

// The expected values are literals and not taken from describe(), which would compare the table
// with itself. The order counts, because the list test compares by position.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {AgentKind::claudeCode, "claude-code", "Claude Code", Masking::full},
      {AgentKind::cursor, "cursor", "Grok Build (Cursor)", Masking::partial},
      {AgentKind::codex, "codex", "Codex", Masking::hideWhole},
      {AgentKind::claudeDesktop, "claude-desktop", "Claude Desktop", Masking::unavailable},
      {AgentKind::vscode, "vscode", "VS Code (Copilot)", Masking::full},
  };
  return rows;
}

TEST(AgentKindFromRawValue, EachIdentifierGivesItsCase) {
  for (const Row& row : table()) {
    EXPECT_EQ(AgentKind::fromRawValue(row.identifier), row.kind) << row.identifier;
  }
}

// The texts differ from real identifiers by case, by an underscore for the hyphen, or by a space
// at one end, so a lookup that folded case or trimmed would fail here.
TEST(AgentKindFromRawValue, NearMissesGiveNothing) {
  for (std::string_view text : {"Claude-Code", "claude_code", " codex", "codex ", "VSCODE", ""}) {
    EXPECT_EQ(AgentKind::fromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(AgentKindAllCases, AreTheFiveInDeclaredOrder) {
  const auto cases = AgentKind::allCases();
  // ASSERT ends the test on a mismatch, so table()[i] below can't run past the end.
  ASSERT_EQ(cases.size(), table().size());
  std::string joined;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i], table()[i].kind) << i;
    if (i > 0) joined += ", ";
    joined += cases[i].rawValue();
  }
  EXPECT_EQ(joined, "claude-code, cursor, codex, claude-desktop, vscode");
}

TEST(AgentKindMembers, MatchTheCatalogue) {
  for (const Row& row : table()) {
    EXPECT_EQ(row.kind.rawValue(), row.identifier);
    EXPECT_EQ(row.kind.id(), row.kind.rawValue());
    EXPECT_EQ(row.kind.displayName(), row.displayName);
    EXPECT_EQ(row.kind.masking(), row.masking) << row.identifier;
  }
}

TEST(AgentKindMembers, VSCodeMasksFullyAndCursorIsGrokBuild) {
  EXPECT_EQ(AgentKind(AgentKind::vscode).masking(), Masking::full);
  EXPECT_NE(AgentKind(AgentKind::vscode).connectedNote().find("can't block a message"),
            std::string_view::npos);
  EXPECT_NE(AgentKind(AgentKind::cursor).displayName(), "Cursor");
}

TEST(AgentKindConnectedNote, IsQuotedWhole) {
  EXPECT_EQ(AgentKind(AgentKind::claudeCode).connectedNote(),
            "Start a new Claude Code session, or run /mcp, to load Orvo.");
  EXPECT_EQ(AgentKind(AgentKind::cursor).connectedNote(),
            "Restart Grok Build. Its hooks can only mask keys in MCP tool output: in other output "
            "Orvo flags them without hiding them.");
  EXPECT_EQ(
      AgentKind(AgentKind::codex).connectedNote(),
      "Restart Codex, then trust Orvo's hooks: in the ChatGPT app, Settings \xE2\x80\xBA Hooks "
      "\xE2\x80\xBA Trust all (or Review hooks above the message box); in Terminal, codex asks "
      "at start (or /hooks). Until then they don't run. Codex can't mask: an output with a "
      "stored key is hidden as a whole.");
  EXPECT_EQ(AgentKind(AgentKind::claudeDesktop).connectedNote(),
            "Claude Desktop has no hooks, so keys in its chats aren't masked.");
  EXPECT_EQ(AgentKind(AgentKind::vscode).connectedNote(),
            "Reload VS Code's window, then trust and start the Orvo server if asked. VS Code can't "
            "block a message: one containing a stored key is sent, and Orvo flags the key.");
}

TEST(AgentKindConnectedNote, CodexNoteHoldsTwoSingleAnglesIn274Bytes) {
  const std::string_view note = AgentKind(AgentKind::codex).connectedNote();
  // The size is in bytes: each angle takes three, so the 274 bytes are 270 characters.
  EXPECT_EQ(note.size(), 274u);
  std::size_t angles = 0;
  // Searching on from at + 1 lands inside the angle just found, but its remaining bytes can't
  // begin another match, so none is counted twice.
  for (std::size_t at = note.find("\u203A"); at != std::string_view::npos;
       at = note.find("\u203A", at + 1)) {
    ++angles;
  }
  EXPECT_EQ(angles, 2u);
}

TEST(AgentKindHash, EqualCasesHashAlikeAndAllFiveAreDistinct) {
  std::unordered_set<AgentKind> seen;
  for (const AgentKind kind : AgentKind::allCases()) {
    // Going through the text gives a second value to compare with the first. The dereference needs
    // fromRawValue to know each listed kind.
    const AgentKind again = *AgentKind::fromRawValue(kind.rawValue());
    EXPECT_EQ(again, kind);
    EXPECT_EQ(std::hash<AgentKind>{}(again), std::hash<AgentKind>{}(kind));
    EXPECT_EQ(std::hash<AgentKind>{}(kind), std::hash<std::string_view>{}(kind.rawValue()));
    seen.insert(kind);
  }
  // The set drops equal kinds, so a size of five shows that no two are the same.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_NE(AgentKind(AgentKind::codex), AgentKind(AgentKind::cursor));
}

}  // namespace
}  // namespace orvo
