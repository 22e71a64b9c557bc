/*
 * Runs walkFileTree over small trees built in temporary folders and checks which visitor calls it
 * makes and in what order. Recorder turns each enterFolder, file and passedOver call into one line
 * of text. Each test sets Recorder's base before the walk, so that the lines hold short relative
 * paths instead of the temporary folder's name. Where a test compares the whole list, a missing,
 * extra or misplaced event fails it just as a wrong one does.
 */
#include "orvo/platform/files/file_tree.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::files {
namespace {
namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Notes every event of the walk as one line, and reads every file whole.
struct Recorder : FileTreeVisitor {
  std::vector<std::string> events;
  fs::path base;
  int stopAfter = -1;  // events before the walk is cancelled; -1: never

  // The base itself becomes "." and a path below it is shortened; a path elsewhere stays whole.
  // With base /tmp/x, /tmp/x/a/z.txt gives "a/z.txt", while /dev/zero would be "../../dev/zero"
  // and so is kept as "/dev/zero".
  std::string name(const fs::path& path) const {
    if (path == base) return ".";
    const fs::path relative = path.lexically_relative(base);
    return relative.empty() || *relative.begin() == ".." ? path.string() : relative.string();
  }
  bool enterFolder(const fs::path& path) override {
    events.push_back("folder " + name(path));
    return true;
  }
  void file(const fs::path& path, OpenFile& open) override {
    // One byte more than the size keeps the span from being empty at the last read. A file of 3
    // bytes gets 4: the first read can return 3, and the next still has room for a byte, so its 0
    // means the end of the file and not a full buffer.
    std::string content(open.size() + 1, '\0');
    std::size_t total = 0;
    auto* const bytes = reinterpret_cast<std::uint8_t*>(content.data());
    for (std::size_t got; (got = open.read({bytes + total, content.size() - total})) != 0;)
      total += got;
    content.resize(total);
    events.push_back("file " + name(path) + " " + content);
  }
  void passedOver(const fs::path& path, PassedOver why, int error) override {
    // Indexed by the value of PassedOver, so the words must stay in the order of its enumerators.
    static constexpr const char* reasons[] = {"link", "special", "unreadable", "deep"};
    events.push_back(std::string(reasons[static_cast<int>(why)]) + " " + name(path) +
                     (error != 0 ? " " + std::to_string(error) : ""));
  }
  bool cancelled() override {
    // Counts the events noted so far, not the times it was asked; 0 would end the walk before its
    // root.
    return stopAfter >= 0 && events.size() >= static_cast<std::size_t>(stopAfter);
  }
};

void write(const fs::path& path, const std::string& content) {
  // An ofstream creates no folders, so the parents must exist before the file is opened.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

TEST(WalkFileTree, ReadsRegularFilesInNameOrderAndEntersEveryFolder) {
  TemporaryFolder folder;
  write(folder / "b.txt", "bee");
  write(folder / "a/z.txt", "zed");
  write(folder / "a/deeper/y.txt", "why");
  fs::create_directory(folder / "empty");
  Recorder recorder;
  recorder.base = folder.path();
  walkFileTree(folder.path(), recorder);
  // A folder's entries follow it at once, before its next sibling: all of "a" comes before
  // "b.txt". The empty folder gives just the event of entering it.
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"folder .", "folder a", "folder a/deeper",
                                      "file a/deeper/y.txt why", "file a/z.txt zed",
                                      "file b.txt bee", "folder empty"}));
}

// Each of these would read outside the tree, block the walk, or never end;
// the walk reads none of them. A FIFO without a writer blocks an ordinary
// open for reading, so this test returning at all shows it was not opened.
TEST(WalkFileTree, NeverFollowsALinkNorOpensAnythingButARegularFileForReading) {
  TemporaryFolder outside;
  write(outside / "secret.txt", "outside");
  TemporaryFolder folder;
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const os::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (folder / "socket").string();
  // Strictly less, so that the zeroed address keeps a null byte after the copied path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding is what makes the socket's entry in the folder.
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(outside / "secret.txt", folder / "link-to-file");
  fs::create_directory_symlink(outside.path(), folder / "link-to-folder");
  fs::create_symlink("/dev/zero", folder / "link-to-zero");
  fs::create_symlink(folder / "missing", folder / "dangling");
  write(folder / "plain.txt", "inside");
  Recorder recorder;
  recorder.base = folder.path();
  walkFileTree(folder.path(), recorder);
  // The dangling link is a "link" and not "unreadable", as the walk looks at the link itself and
  // never at its target.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"folder .", "link dangling", "special fifo",
                                                       "link link-to-file", "link link-to-folder",
                                                       "link link-to-zero", "file plain.txt inside",
                                                       "special socket"}));
}

TEST(WalkFileTree, ARootThatIsNoFolderIsTreatedLikeAnyEntry) {
  TemporaryFolder folder;
  write(folder / "one.txt", "one");
  fs::create_symlink(folder / "one.txt", folder / "link");
  const struct {
    fs::path root;
    std::string event;
  } cases[] = {
      {folder / "one.txt", "file one.txt one"},
      {folder / "link", "link link"},
      {"/dev/zero", "special /dev/zero"},
      {folder / "missing", "unreadable missing " + std::to_string(ENOENT)},
  };
  for (const auto& one : cases) {
    Recorder recorder;
    recorder.base = folder.path();
    walkFileTree(one.root, recorder);
    EXPECT_EQ(recorder.events, std::vector<std::string>{one.event}) << one.root;
  }
}

TEST(WalkFileTree, StopsBelowTheDeepestLevel) {
  TemporaryFolder folder;
  fs::path deepest = folder.path();
  // Runs 257 times for a limit of 256, so the last folder lies exactly one level too deep.
  for (int level = 0; level <= maximumFolderDepth; ++level) deepest /= "d";
  fs::create_directories(deepest);
  Recorder recorder;
  recorder.base = folder.path();
  walkFileTree(folder.path(), recorder);
  // 258 events: the root, the 256 folders entered below it, and the one passed over.
  ASSERT_EQ(recorder.events.size(), static_cast<std::size_t>(maximumFolderDepth) + 2);
  EXPECT_EQ(recorder.events.back(), "deep " + deepest.lexically_relative(folder.path()).string());
}

TEST(WalkFileTree, EndsWhenTheVisitorCancels) {
  TemporaryFolder folder;
  for (const char* name : {"a", "b", "c", "d"}) write(folder / name, name);
  Recorder recorder;
  recorder.base = folder.path();
  recorder.stopAfter = 3;
  walkFileTree(folder.path(), recorder);
  // The root, "a" and "b" make three events, so the question asked before "c" ends the walk.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"folder .", "file a a", "file b b"}));
}

}  // namespace
}  // namespace orvo::platform::files
