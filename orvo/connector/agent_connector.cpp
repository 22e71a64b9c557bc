#include "orvo/connector/agent_connector.hpp"

#include <array>

#include "orvo/connector/internal/supplied_operations.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/platform/os/process.hpp"
#include "orvo/platform/os/user.hpp"

namespace orvo {
namespace {

// How often a running tool is looked at. Polling, rather than waiting, is
// what lets the limit hold for a tool that never ends.
constexpr auto toolPollInterval = std::chrono::milliseconds(50);

// Where tools are installed besides PATH: Homebrew's two prefixes, then the
// user's folders of pipx and the like, npm's global prefix, Claude Code's own
// installer, Bun and Volta.
constexpr std::array<std::string_view, 2> systemToolFolders = {"/opt/homebrew/bin",
                                                               "/usr/local/bin"};
constexpr std::array<std::string_view, 5> homeToolFolders = {
    "/.local/bin", "/.npm-global/bin", "/.claude/local", "/.bun/bin", "/.volta/bin"};

// The PATH used when the process has none (or an empty one, whose empty piece
// would mean the current folder).
constexpr std::string_view fallbackPath = "/usr/bin:/bin";

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    if (colon > start) folders.emplace_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  return folders;
}

// Whether ~/.vscode/extensions holds a folder whose name begins with `prefix`.
bool hasExtension(const std::filesystem::path& home, std::string_view prefix) {
  try {
    for (const std::string& name : platform::os::folderEntries(home / ".vscode/extensions")) {
      if (name.starts_with(prefix)) return true;
    }
  } catch (const std::exception&) {
    // A folder that cannot be listed has no extensions to find.
  }
  return false;
}

}  // namespace

namespace internal {

std::optional<std::filesystem::path> findTool(const AgentConnector& connector,
                                              std::string_view name) {
  if (!connector.findCLI) return std::nullopt;
  try {
    return connector.findCLI(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int32_t runTool(const AgentConnector& connector, const std::filesystem::path& tool,
                     const std::vector<std::string>& arguments) {
  if (!connector.runCLI) return -1;
  try {
    return connector.runCLI(tool, arguments);
  } catch (const std::exception&) {
    return -1;
  }
}

bool appIsRunning(const AgentConnector& connector, std::string_view bundleIdentifier) {
  if (!connector.isRunning) return true;
  return connector.isRunning(bundleIdentifier);
}

std::chrono::system_clock::time_point currentTime(const AgentConnector& connector) {
  if (!connector.now) return std::chrono::system_clock::now();
  return connector.now();
}

}  // namespace internal

std::optional<std::filesystem::path> AgentConnector::locateCLI(std::string_view name) {
  try {
    std::vector<std::string> folders =
        splitPath(platform::os::environmentVariable("PATH").value_or(""));
    folders.insert(folders.end(), systemToolFolders.begin(), systemToolFolders.end());
    const std::string home = platform::os::homeFolder().string();
    for (const std::string_view folder : homeToolFolders)
      folders.push_back(home + std::string(folder));
    for (const std::string& folder : folders) {
      if (folder.empty()) continue;
      std::filesystem::path candidate = folder + "/" + std::string(name);
      if (platform::os::isExecutableFile(candidate)) return candidate;
    }
  } catch (const std::exception&) {
    // Only memory can run out here; a tool that cannot be looked for is not found.
  }
  return std::nullopt;
}

std::int32_t ToolRun::status() const {
  switch (kind) {
    case Case::exited:
    case Case::signalled:
      return code;
    case Case::notStarted:
    case Case::timedOut:
      return -1;
  }
  return -1;
}

ToolRun AgentConnector::runWithLimit(const std::filesystem::path& executable,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::steady_clock::duration limit) {
  std::optional<platform::os::Termination> ended;
  try {
    std::map<std::string, std::string> environment = platform::os::processEnvironment();
    const std::string ownPath = platform::os::environmentVariable("PATH").value_or("");
    std::string path = executable.parent_path().string();
    for (const std::string_view folder : systemToolFolders) path += ":" + std::string(folder);
    path += ":" + (ownPath.empty() ? std::string(fallbackPath) : ownPath);
    environment["PATH"] = path;
    ended =
        platform::os::runWithTimeLimit(executable, arguments, environment, limit, toolPollInterval);
  } catch (const std::exception&) {
    return ToolRun::notStarted();
  }
  if (!ended) return ToolRun::timedOut();
  if (ended->kind == platform::os::Termination::Case::signalled) {
    return ToolRun::signalled(ended->code);
  }
  return ToolRun::exited(ended->code);
}

std::int32_t AgentConnector::run(const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments) {
  return runWithLimit(executable, arguments).status();
}

std::optional<std::string> AgentConnector::detect(AgentKind kind) const {
  const AgentDescription::Detection& detection = describe(kind).detection;
  for (const std::filesystem::path& folder : paths.applicationFolders) {
    for (const std::string_view bundle : detection.appBundles) {
      if (platform::os::pathExists(folder / bundle)) return "app";
    }
  }
  for (const std::string_view tool : detection.tools) {
    if (internal::findTool(*this, tool)) return "command-line tool";
  }
  if (!detection.extensionPrefix.empty() && hasExtension(paths.home, detection.extensionPrefix)) {
    return "VS Code extension";
  }
  if (detection.serverFileMeansTool && platform::os::pathExists(paths.serverFile(kind))) {
    return "command-line tool";
  }
  return std::nullopt;
}

}  // namespace orvo
