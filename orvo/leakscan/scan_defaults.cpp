#include "orvo/leakscan/scan_defaults.hpp"

#include <algorithm>
#include <string_view>

#include "orvo/agents/agent_kind.hpp"
#include "orvo/connector/agent_paths.hpp"

namespace orvo::leakscan {
namespace fs = std::filesystem;

namespace {

// The folder below each agent's own where it keeps its session transcripts.
struct TranscriptFolder {
  AgentKind::Value agent;
  std::string_view below;
};
constexpr TranscriptFolder transcriptFolders[] = {
    {AgentKind::claudeCode, "projects"},
    {AgentKind::codex, "sessions"},
};

}  // namespace

std::vector<fs::path> defaultScanPaths(const fs::path& home,
                                       const std::map<std::string, std::string>& environment,
                                       std::span<const fs::path> keyFolders) {
  std::vector<fs::path> paths;
  const auto add = [&](const fs::path& path) {
    const fs::path full = (home / path).lexically_normal();
    if (std::find(paths.begin(), paths.end(), full) == paths.end()) paths.push_back(full);
  };
  const auto variable = [&](const char* name) -> std::string {
    const auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  };

  const AgentPaths agents = AgentPaths::linux(home, environment);
  for (const TranscriptFolder& transcripts : transcriptFolders)
    add(agents.folder(transcripts.agent) / transcripts.below);

  add(".bash_history");
  add(".zsh_history");
  if (const std::string histfile = variable("HISTFILE"); !histfile.empty()) add(histfile);
  const std::string dataHome = variable("XDG_DATA_HOME");
  add(fs::path(dataHome.empty() ? ".local/share" : dataHome) / "fish" / "fish_history");

  for (const fs::path& folder : keyFolders) add(folder);
  return paths;
}

}  // namespace orvo::leakscan
