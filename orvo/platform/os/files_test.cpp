/*
 * Checks reading, atomic replacement, copying, link resolution and folder flushing against real
 * files in a temporary folder made for each test. The fixture's helpers set up files and look at
 * the results, while the replaced system calls append to global records that a test reads after
 * the operation. Those records and switches outlive a single test, so a test that uses them clears
 * or sets them just before the operation it watches. Errors are compared by errno value, with
 * errorOf turning a thrown exception into a code.
 */
#include "orvo/platform/os/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvo/testing/fifo_writer.hpp"
#include "orvo/testing/temporary_folder.hpp"

// --- What the files unit asks of the kernel, watched ---
//
// This program defines fchmod and fsync itself. The files unit is linked into
// it, so its calls of them come here, are noted, and go on to the kernel; a
// folder flush can also be made to fail. This shows what no look from outside
// could: the mode of a new file before its bits are set, and which folders
// are flushed.

namespace {

// The state of a file just before fchmod acts on it. The mode shows who could have opened the file
// until then, and the size shows whether content was already in it.
struct PermissionChange {
  mode_t before;
  off_t sizeBefore;
};

std::vector<PermissionChange> permissionChanges;
std::vector<std::filesystem::path> flushedFolders;
// While set, a file flush notes whether something is at this path.
std::optional<std::filesystem::path> watchedName;
// Gets one entry for each flush of something other than a folder while watchedName is set, so its
// length also tells how many such flushes there were.
std::vector<bool> watchedNameTakenAtFileFlush;
bool folderFlushesFail = false;

}  // namespace

// Goes to the kernel by syscall, since calling fchmod by name here would call this function again.
// The fstat has to come first, because afterwards the old mode is gone. It is noexcept to agree
// with the C library's declaration, which fsync below does not need, being a cancellation point.
extern "C" int fchmod(int fd, mode_t mode) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) == 0) permissionChanges.push_back({info.st_mode & 07777, info.st_size});
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

extern "C" int fsync(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    std::error_code ignored;
    // The kernel gives the path of an open descriptor as an absolute one with links resolved, so
    // the expected paths must be canonical too.
    flushedFolders.push_back(
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored));
    if (folderFlushesFail) {
      // The flush loop in the files unit retries on EINTR only, so EIO ends it at once, where a
      // simulated EINTR would keep it going round.
      errno = EIO;
      return -1;
    }
  } else if (watchedName) {
    struct stat there {};
    // Uses lstat so that even a dangling link under the watched name counts as taken.
    watchedNameTakenAtFileFlush.push_back(::lstat(watchedName->c_str(), &there) == 0);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace orvo::platform::os {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return folder_ / name; }

  // The stream is a temporary that closes at the end of its statement, so the content is written
  // before chmod can take away write permission, as with mode 0400. Setting the mode by chmod
  // makes it independent of the umask and adds nothing to permissionChanges. A failed ASSERT here
  // returns from this helper only, not from the test.
  void put(const fs::path& file, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }

  // Keeps the set-user-ID, set-group-ID and sticky bits as well, so a stray one makes a comparison
  // with plain permission bits fail.
  static mode_t modeOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  // Sorted because folderEntries promises no order, which lets a test compare the whole list and
  // so notice a leftover temporary file.
  std::vector<std::string> entries() const {
    auto names = folderEntries(folder_.path());
    std::sort(names.begin(), names.end());
    return names;
  }

  orvo::testing::TemporaryFolder folder_{"orvo-files"};
};

// Catches std::system_error, the base of filesystem_error, so it serves both kinds the files unit
// throws. Without an error the code is 0, which matches none of the errno values expected; other
// exceptions pass through and fail the test.
template <class Operation>
std::error_code errorOf(Operation operation) {
  try {
    operation();
  } catch (const std::system_error& error) {
    return error.code();
  }
  return {};
}

TEST_F(FilesTest, ReadFileGivesEveryByte) {
  // The length is given because the content holds a zero byte, at which a plain C string would end
  // after "a".
  const std::string content("a\0\xff\n", 4);
  put(path("f"), content);
  EXPECT_EQ(readFile(path("f")), content);
  put(path("empty"), "");
  EXPECT_EQ(readFile(path("empty")), "");
}

TEST_F(FilesTest, ReadFileFailsWithTheErrnoAndPath) {
  try {
    readFile(path("missing"));
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(error.path1(), path("missing"));
  }
  // A folder can be opened with O_RDONLY; it is the first read that fails with EISDIR.
  EXPECT_EQ(errorOf([&] { readFile(folder_.path()); }).value(), EISDIR);
}

TEST_F(FilesTest, ReadRegularFileReadsOnlyARegularFileAndOpensNothingElseForReading) {
  put(path("f"), "KEY=value\n");
  fs::create_symlink(path("f"), path("link"));
  EXPECT_EQ(readRegularFile(path("f"), 100), "KEY=value\n");
  EXPECT_EQ(readRegularFile(path("link"), 100), "KEY=value\n");
  // The content is 10 bytes, so the first read already takes the result past the limit of 5 and
  // throws. The limit is compared after appending, and a file of exactly the limit would pass.
  EXPECT_EQ(errorOf([&] { readRegularFile(path("f"), 5); }).value(), EFBIG);
  EXPECT_EQ(errorOf([&] { readRegularFile(path("missing"), 100); }).value(), ENOENT);

  const orvo::testing::FifoWriter fifo(path("fifo"));
  // EINVAL comes from the look at the file type. Had /dev/zero been read, the limit of 100 would
  // have given EFBIG instead.
  for (const fs::path& special : {fifo.path(), folder_.path(), fs::path("/dev/zero")}) {
    EXPECT_EQ(errorOf([&] { readRegularFile(special, 100); }).value(), EINVAL) << special;
  }
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
}

TEST_F(FilesTest, AtomicWriteOfANewFileUsesTheUmask) {
  const mode_t old = ::umask(027);
  writeFileAtomically(path("new"), "x");
  ::umask(old);
  EXPECT_EQ(readFile(path("new")), "x");
  // 0666 less 027 is 0640: the group loses write and others lose everything.
  EXPECT_EQ(modeOf(path("new")), 0640u);
}

TEST_F(FilesTest, AtomicWriteKeepsThePermissionBitsOfTheFileItReplaces) {
  // 0400 works too, since the old file is never opened for writing: the new one is written through
  // a descriptor opened before its bits were set, and the rename needs write permission on the
  // folder only.
  for (const mode_t mode : {0600u, 0640u, 0755u, 0400u}) {
    put(path("settings"), "old", mode);
    writeFileAtomically(path("settings"), "new");
    EXPECT_EQ(readFile(path("settings")), "new");
    EXPECT_EQ(modeOf(path("settings")), mode) << std::oct << mode;
    fs::remove(path("settings"));
  }
}

TEST_F(FilesTest, AtomicWriteLeavesNoTemporaryFile) {
  put(path("settings"), "old");
  writeFileAtomically(path("settings"), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"settings"});
}

TEST_F(FilesTest, AtomicWriteWithoutCommitLeavesTheOldFile) {
  put(path("settings"), "old");
  {
    AtomicWrite write = AtomicWrite::begin(path("settings"));
    write.write("half");
  }
  // Checked after the block, because it is the destructor at its end that removes the temporary
  // file.
  EXPECT_EQ(readFile(path("settings")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"settings"});
}

TEST_F(FilesTest, AtomicWriteGoesThroughASymbolicLink) {
  fs::create_directory(path("real"));
  put(path("real/settings.json"), "old", 0600);
  // The link is relative, so it must be resolved against the folder that holds the link and not
  // the working directory of the test.
  fs::create_symlink("real/settings.json", path("link"));
  writeFileAtomically(path("link"), "new");
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(fs::read_symlink(path("link")), "real/settings.json");
  EXPECT_EQ(readFile(path("real/settings.json")), "new");
  EXPECT_EQ(modeOf(path("real/settings.json")), 0600u);
}

TEST_F(FilesTest, AtomicWriteFollowsAChainOfLinksAndADanglingOne) {
  put(path("target"), "old");
  fs::create_symlink(path("target"), path("middle"));
  // One relative and one absolute link, so both ways of working out the next hop are taken.
  fs::create_symlink("middle", path("first"));
  writeFileAtomically(path("first"), "new");
  EXPECT_EQ(readFile(path("target")), "new");
  EXPECT_TRUE(fs::is_symlink(path("first")));
  EXPECT_TRUE(fs::is_symlink(path("middle")));

  fs::create_symlink("not-yet", path("dangling"));
  writeFileAtomically(path("dangling"), "made");
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_EQ(readFile(path("not-yet")), "made");
}

TEST_F(FilesTest, ALinkLoopIsRefused) {
  fs::create_symlink("b", path("a"));
  fs::create_symlink("a", path("b"));
  // The links are followed before a temporary file is made, so the loop ends in ELOOP with nothing
  // to clean up.
  EXPECT_EQ(errorOf([&] { writeFileAtomically(path("a"), "x"); }).value(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(path("a")));
}

TEST_F(FilesTest, AtomicWriteIntoAMissingFolderFails) {
  // A missing target is accepted while links are resolved; the error comes from creating the
  // temporary file, as no folder is made on the way.
  EXPECT_EQ(errorOf([&] { writeFileAtomically(path("no/such/file"), "x"); }).value(), ENOENT);
}

TEST_F(FilesTest, CopyToNewFileKeepsContentAndPermissionBits) {
  put(path("token"), "secret", 0600);
  EXPECT_TRUE(copyToNewFile(path("token"), path("copy")));
  EXPECT_EQ(readFile(path("copy")), "secret");
  EXPECT_EQ(modeOf(path("copy")), 0600u);
  EXPECT_EQ(readFile(path("token")), "secret");
}

TEST_F(FilesTest, CopyToNewFileLeavesWhatIsAlreadyThere) {
  put(path("source"), "new");
  put(path("taken"), "mine");
  EXPECT_FALSE(copyToNewFile(path("source"), path("taken")));
  EXPECT_EQ(readFile(path("taken")), "mine");

  fs::create_symlink("elsewhere", path("dangling"));
  EXPECT_FALSE(copyToNewFile(path("source"), path("dangling")));
  // Had the copy gone through the dangling link, it would have made this file.
  EXPECT_FALSE(pathExists(path("elsewhere")));
}

TEST_F(FilesTest, CopyOfAMissingFileFailsAndMakesNothing) {
  EXPECT_EQ(errorOf([&] { copyToNewFile(path("missing"), path("copy")); }).value(), ENOENT);
  EXPECT_FALSE(pathExists(path("copy")));
}

TEST_F(FilesTest, ExistsFollowsLinks) {
  put(path("file"), "");
  fs::create_symlink("file", path("good"));
  fs::create_symlink("none", path("dangling"));
  EXPECT_TRUE(pathExists(path("file")));
  EXPECT_TRUE(pathExists(folder_.path()));
  EXPECT_TRUE(pathExists(path("good")));
  EXPECT_FALSE(pathExists(path("dangling")));
  EXPECT_FALSE(pathExists(path("none")));
}

TEST_F(FilesTest, OnlyAnExecutableRegularFileIsExecutable) {
  put(path("tool"), "#!/bin/sh\n", 0755);
  put(path("plain"), "", 0644);
  fs::create_directory(path("dir"));
  fs::create_symlink("tool", path("link"));
  EXPECT_TRUE(isExecutableFile(path("tool")));
  EXPECT_TRUE(isExecutableFile(path("link")));
  // A folder normally has execute bits as well, so it is the check for a regular file that rules
  // it out.
  EXPECT_FALSE(isExecutableFile(path("dir")));
  EXPECT_FALSE(isExecutableFile(path("missing")));
  EXPECT_FALSE(isExecutableFile(path("plain")));
}

TEST_F(FilesTest, FolderEntriesListsNamesAndFailsForAMissingFolder) {
  put(path("a"), "");
  fs::create_directory(path("b"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(errorOf([&] { folderEntries(path("missing")); }).value(), ENOENT);
}

TEST_F(FilesTest, CreateFoldersMakesParentsAndAcceptsAnExistingFolder) {
  createFolders(path("x/y/z"));
  EXPECT_TRUE(fs::is_directory(path("x/y/z")));
  createFolders(path("x/y/z"));
  put(path("file"), "");
  // The recursion reaches "file" first, where mkdir gives EEXIST and what is there is no folder,
  // so "sub" is never tried.
  EXPECT_NE(errorOf([&] { createFolders(path("file/sub")); }), std::error_code{});
}

TEST_F(FilesTest, RemoveFileRemovesALinkNotItsTarget) {
  put(path("target"), "keep");
  fs::create_symlink("target", path("link"));
  removeFile(path("link"));
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(readFile(path("target")), "keep");
  EXPECT_EQ(errorOf([&] { removeFile(path("link")); }).value(), ENOENT);
}

// --- what no crash and no other user may see ---

// Sets the umask for one test and puts it back.
class Umask {
 public:
  // umask(2) hands back the old mask as it sets the new one. The mask belongs to the whole
  // process, and restoring it in the destructor also covers a test that an ASSERT ends early.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST_F(FilesTest, ATemporaryFileIsPrivateFromItsCreationEvenUnderAnOpenUmask) {
  // With nothing masked, the mode passed at creation is the only thing that can keep the group and
  // others out.
  const Umask open(0);
  put(path("settings"), "old", 0600);
  put(path("public"), "old", 0644);
  for (const std::string name : {"settings", "public", "new"}) {
    permissionChanges.clear();
    writeFileAtomically(path(name), "new content");
    ASSERT_FALSE(permissionChanges.empty()) << name;
    EXPECT_EQ(permissionChanges.front().sizeBefore, 0)
        << name << ": set before anything is written";
    for (const PermissionChange& change : permissionChanges) {
      EXPECT_EQ(change.before & 077, 0u) << name << ": " << std::oct << change.before;
    }
  }
  EXPECT_EQ(modeOf(path("settings")), 0600u);
  EXPECT_EQ(modeOf(path("public")), 0644u);
  EXPECT_EQ(modeOf(path("new")), 0666u) << "a new file gets what open(2) would give it";
}

TEST_F(FilesTest, ACopyIsPrivateUntilItHasItsBitsAndNamedOnlyWhenComplete) {
  const Umask open(0);
  // Larger than the 65536-byte buffer: the copy takes three full blocks and a last one of 3392
  // bytes, so a name given after the first block would be noticed.
  put(path("token"), std::string(200000, 's'), 0600);
  permissionChanges.clear();
  watchedName = path("copy");
  watchedNameTakenAtFileFlush.clear();
  const bool copied = copyToNewFile(path("token"), path("copy"));
  watchedName.reset();
  EXPECT_TRUE(copied);
  ASSERT_FALSE(permissionChanges.empty());
  for (const PermissionChange& change : permissionChanges) EXPECT_EQ(change.before & 077, 0u);
  // Exactly one entry, false: a single file flush, at which nothing had the final name yet. Folder
  // flushes are not counted here.
  EXPECT_EQ(watchedNameTakenAtFileFlush, std::vector<bool>{false})
      << "the copy is flushed whole under another name first";
  EXPECT_EQ(readFile(path("copy")), std::string(200000, 's'));
  EXPECT_EQ(modeOf(path("copy")), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"copy", "token"}));
}

TEST_F(FilesTest, ACopyLosesToANameTakenWhileItWasWritten) {
  {
    AtomicWrite copy = AtomicWrite::begin(path("backup"), 0600);
    copy.write("copied");
    // The name is taken after begin, so the early look in copyToNewFile plays no part; the refusal
    // must come from the rename itself.
    put(path("backup"), "theirs");
    EXPECT_FALSE(copy.commitAsNewFile());
  }
  EXPECT_EQ(readFile(path("backup")), "theirs");
  EXPECT_EQ(entries(), std::vector<std::string>{"backup"});
}

TEST_F(FilesTest, EveryNewRenamedOrRemovedEntryIsFlushedWithItsFolder) {
  const fs::path folder = fs::canonical(folder_.path());
  const auto flushed = [](const fs::path& expected) {
    return std::find(flushedFolders.begin(), flushedFolders.end(), expected) !=
           flushedFolders.end();
  };
  flushedFolders.clear();
  createFolders(path("x/y/z"));
  EXPECT_TRUE(flushed(folder)) << "x into its parent";
  EXPECT_TRUE(flushed(folder / "x"));
  EXPECT_TRUE(flushed(folder / "x/y"));

  // The order matters: the copy reads the file that the atomic write made, and the removal then
  // takes that file away. The record is cleared before each change, so one flush cannot vouch for
  // another.
  const std::pair<std::string, std::function<void()>> changes[] = {
      {"atomic write", [&] { writeFileAtomically(path("x/y/z/file"), "new"); }},
      {"copy", [&] { copyToNewFile(path("x/y/z/file"), path("x/y/z/copy")); }},
      {"removal", [&] { removeFile(path("x/y/z/file")); }},
  };
  for (const auto& [what, change] : changes) {
    flushedFolders.clear();
    change();
    EXPECT_TRUE(flushed(folder / "x/y/z")) << what;
  }
}

TEST_F(FilesTest, AFailedFolderFlushAfterTheChangeIsNotReportedAsAFailedChange) {
  put(path("settings"), "old", 0600);
  // Only folder flushes fail; flushes of file content still reach the kernel, so the commits get
  // as far as their rename.
  folderFlushesFail = true;
  EXPECT_NO_THROW(writeFileAtomically(path("settings"), "new"));
  EXPECT_NO_THROW(createFolders(path("a/b")));
  bool copied = false;
  EXPECT_NO_THROW(copied = copyToNewFile(path("settings"), path("copy")));
  EXPECT_NO_THROW(removeFile(path("copy")));
  folderFlushesFail = false;
  EXPECT_EQ(readFile(path("settings")), "new");
  EXPECT_TRUE(fs::is_directory(path("a/b")));
  EXPECT_TRUE(copied);
  EXPECT_FALSE(pathExists(path("copy")));
}

TEST_F(FilesTest, ResolvingLinksOfAPlainPathIsThePathItself) {
  put(path("file"), "");
  EXPECT_EQ(resolvingLinks(path("file")), path("file"));
  // A missing path comes back unchanged rather than as an error, which is what lets an atomic
  // write create a new file.
  EXPECT_EQ(resolvingLinks(path("missing")), path("missing"));
}

}  // namespace
}  // namespace orvo::platform::os
