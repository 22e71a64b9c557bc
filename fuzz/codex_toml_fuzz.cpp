// Codex's config.toml through the connector's write step.
//
// The first byte of the input chooses to put Orvo's server in or take it
// out, then comes a piece that becomes the client's path (when it is a
// non-empty UTF-8 text without a zero byte), then the original
// config.toml. For any original the edit either refuses, with every file as
// it was, or writes a result, keeping a backup of what the file held. A file
// that toml++ cannot read is never written. When toml++ reads the original,
// it reads every result too: with Orvo's server starting the client's path
// after putting it in, without any Orvo server after taking it out, every
// other key and value as before, and CRLF line ends where the original's
// are all CRLF. Such an original is also connected, connected again and
// disconnected: a second connect changes no byte, and what connect wrote,
// disconnect takes out, leaving every other key's value.
// The line edits themselves also hold: putting Orvo in twice gives the text
// of putting it in once, and taking it out of that text leaves no Orvo
// table.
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
#include "orvo/connector/testing/codex_documents.hpp"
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

void checkLineEdits(std::string_view text, std::string_view helperPath) {
  const std::string once = orvo::upsertingServerTable(text, helperPath);
  ORVO_FUZZ_CHECK(orvo::upsertingServerTable(once, helperPath) == once);
  const std::string removed = orvo::removingServerTables(once);
  ORVO_FUZZ_CHECK(!orvo::tomlServerCommand(removed).has_value());
}

// config.toml holding `original`, alone in the home.
void writeOriginal(const fs::path& file, const std::string& original) {
  for (const auto& entry : fs::directory_iterator(home().path())) fs::remove_all(entry.path());
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
}

// What a done edit left: the file's text, and whether it was written.
struct Edit {
  std::string text;
  bool written;
};

// One edit of config.toml as it is. A refused edit (a ConnectError, or a
// platform error for text that is not UTF-8) leaves every file as it was and
// gives nothing; a done edit writes nothing, or the file and a backup of
// what it held.
std::optional<Edit> edited(const AgentConnector& connector, bool install) {
  const fs::path file = connector.serverLocation(AgentKind::codex).second;
  const auto before = files();
  const std::string old = orvo::platform::os::readFile(file);
  try {
    if (install) {
      connector.installServer(AgentKind::codex);
    } else {
      connector.uninstallServer(AgentKind::codex);
    }
  } catch (const orvo::ConnectError&) {
    ORVO_FUZZ_CHECK(files() == before);
    return std::nullopt;
  } catch (const std::system_error&) {
    // Text that is not UTF-8 (std::filesystem::filesystem_error).
    ORVO_FUZZ_CHECK(files() == before);
    return std::nullopt;
  }
  const auto after = files();
  if (after == before) return Edit{old, false};
  ORVO_FUZZ_CHECK(after.size() == before.size() + 1);
  ORVO_FUZZ_CHECK(std::any_of(after.begin(), after.end(), [&](const auto& found) {
    return found.first != file && found.second == old &&
           std::find(before.begin(), before.end(), found) == before.end();
  }));
  return Edit{orvo::platform::os::readFile(file), true};
}

// Whether `text` has a line feed, each after a carriage return.
bool endsEveryLineWithCRLF(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return false;
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
       feed = text.find('\n', feed + 1)) {
    if (feed == 0 || text[feed - 1] != '\r') return false;
  }
  return true;
}

// That `text`, the file after an edit of the TOML document `original`,
// holds what the edit meant and every other key and value of `original`,
// and that the lines it added end as those of `original` do.
void checkMeaning(const toml::table& original, std::string_view originalText,
                  const std::string& text, bool install, const std::string& helperPath) {
  if (endsEveryLineWithCRLF(originalText)) {
    ORVO_FUZZ_CHECK(endsEveryLineWithCRLF(text) || text.find('\n') == std::string::npos);
  }
  const std::optional<toml::table> result = orvo::testing::parsedTOML(text);
  ORVO_FUZZ_CHECK(result.has_value());
  const auto server = (*result)["mcp_servers"]["orvo"];
  if (install) {
    ORVO_FUZZ_CHECK(server["command"].value<std::string>() == helperPath);
  } else {
    ORVO_FUZZ_CHECK(!server);
  }
  ORVO_FUZZ_CHECK(orvo::testing::withoutOrvo(original) == orvo::testing::withoutOrvo(*result));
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
  writeOriginal(file, original);
  const auto before = files();
  const std::optional<Edit> result = edited(connector, install);
  const std::optional<toml::table> originalConfig = orvo::testing::parsedTOML(original);
  if (!originalConfig) {
    ORVO_FUZZ_CHECK(files() == before);
    return 0;
  }
  if (result && result->written)
    checkMeaning(*originalConfig, original, result->text, install, helperPath);
  // Nothing written: only taking out an Orvo server that is not there.
  if (result && !result->written) ORVO_FUZZ_CHECK(!install);

  writeOriginal(file, original);
  const std::optional<Edit> connected = edited(connector, true);
  if (!connected) return 0;
  checkMeaning(*originalConfig, original, connected->text, true, helperPath);
  const std::optional<Edit> again = edited(connector, true);
  ORVO_FUZZ_CHECK(again.has_value() && again->text == connected->text);
  const std::optional<Edit> disconnected = edited(connector, false);
  ORVO_FUZZ_CHECK(disconnected.has_value() && disconnected->written);
  checkMeaning(*originalConfig, original, disconnected->text, false, helperPath);
  return 0;
}
