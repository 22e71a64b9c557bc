// A connect whose agent tool outlives its time limit: the tool is stopped,
// and the connector edits the settings itself. The connector's runner is
// given a short limit in place of the default toolTimeLimit, so that the
// test waits seconds, not the full limit.
#include <gtest/gtest.h>

#include <thread>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/codex_toml.hpp"
#include "orvo/connector/testing/temp_home.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using namespace std::chrono_literals;

// Short enough for a test to wait out, long enough for sh to start.
constexpr auto shortLimit = 2s;

// Whether the process is gone, zombie included, within a few seconds.
bool eventuallyGone(const std::string& pid) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (!fs::exists("/proc/" + pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunLimit, AToolThatOutlivesTheLimitIsStoppedAndTheConnectorEditsTheFileItself) {
  const TempHome home;
  // "codex mcp remove" fails at once; "codex mcp add" never ends.
  const fs::path pidFile = home.path("tool.pid");
  home.tool("codex", "case \"$2\" in add) echo $$ > '" + pidFile.string() +
                         "'; exec sleep 120;; esac\nexit 1");
  AgentConnector connector = testing::makeConnector(home);
  std::vector<ToolRun> runs;
  connector.runCLI = [&runs](const fs::path& tool, const std::vector<std::string>& arguments) {
    runs.push_back(AgentConnector::runWithLimit(tool, arguments, shortLimit));
    return runs.back().status();
  };

  connector.connect(AgentKind::codex, false);

  EXPECT_EQ(runs, (std::vector<ToolRun>{ToolRun::exited(1), ToolRun::timedOut()}));
  EXPECT_EQ(tomlServerCommand(home.read(".codex/config.toml")), testing::helperPath);
  EXPECT_EQ(connector.serverState(AgentKind::codex), EntryState::ours());
  std::string pid = home.read("tool.pid");
  pid = pid.substr(0, pid.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventuallyGone(pid)) << "the tool " << pid << " is still there, maybe as a zombie";
}

}  // namespace
}  // namespace orvo
