// The one test that waits out the full 20-second limit on an agent's tool.
// CTest labels it "slow" (see this folder's CMakeLists.txt) and starts it
// early, so that it runs beside the rest of the suite instead of after it.
#include <gtest/gtest.h>

#include <thread>

#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/codex_toml.hpp"
#include "orvo/connector/testing/temp_home.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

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
  std::vector<std::int32_t> statuses;
  connector.runCLI = [&statuses](const fs::path& tool, const std::vector<std::string>& arguments) {
    statuses.push_back(AgentConnector::run(tool, arguments));
    return statuses.back();
  };

  connector.connect(AgentKind::codex, false);

  EXPECT_EQ(statuses, (std::vector<std::int32_t>{1, -1}));
  EXPECT_EQ(tomlServerCommand(home.read(".codex/config.toml")), testing::helperPath);
  EXPECT_EQ(connector.serverState(AgentKind::codex), EntryState::ours());
  std::string pid = home.read("tool.pid");
  pid = pid.substr(0, pid.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventuallyGone(pid)) << "the tool " << pid << " is still there, maybe as a zombie";
}

}  // namespace
}  // namespace orvo
