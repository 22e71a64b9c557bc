/*
 * Checks the import rules on small inputs: folder to project name, parsed entries to importable
 * keys, and chosen entries to a rewritten text. The last two work on the output of DotEnv::parse,
 * so they also depend on how it reads quotes, "export" and trailing comments.
 */
#include "orvo/envfiles/import_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(DotEnvImportProject, IsTheFoldersNameMadeValid) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ada/shop", "shop"},          {"/home/ada/my shop/", "my shop"},
      {"/work/caf\xC3\xA9", "caf\xC3\xA9"}, {"/work/bad\xFFname", "bad_name"},
      {"/", "imported"},                   {"", "imported"},
  };
  for (const auto& [folder, project] : cases) {
    EXPECT_EQ(DotEnvImport::projectForFolder(folder), project) << folder;
  }
}

TEST(DotEnvImportImportable, TakesEachNamesLastValueThatIsNoReferenceAndLongEnoughToMask) {
  const auto entries = DotEnv::parse(
      "# keys\nAPI_KEY=first-one\nexport TOKEN='t0k3n value'\nEMPTY=\nREF=orvo://shop/ref\n"
      "PORT=3000\nSHORT=1234567\nAPI_KEY=\"second-one\" # the one in use\n");
  std::vector<std::string> names;
  for (const DotEnvEntry& entry : DotEnvImport::importable(entries)) names.push_back(entry.name);
  // API_KEY follows TOKEN because its last assignment stands on the final line. SHORT, with seven
  // bytes, must still be dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"TOKEN", "API_KEY"}));
  EXPECT_EQ(DotEnvImport::importable(entries).back().value, "second-one");
}

TEST(DotEnvImportWithReferences, ReplacesOnlyTheImportedValues) {
  const std::string text =
      "# keys\r\nAPI_KEY=first\r\nPORT=3000\r\nexport TOKEN='t0k3n value' # note\r\n";
  const auto entries = DotEnv::parse(text);
  // Picked by name and not through importable, which would drop the five-byte "first".
  std::vector<DotEnvEntry> chosen;
  for (const DotEnvEntry& entry : entries) {
    if (entry.name != "PORT") chosen.push_back(entry);
  }
  EXPECT_EQ(DotEnvImport::withReferences(text, chosen, "my shop"),
            "# keys\r\nAPI_KEY=orvo://my%20shop/API_KEY\r\nPORT=3000\r\n"
            "export TOKEN=orvo://my%20shop/TOKEN # note\r\n");
}

}  // namespace
}  // namespace orvo
