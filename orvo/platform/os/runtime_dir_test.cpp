/*
 * Checks where the runtime folder is put, which existing entries are refused in its place, and
 * which service names and paths are accepted. The fixture steers runtimeDirectory through
 * XDG_RUNTIME_DIR, which is read again on each call, so a test can also redirect it halfway.
 * Failures are compared by errno value.
 */
#include "orvo/platform/os/runtime_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::os {
namespace {

// Points XDG_RUNTIME_DIR at a fresh private folder for one test, so that the
// real runtime folder of the user running the tests is never touched.
class RuntimeDirectory : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", base_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  std::filesystem::path orvoFolder() const { return base_ / "orvo"; }

  // Gives 0 when nothing was thrown, so a refusal that does not happen fails the comparison.
  static int errorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  }

  // Under /tmp rather than $TMPDIR, which may be too long for a socket path.
  orvo::testing::TemporaryFolder base_{"orvo-rt-test", "/tmp"};
};

TEST_F(RuntimeDirectory, IsCreatedPrivateUnderXdgRuntimeDir) {
  // With no umask, the mode found below is the one the code asked for, not one that the tester's
  // umask narrowed. The old mask is put back before the first check.
  const mode_t previous = ::umask(0);
  const std::filesystem::path folder = runtimeDirectory();
  ::umask(previous);
  EXPECT_EQ(folder, orvoFolder());
  struct stat status {};
  ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // 07777 takes in the set-user-ID, set-group-ID and sticky bits, so those must be clear too.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  // This time mkdir fails with EEXIST, which is no error as long as the folder passes the check.
  EXPECT_EQ(runtimeDirectory(), folder);  // an existing private folder is kept
}

TEST_F(RuntimeDirectory, RefusesFoldersOthersCouldUse) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    int error;
    bool needsRoot = false;  // only root can give a folder to another user
  };
  // The modes are set with chmod after mkdir because a umask such as 077 would turn 0750 into
  // 0700, and the folder would then rightly be accepted.
  const Case cases[] = {
      {"group may enter",
       [](const auto& p) {
         ::mkdir(p.c_str(), 0750);
         ::chmod(p.c_str(), 0750);
       },
       EPERM},
      {"others may write",
       [](const auto& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0703);
       },
       EPERM},
      {"owned by another user",
       [](const auto& p) {
         ::mkdir(p.c_str(), 0700);
         // A group of -1 leaves the group unchanged, so only the owner differs and the mode stays
         // 0700.
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       EPERM, true},
      {"a symbolic link to a private folder",
       [this](const auto& p) {
         // The target would pass every check itself, so the refusal can come only from the link.
         const auto target = base_ / "elsewhere";
         ::mkdir(target.c_str(), 0700);
         std::filesystem::create_directory_symlink(target, p);
       },
       ENOTDIR},
      {"a file", [](const auto& p) { std::fclose(std::fopen(p.c_str(), "w")); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Clears what the previous case left. A symbolic link is removed itself, not followed to its
    // target.
    std::filesystem::remove_all(orvoFolder());
    c.prepare(orvoFolder());
    EXPECT_EQ(errorOf([] { runtimeDirectory(); }), c.error) << c.what;
  }
}

TEST_F(RuntimeDirectory, MissingXdgRuntimeDirFails) {
  ::setenv("XDG_RUNTIME_DIR", (base_ / "missing").c_str(), 1);
  // Only the "orvo" folder is created, never the parent that the variable names.
  EXPECT_EQ(errorOf([] { runtimeDirectory(); }), ENOENT);
}

TEST(ServiceName, AcceptsOnlyOnePortablePathComponent) {
  // The two long names sit on either side of the limit, 64 and 65 bytes. The NUL case passes its
  // length, 8, since the string would otherwise end at "nul" and be valid.
  const std::pair<std::string, bool> cases[] = {
      {"ABCDE12345.dev.orvo.app.agent.publish", true},
      {"a", true},
      {"under_score-dash.dot", true},
      {std::string(kMaxServiceNameBytes, 'n'), true},
      {std::string(kMaxServiceNameBytes + 1, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../escape", false},
      {"space name", false},
      {std::string("nul\0byte", 8), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(isValidServiceName(name), valid) << name;
}

TEST_F(RuntimeDirectory, ServicePathIsInsideTheFolder) {
  EXPECT_EQ(servicePath("dev.orvo.test"), orvoFolder() / "dev.orvo.test");
  // The name is refused for its slash before it is joined to the folder, so no path outside is
  // ever built.
  EXPECT_EQ(errorOf([] { servicePath("../escape"); }), EINVAL);
}

TEST_F(RuntimeDirectory, ServicePathThatCannotBeASocketAddressIsRefused) {
  // The folder grows to at least 80 bytes; "/orvo" adds 5 and the slash with the 64-byte name 65,
  // which makes at least 150, well over the 108 of a socket address. The name itself is valid, so
  // only the length can be at fault.
  std::filesystem::path deep = base_.path();
  while (deep.native().size() < 80) deep /= "deeper";
  // Needed because runtimeDirectory does not create missing parents and would fail with ENOENT
  // instead.
  std::filesystem::create_directories(deep);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  EXPECT_EQ(errorOf([] { servicePath(std::string(kMaxServiceNameBytes, 's')); }), ENAMETOOLONG);
}

}  // namespace
}  // namespace orvo::platform::os
