/*
 * Turns each call of openUnderRootOnlyFolders into a string, so that a test can compare a success,
 * a refusal's message or an errno name in one line. Path syntax and the refusal of /tmp are tested
 * as any user. The fixture's tests build folders owned by root, spoil one property at a time, and
 * are skipped without root.
 */
#include "orvo/platform/os/root_only_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::os {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// What openUnderRootOnlyFolders says of `path`: "opened" or its refusal.
std::string outcome(const fs::path& path) {
  try {
    const UniqueFd fd = openUnderRootOnlyFolders(path);
    struct stat opened {};
    struct stat named {};
    // lstat looks at the path's last entry itself. Had a symbolic link been followed, the
    // descriptor's inode would differ from the link's own.
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return "no stat";
    return opened.st_ino == named.st_ino ? "opened" : "opened another file";
  } catch (const UntrustedPath& refusal) {
    return refusal.what();
  } catch (const std::system_error& error) {
    return "error " + std::string(strerrorname_np(error.code().value()));
  }
}

TEST(OpenUnderRootOnlyFolders, RefusesAPathThatIsNotPlainlyAbsolute) {
  // These paths are refused from their spelling alone, before any folder is opened, so it does not
  // matter what exists on the machine.
  const struct {
    const char* path;
    const char* refusal;
  } cases[] = {
      {"usr/bin/env", "usr/bin/env is not an absolute path"},
      {"/usr/bin/../bin/env", "/usr/bin/../bin/env has a \"..\" component"},
      {"/usr/./bin/env", "/usr/./bin/env has a \".\" component"},
      {"/usr/bin/", "/usr/bin/ ends with a slash"},
      {"/", "/ names no file"},
  };
  for (const auto& entry : cases) EXPECT_EQ(outcome(entry.path), entry.refusal) << entry.path;
}

TEST(OpenUnderRootOnlyFolders, RefusesAFileInAFolderThatOthersMayWrite) {
  TemporaryFolder folder{"orvo-root-only", "/tmp"};
  const fs::path file = folder.path() / "program";
  std::ofstream(file) << "x";
  // The walk checks /tmp before it opens the test's folder inside it, so the message names /tmp
  // whatever the inner folder's mode is.
  EXPECT_EQ(outcome(file), "the folder /tmp is writable by others than root");
}

// The rest need folders that root owns: run as root, as CI runs the tests.
class RootOnlyFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so root() never reads the empty folder_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own the folders on the way";
    folder_.emplace("orvo-root-only");
  }

  const fs::path& root() const { return folder_->path(); }

  fs::path fileIn(const fs::path& folder) const {
    fs::create_directories(folder);
    const fs::path file = folder / "program";
    std::ofstream(file) << "x";
    return file;
  }

  std::optional<testing::RootOnlyFolder> folder_;
};

TEST_F(RootOnlyFolders, OpensTheRegularFileAtTheEndOfRootOnlyFolders) {
  EXPECT_EQ(outcome(fileIn(root() / "a" / "b")), "opened");
}

TEST_F(RootOnlyFolders, RefusesWhenAnyFolderOnTheWayIsNotRootOnly) {
  const fs::path top = root() / "top";
  const fs::path file = fileIn(top / "middle" / "bottom");
  const fs::path folders[] = {top, top / "middle", top / "middle" / "bottom"};
  // Spoils one folder at a time, from the top down, and repairs it before the next, so each
  // message can name only the folder under test.
  for (const fs::path& folder : folders) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 0), 0);
    EXPECT_EQ(outcome(file), "the folder " + folder.string() + " is not owned by root");
    // Ownership is checked before the mode, so root must own the folder again before the write
    // bits can be what is refused.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    // Group and others are tried singly, since either bit alone must be enough for a refusal.
    for (const fs::perms writer : {fs::perms::group_write, fs::perms::others_write}) {
      fs::permissions(folder, writer, fs::perm_options::add);
      EXPECT_EQ(outcome(file), "the folder " + folder.string() + " is writable by others than root");
      fs::permissions(folder, writer, fs::perm_options::remove);
    }
    // Shows that the repair worked; otherwise the next folder would be refused for this one's
    // fault.
    EXPECT_EQ(outcome(file), "opened") << folder;
  }
}

TEST_F(RootOnlyFolders, NeverFollowsASymbolicLinkAndOpensNothingButARegularFile) {
  const fs::path real = fileIn(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "linked-folder");
  fs::create_symlink(real, root() / "linked-file");
  // Opening a FIFO for reading blocks while it has no writer, so this test would hang if the
  // file's type were checked only after such an open.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  fs::create_directory(root() / "folder");
  // A link in the middle of a path fails the open, because O_DIRECTORY with O_NOFOLLOW gives
  // ENOTDIR. A link at the end can be opened with O_PATH, as the link itself, and is then refused
  // for its type.
  const struct {
    fs::path path;
    std::string outcome;
  } cases[] = {
      {root() / "linked-folder" / "program", "error ENOTDIR"},
      {root() / "linked-file", (root() / "linked-file").string() + " is not a regular file"},
      {root() / "fifo", (root() / "fifo").string() + " is not a regular file"},
      {root() / "folder", (root() / "folder").string() + " is not a regular file"},
      {root() / "missing", "error ENOENT"},
      {real / "below-a-file", "error ENOTDIR"},
  };
  for (const auto& entry : cases) EXPECT_EQ(outcome(entry.path), entry.outcome) << entry.path;
}

}  // namespace
}  // namespace orvo::platform::os
