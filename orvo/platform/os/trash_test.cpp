/*
 * Runs moveToTrash on real files in a temporary folder and checks both halves of the result, the
 * moved file and its info text. It also checks what remains when a move fails, and how trashFolder
 * chooses between the environment and the home folder.
 */
#include "orvo/platform/os/trash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::os {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TrashFolder, IsInXdgDataHomeOrTheHomesShare) {
  EXPECT_EQ(trashFolder({{"XDG_DATA_HOME", "/data"}}, "/home/a"), "/data/Trash");
  EXPECT_EQ(trashFolder({{"XDG_DATA_HOME", "relative"}}, "/home/a"), "/home/a/.local/share/Trash");
  EXPECT_EQ(trashFolder({}, "/home/a"), "/home/a/.local/share/Trash");
}

TEST(MoveToTrash, PutsTheFileAndItsInfoWhereTheSpecificationSays) {
  orvo::testing::TemporaryFolder folder("orvo-trash");
  // "share" does not exist yet, so the move has to make the parent as well.
  const fs::path trash = folder.path() / "share/Trash";
  const fs::path project = folder.path() / "my shop";
  fs::create_directories(project);
  // The second round trashes a new file of the same name, which must become ".env.2" beside the
  // first.
  for (int round = 1; round <= 2; ++round) {
    std::ofstream(project / ".env") << "round " << round;
    const auto when = std::chrono::system_clock::from_time_t(1'800'000'000);
    const std::string name = moveToTrash(project / ".env", trash, when);
    EXPECT_EQ(name, round == 1 ? ".env" : ".env.2");
    EXPECT_FALSE(fs::exists(project / ".env"));
    EXPECT_EQ(contents(trash / "files" / name), "round " + std::to_string(round));
    const std::string info = contents(trash / "info" / (name + ".trashinfo"));
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + folder.path().string() + "/my%20shop/.env\n"
                                 "DeletionDate="))
        << info;
    // The date is in local time, so its length is checked rather than its value: 13 characters of
    // "DeletionDate=", 19 of date and time, and one newline.
    EXPECT_EQ(info.find("DeletionDate=") + 13 + 19 + 1, info.size()) << info;
  }
  EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(MoveToTrash, AFileThatCannotMoveStaysAndLeavesNoInfo) {
  orvo::testing::TemporaryFolder folder("orvo-trash");
  const fs::path trash = folder.path() / "Trash";
  EXPECT_THROW(moveToTrash(folder.path() / "missing.env", trash, std::chrono::system_clock::now()),
               std::system_error);
  // The claim succeeded before the rename failed, so an empty folder shows that the info file was
  // removed.
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  EXPECT_THROW(moveToTrash("relative.env", trash, std::chrono::system_clock::now()),
               std::system_error);
}

}  // namespace
}  // namespace orvo::platform::os
