// Hook commands: the commands Orvo writes into agents' hooks, and how the
// connector reads them back, for any client path.
//
// The input is the client's path. For every agent with hooks, its hook
// command counts as an Orvo hook command exactly when the path lies in an
// app bundle's Helpers folder, and a POSIX shell splits it into the path,
// "hook" and, but for Claude Code, "--agent" and the agent's identifier.
// Hooks installed by a copy at that path read back as its own, and as
// another copy's, with the path itself, when a copy elsewhere reads them
// (for a path without apostrophes, which only the shell's quoting could
// tell apart, and without quotes or spaces at its ends, which the reading
// trims). Starting a shell and writing files cost far more than the rest,
// so under libFuzzer only a sample of inputs does them; the replay does
// them for every input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/offline_connector.hpp"
#include "orvo/base/text.hpp"
#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/hooks.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::AgentConnector;
using orvo::AgentKind;
using orvo::EntryState;

constexpr std::string_view kHelperMarker = "/Contents/Helpers/orvo";
constexpr std::size_t kSample = 32;

const orvo::testing::TemporaryFolder& home() {
  static const orvo::testing::TemporaryFolder folder("orvo-fuzz-hooks",
                                                     orvo::fuzz::scratchFolder());
  return folder;
}

AgentConnector connectorFor(const std::string& helperPath) {
  return orvo::fuzz::offlineConnector(home().path(), helperPath);
}

std::vector<AgentKind> kindsWithHooks() {
  std::vector<AgentKind> kinds;
  for (const AgentKind kind : AgentKind::allCases()) {
    if (kind != AgentKind::claudeDesktop) kinds.push_back(kind);
  }
  return kinds;
}

std::string wordsOf(const std::string& helperPath, AgentKind kind) {
  std::string words = helperPath + '\0' + "hook" + '\0';
  if (kind != AgentKind::claudeCode)
    words += "--agent" + std::string(1, '\0') + std::string(kind.id()) + '\0';
  return words;
}

// Whether hook commands of a client at `helperPath` count as Orvo's: inside
// an app bundle, or an installed client, an absolute path named "orvo" that
// the shell quoting leaves whole (no single quote in it).
bool isOrvoClientPath(std::string_view helperPath) {
  return helperPath.find(kHelperMarker) != std::string_view::npos ||
         (helperPath.starts_with('/') && helperPath.ends_with("/orvo") &&
          helperPath.find('\'') == std::string_view::npos);
}

bool readsBackExactly(std::string_view helperPath) {
  const auto trimmed = [](char c) { return c == '\'' || c == '"' || c == ' '; };
  const std::size_t marker = helperPath.find(kHelperMarker);
  return marker != std::string_view::npos && marker + kHelperMarker.size() == helperPath.size() &&
         helperPath.find('\'') == std::string_view::npos && !trimmed(helperPath.front()) &&
         !trimmed(helperPath.back());
}

void checkInstalledHooks(const std::string& helperPath, AgentKind kind) {
  for (const auto& entry : fs::directory_iterator(home().path())) fs::remove_all(entry.path());
  const AgentConnector ours = connectorFor(helperPath);
  ours.installHooks(kind);
  const bool orvos = isOrvoClientPath(helperPath);
  ORVO_FUZZ_CHECK(ours.hooksState(kind) == (orvos ? EntryState::ours() : EntryState::absent()));
  const EntryState seen =
      connectorFor("/Elsewhere/Orvo.app/Contents/Helpers/orvo").hooksState(kind);
  if (!orvos) {
    ORVO_FUZZ_CHECK(seen == EntryState::absent());
  } else if (helperPath != "/Elsewhere/Orvo.app/Contents/Helpers/orvo") {
    ORVO_FUZZ_CHECK(seen.kind == EntryState::Case::otherCopy);
    if (readsBackExactly(helperPath)) ORVO_FUZZ_CHECK(seen.text == helperPath);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string helperPath(reinterpret_cast<const char*>(data), size);
  if (helperPath.empty() || helperPath.find('\0') != std::string::npos) return 0;
  const AgentConnector connector = connectorFor(helperPath);
  const bool orvos = isOrvoClientPath(helperPath);
  for (const AgentKind kind : kindsWithHooks()) {
    ORVO_FUZZ_CHECK(orvo::isOrvoHookCommand(connector.hookCommand(kind)) == orvos);
  }
  ORVO_FUZZ_CHECK(connector.hookCommand(AgentKind::claudeCode) ==
                  orvo::ClaudeHooks::command(helperPath));

  static std::size_t calls = 0;
  if (!orvo::fuzz::sampled(calls, kSample)) return 0;
  for (const AgentKind kind : kindsWithHooks()) {
    const std::optional<std::string> printed =
        orvo::fuzz::shellOutput("printf '%s\\0' " + connector.hookCommand(kind));
    ORVO_FUZZ_CHECK(printed == wordsOf(helperPath, kind));
    // A settings file holds text only: a path that is not UTF-8 cannot go in.
    if (orvo::text::isValidUtf8(helperPath)) checkInstalledHooks(helperPath, kind);
  }
  return 0;
}
