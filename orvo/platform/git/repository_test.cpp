/*
 * Builds small real repositories with the git command in temporary folders and checks what
 * Repository says of them against ids that git itself prints. The first tests ask where a
 * repository is found and which paths count as ignored; the others run walkHistory into a Recorder
 * and compare the notes it took. Objects are damaged by overwriting their loose files, after git
 * has made the commits and before the walk starts. Each repository lives only as long as its
 * TemporaryFolder, so no test depends on what another one left.
 */
#include "orvo/platform/git/repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "orvo/platform/git/testing/git_commands.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::git {
namespace {
namespace fs = std::filesystem;
using testing::runGit;
using testing::TemporaryFolder;

// Creates the missing parent folders and replaces what the file held. The stream is a temporary
// that closes at the end of its statement, so the content is on disk before the next git command
// runs.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Notes every blob as "commit path content" and every other event.
struct Recorder : HistoryVisitor {
  std::vector<std::string> blobs;
  std::vector<std::string> oversize;
  std::vector<std::string> broken_;
  void blob(const BlobPlace& place, BytesView content) override {
    blobs.push_back(place.commit + " " + place.path + " " +
                    std::string(content.begin(), content.end()));
  }
  void oversized(const BlobPlace& place, std::uint64_t size) override {
    oversize.push_back(place.commit + " " + place.path + " " + std::to_string(size));
  }
  void broken(const std::string& what) override { broken_.push_back(what); }
};

TEST(RepositoryDiscover, FindsTheRepositoryAroundAPathAndOpenFindsItOnlyAtItsWorkTree) {
  TemporaryFolder folder;
  runGit(folder.path(), "init -q repository");
  const fs::path workTree = folder / "repository";
  fs::create_directories(workTree / "src/deep");

  const auto fromInside = Repository::discover(workTree / "src/deep");
  ASSERT_TRUE(fromInside);
  EXPECT_EQ(fromInside->workTree(), workTree);
  EXPECT_EQ(fromInside->gitFolder(), workTree / ".git");
  // The search goes upwards only: a repository in a subfolder of the starting path is not found.
  EXPECT_FALSE(Repository::discover(folder.path()));
  EXPECT_TRUE(Repository::open(workTree));
  // The same kind of inner folder that discover accepts is refused here, because open does not
  // search upwards.
  EXPECT_FALSE(Repository::open(workTree / "src"));

  runGit(folder.path(), "init -q --bare bare.git");
  const auto bare = Repository::open(folder / "bare.git");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->workTree());
}

TEST(RepositoryIgnoredAndUntracked, IsTrueOnlyForWhatGitIgnoresAndTracksNothingOf) {
  TemporaryFolder folder;
  const fs::path tree = folder.path();
  runGit(tree, "init -q");
  // One rule by file name and two by folder, so that the cases below cover both an ignored file
  // and an ignored folder, each with a tracked counterpart.
  write(tree / ".gitignore", "*.env\nlogs/\nbuild/\n");
  write(tree / "ignored.env", "x");
  write(tree / "tracked.env", "x");
  write(tree / "plain.txt", "x");
  write(tree / "logs/today.log", "x");
  write(tree / "build/kept.txt", "x");
  // Both paths match an ignore rule, and git add refuses such paths without -f. Being in the index
  // is enough to count as tracked, so no commit is needed.
  runGit(tree, "add -f tracked.env build/kept.txt");
  const auto repository = Repository::discover(tree);
  ASSERT_TRUE(repository);
  const struct {
    fs::path path;
    bool isFolder;
    bool expected;
  } cases[] = {
      {tree / "ignored.env", false, true},
      {tree / "tracked.env", false, false},  // tracked despite the rule
      {tree / "plain.txt", false, false},
      {tree / "logs", true, true},
      {tree / "build", true, false},  // holds a tracked file
      {tree, true, false},
      {folder.path().parent_path() / "elsewhere.env", false, false},
  };
  for (const auto& one : cases)
    EXPECT_EQ(repository->ignoredAndUntracked(one.path, one.isFolder), one.expected) << one.path;
}

TEST(RepositoryWalkHistory, GivesEveryBlobOfEveryReferenceOnceAtItsFirstCommit) {
  TemporaryFolder folder;
  const fs::path tree = folder.path();
  runGit(tree, "init -q");
  write(tree / "a.txt", "first");
  write(tree / "same/a.txt", "first");  // the same blob at a second path
  runGit(tree, "add .");
  runGit(tree, "commit -qm one");
  // runGit has removed the final line feed, so the id can be joined directly into the expected
  // notes and into later commands.
  const std::string one = runGit(tree, "rev-parse HEAD");
  write(tree / "a.txt", "second");
  runGit(tree, "commit -qam two");
  const std::string two = runGit(tree, "rev-parse HEAD");
  // The side branch forks from the first commit and is never merged, so its blob is found only by
  // a walk that starts from every reference and not just from HEAD.
  runGit(tree, "checkout -q -b side " + one);
  write(tree / "b.txt", "side");
  runGit(tree, "add b.txt");
  runGit(tree, "commit -qm side");
  const std::string side = runGit(tree, "rev-parse HEAD");
  // Back to main, so that the next commits do not descend from side and b.txt leaves the work
  // tree.
  runGit(tree, "checkout -q main");
  write(tree / "big.txt", std::string(100, 'x'));
  runGit(tree, "add big.txt");
  runGit(tree, "commit -qm big");
  const std::string big = runGit(tree, "rev-parse HEAD");
  // The newest commit no longer holds a.txt, so its content "second" can come only from an older
  // commit.
  runGit(tree, "rm -q a.txt");
  runGit(tree, "commit -qm gone");

  Recorder recorder;
  // big.txt has 100 bytes, one more than this limit, so it must arrive through oversized and not
  // through blob.
  Repository::discover(tree)->walkHistory(recorder, 99);
  std::vector<std::string> blobs = recorder.blobs;
  // The commits two and side are both children of one, and a topological order does not say which
  // of them comes first. Sorting both lists keeps the comparison independent of that.
  std::sort(blobs.begin(), blobs.end());
  std::vector<std::string> expected{one + " a.txt first", two + " a.txt second",
                                    side + " b.txt side"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(blobs, expected);
  EXPECT_EQ(recorder.oversize, std::vector<std::string>{big + " big.txt 100"});
  EXPECT_TRUE(recorder.broken_.empty());
}

TEST(RepositoryWalkHistory, ABrokenObjectIsToldAndTheRestIsStillRead) {
  TemporaryFolder folder;
  const fs::path tree = folder.path();
  runGit(tree, "init -q");
  write(tree / "good.txt", "good");
  write(tree / "bad.txt", "bad");
  runGit(tree, "add .");
  runGit(tree, "commit -qm one");
  const std::string badBlob = runGit(tree, "rev-parse HEAD:bad.txt");
  // The blob was committed a moment ago and nothing has packed it, so it still has a file of its
  // own. Git writes object files read-only, hence the added write permission.
  const fs::path object = testing::looseObjectFile(tree, badBlob);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(object, std::ios::binary | std::ios::trunc) << "not zlib at all";

  Recorder recorder;
  Repository::discover(tree)->walkHistory(recorder, 1 << 20);
  EXPECT_EQ(recorder.blobs,
            std::vector<std::string>{runGit(tree, "rev-parse HEAD") + " good.txt good"});
  // Stops the test here when the list is empty, since the next check reads its first element.
  ASSERT_EQ(recorder.broken_.size(), 1u);
  EXPECT_NE(recorder.broken_[0].find("blob " + badBlob + " (bad.txt in commit "), std::string::npos)
      << recorder.broken_[0];
}

// A broken tree or commit costs what it holds, never the walk: the blobs
// elsewhere are still given, and the damage is told once.
TEST(RepositoryWalkHistory, EachKindOfBrokenObjectIsToldAndTheWalkGoesOn) {
  const struct {
    const char* object;  // the revision that names it
    const char* told;    // how the note begins
    std::size_t blobs;   // still given
  } cases[] = {
      {"HEAD~1:folder", "tree ", 1},  // later.txt; inner.txt was in the tree
      {"HEAD~1", "commit ", 2},       // both, through HEAD's own tree
      {"HEAD", "object ", 0},         // the only commit that reaches HEAD~1
  };
  for (const auto& one : cases) {
    // A new repository for each case, as the damage done to an object stays in it.
    TemporaryFolder folder;
    const fs::path tree = folder.path();
    runGit(tree, "init -q");
    write(tree / "folder/inner.txt", "inner");
    runGit(tree, "add .");
    runGit(tree, "commit -qm one");
    write(tree / "later.txt", "later");
    runGit(tree, "add .");
    runGit(tree, "commit -qm two");
    // The revision is resolved to an id while the objects are still whole. In the first case both
    // commits hold the same folder tree, so the walk can meet the damage twice and must still tell
    // it once.
    const fs::path object =
        testing::looseObjectFile(tree, runGit(tree, std::string("rev-parse ") + one.object));
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(object, std::ios::binary | std::ios::trunc) << "not zlib at all";

    Recorder recorder;
    Repository::discover(tree)->walkHistory(recorder, 1 << 20);
    ASSERT_EQ(recorder.broken_.size(), 1u) << one.object;
    EXPECT_TRUE(recorder.broken_[0].starts_with(one.told)) << recorder.broken_[0];
    EXPECT_EQ(recorder.blobs.size(), one.blobs) << one.object;
  }
}

TEST(RepositoryWalkHistory, ARepositoryWithoutCommitsHasNoBlobs) {
  TemporaryFolder folder;
  runGit(folder.path(), "init -q");
  Recorder recorder;
  // HEAD names a branch that has no commit yet. That is an empty history, not damage, so nothing
  // may be told as broken.
  Repository::discover(folder.path())->walkHistory(recorder, 1 << 20);
  EXPECT_TRUE(recorder.blobs.empty());
  EXPECT_TRUE(recorder.broken_.empty());
}

}  // namespace
}  // namespace orvo::platform::git
