// Importing a .env file: DotEnvImport::importable and withReferences on any
// text, as orvo import and the app read a file a user names.
//
// For any text and any project: nothing throws; every importable entry is
// the last assignment of its name, its value at least the masking engine's
// minimum and no reference; after the rewrite, the file holds as many
// entries, each imported one reading as the reference of the project and
// its name and every other one as it was (name, value, quote, export mark);
// and the rewritten file has nothing left to import, so that an import
// after a rewrite stores nothing again.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "orvo/envfiles/import_plan.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace {

using orvo::DotEnvEntry;
using orvo::OrvoReference;
namespace DotEnv = orvo::DotEnv;
namespace DotEnvImport = orvo::DotEnvImport;

// A project from the input's first line, as a folder's name might be one.
std::string projectOf(std::string_view text) {
  const std::string project = DotEnvImport::projectForFolder(
      std::string(text.substr(0, std::min(text.find('\n'), std::size_t{24}))));
  return project;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string project = projectOf(text);
  ORVO_FUZZ_CHECK(!project.empty());
  const auto entries = DotEnv::parse(text);
  const auto imported = DotEnvImport::importable(entries);

  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].name] = i;
  for (const DotEnvEntry& entry : imported) {
    ORVO_FUZZ_CHECK(entry.value.size() >= orvo::ValueForms::minimumLength);
    ORVO_FUZZ_CHECK(!entry.reference());
    ORVO_FUZZ_CHECK(entries[last[entry.name]] == entry);
  }

  const std::string rewritten = DotEnvImport::withReferences(text, imported, project);
  const auto after = DotEnv::parse(rewritten);
  ORVO_FUZZ_CHECK(after.size() == entries.size());
  if (after.size() != entries.size()) return 0;
  for (std::size_t i = 0, next = 0; i < entries.size(); ++i) {
    const bool wasImported = next < imported.size() && entries[i] == imported[next] &&
                             last[entries[i].name] == i;
    if (wasImported) {
      ++next;
      ORVO_FUZZ_CHECK(after[i].name == entries[i].name);
      ORVO_FUZZ_CHECK(after[i].reference() == (OrvoReference{project, entries[i].name}));
    } else {
      ORVO_FUZZ_CHECK(after[i].name == entries[i].name);
      ORVO_FUZZ_CHECK(after[i].value == entries[i].value);
      ORVO_FUZZ_CHECK(after[i].quote == entries[i].quote);
      ORVO_FUZZ_CHECK(after[i].exported == entries[i].exported);
    }
  }
  ORVO_FUZZ_CHECK(DotEnvImport::importable(after).empty());
  return 0;
}
