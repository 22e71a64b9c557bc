#include "orvo/agents/agent_description.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace orvo {
namespace {

using Description = AgentDescription;
using Layout = Description::HookLayout;

// The rules that tie one row's columns together, which a new or changed row
// must keep for the connector to work with it.
TEST(AgentDescription, EveryRowIsItsAgentsAndAgreesWithAgentKind) {
  for (const AgentKind kind : AgentKind::allCases()) {
    const Description& row = describe(kind);
    EXPECT_EQ(row.kind, kind);
    EXPECT_EQ(row.identifier, kind.rawValue());
    EXPECT_EQ(row.displayName, kind.displayName());
    EXPECT_EQ(row.connectedNote, kind.connectedNote());
    EXPECT_EQ(row.masking, kind.masking());
  }
}

TEST(AgentDescription, AnAgentHasHooksExactlyWhenItCanMask) {
  for (const AgentKind kind : AgentKind::allCases()) {
    const Description::Hooks& hooks = describe(kind).hooks;
    const bool hasHooks = hooks.layout != Layout::none;
    EXPECT_EQ(hasHooks, kind.masking() != AgentKind::Masking::unavailable) << kind.id();
    EXPECT_EQ(hooks.file.name.empty(), !hasHooks) << kind.id();
    EXPECT_EQ(hooks.events.empty(), !hasHooks) << kind.id();
  }
}

TEST(AgentDescription, EveryHookedEventAndEntryIsComplete) {
  for (const AgentKind kind : AgentKind::allCases()) {
    const Description::Hooks& hooks = describe(kind).hooks;
    std::set<std::string_view> names;
    for (const Description::HookEvent& event : hooks.events) {
      EXPECT_FALSE(event.name.empty()) << kind.id();
      EXPECT_TRUE(names.insert(event.name).second)
          << kind.id() << " hooks " << event.name << " twice";
      // Only nested groups carry a matcher.
      if (hooks.layout != Layout::nested) {
        EXPECT_FALSE(event.matcher) << kind.id();
      }
    }
    const bool flat = hooks.layout == Layout::flat;
    EXPECT_EQ(hooks.flatEntry.commandKey.empty(), !flat) << kind.id();
    EXPECT_EQ(hooks.flatEntry.timeoutKey.empty(), !flat) << kind.id();
    EXPECT_FALSE(hooks.fileIsOrvos && !flat) << kind.id();
  }
}

// "orvo hook" without --agent serves one agent, so exactly one row's hook
// command leaves its identifier out.
TEST(AgentDescription, ExactlyOneHookCommandLeavesTheAgentOut) {
  int unnamed = 0;
  for (const AgentKind kind : AgentKind::allCases()) {
    const Description::Hooks& hooks = describe(kind).hooks;
    if (hooks.layout != Layout::none && !hooks.commandNamesAgent) ++unnamed;
  }
  EXPECT_EQ(unnamed, 1);
}

TEST(AgentDescription, EveryServerFileAndFolderIsWhole) {
  for (const AgentKind kind : AgentKind::allCases()) {
    const Description& row = describe(kind);
    EXPECT_FALSE(row.folder.fallback.empty()) << kind.id();
    EXPECT_FALSE(row.linuxFolder.fallback.empty()) << kind.id();
    // AgentPaths takes a variable's value as the folder itself.
    EXPECT_TRUE(row.folder.below.empty()) << kind.id();
    EXPECT_FALSE(row.server.file.name.empty()) << kind.id();
    EXPECT_FALSE(row.server.key.empty()) << kind.id();
    // The place that depends on the variable needs a variable to depend on.
    if (row.server.file.place == Description::File::Place::folderWhenVariableNamed) {
      EXPECT_FALSE(row.folder.variable.empty()) << kind.id();
    }
    // A TOML entry is written by the TOML editor, never from this shape.
    if (row.server.format == Description::Format::toml) {
      EXPECT_TRUE(row.server.entry.type.empty()) << kind.id();
      EXPECT_FALSE(row.server.entry.emptyEnvironment) << kind.id();
      EXPECT_TRUE(row.server.entry.tools.empty()) << kind.id();
    }
    // A write that did not stay is reported with the tool's line to run by hand.
    if (row.server.readBackAfterWrite) {
      EXPECT_FALSE(row.tool.name.empty()) << kind.id();
    }
  }
}

TEST(AgentDescription, AppBundlesAreAppFolders) {
  for (const AgentKind kind : AgentKind::allCases()) {
    for (const std::string_view bundle : describe(kind).detection.appBundles) {
      EXPECT_TRUE(bundle.ends_with(".app")) << bundle;
    }
  }
}

}  // namespace
}  // namespace orvo
