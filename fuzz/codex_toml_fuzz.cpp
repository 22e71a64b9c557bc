// Codex's config.toml through the connector's write step.
//
// The first byte of the input chooses to put Orvo's server in or take it
// out, then comes a piece that becomes the client's path (when it is a
// non-empty UTF-8 text without a zero byte), then the original
// config.toml. For any original the edit either refuses, with the file as it
// was and nothing written beside it, or writes a result, keeping a backup of
// the original. When toml++ reads the original, it reads the result too:
// with Orvo's server starting the client's path after putting it in,
// without any Orvo server after taking it out, and every other key and value
// as before. Orvo is never put into a file that toml++ cannot read. The
// line edits themselves also hold: putting Orvo in twice gives the text of
// putting it in once, and taking it out of that text leaves no Orvo table.
#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/offline_connector.hpp"
#include "orvo/base/text.hpp"
#include "orvo/connector/agent_connector.hpp"
#include "orvo/connector/codex_toml.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::AgentConnector;
using orvo::AgentKind;

const std::string kDefaultHelperPath = "/Applications/Orvo.app/Contents/Helpers/orvo";

const orvo::testing::TemporaryFolder& home() {
  static const orvo::testing::TemporaryFolder folder("orvo-fuzz-codex",
                                                     orvo::fuzz::scratchFolder());
  return folder;
}

AgentConnector connectorFor(const std::string& helperPath) {
  return orvo::fuzz::offlineConnector(home().path(), helperPath);
}

std::vector<std::pair<fs::path, std::string>> files() {
  std::vector<std::pair<fs::path, std::string>> found;
  for (const auto& entry : fs::recursive_directory_iterator(home().path())) {
    if (entry.is_regular_file()) {
      found.emplace_back(entry.path(), orvo::platform::os::readFile(entry.path()));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<toml::table> parsed(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document without Orvo's server (and without "mcp_servers" when that
// was all it held).
toml::table withoutOrvo(toml::table config) {
  if (toml::table* servers = config["mcp_servers"].as_table()) {
    servers->erase("orvo");
    if (servers->empty()) config.erase("mcp_servers");
  }
  return config;
}

void checkLineEdits(std::string_view text, std::string_view helperPath) {
  const std::string once = orvo::upsertingServerTable(text, helperPath);
  ORVO_FUZZ_CHECK(orvo::upsertingServerTable(once, helperPath) == once);
  const std::string removed = orvo::removingServerTables(once);
  ORVO_FUZZ_CHECK(!orvo::tomlServerCommand(removed).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::InputReader input(data, size);
  const bool install = (input.byte() & 1) == 0;
  std::string helperPath = input.piece(64);
  if (helperPath.empty() || helperPath.find('\0') != std::string::npos ||
      !orvo::text::isValidUtf8(helperPath)) {
    helperPath = kDefaultHelperPath;
  }
  const std::string original = input.rest();
  checkLineEdits(original, helperPath);

  const AgentConnector connector = connectorFor(helperPath);
  const fs::path file = connector.serverLocation(AgentKind::codex).second;
  for (const auto& entry : fs::directory_iterator(home().path())) fs::remove_all(entry.path());
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
  const auto before = files();

  try {
    if (install) {
      connector.installServer(AgentKind::codex);
    } else {
      connector.uninstallServer(AgentKind::codex);
    }
  } catch (const orvo::ConnectError&) {
    ORVO_FUZZ_CHECK(files() == before);
    return 0;
  } catch (const std::system_error&) {
    // Text that is not UTF-8 (std::filesystem::filesystem_error).
    ORVO_FUZZ_CHECK(files() == before);
    return 0;
  }
  const auto after = files();
  const std::optional<toml::table> originalConfig = parsed(original);
  if (after == before) {
    // Nothing written: only taking out an Orvo server that is not there.
    ORVO_FUZZ_CHECK(!install);
    return 0;
  }
  ORVO_FUZZ_CHECK(after.size() == 2);
  ORVO_FUZZ_CHECK(std::any_of(after.begin(), after.end(), [&](const auto& found) {
    return found.first != file && found.second == original;
  }));
  if (!originalConfig) {
    ORVO_FUZZ_CHECK(!install);
    return 0;
  }
  const std::optional<toml::table> result = parsed(orvo::platform::os::readFile(file));
  ORVO_FUZZ_CHECK(result.has_value());
  const auto server = (*result)["mcp_servers"]["orvo"];
  if (install) {
    ORVO_FUZZ_CHECK(server["command"].value<std::string>() == helperPath);
  } else {
    ORVO_FUZZ_CHECK(!server);
  }
  ORVO_FUZZ_CHECK(withoutOrvo(*originalConfig) == withoutOrvo(*result));
  return 0;
}
