#include "orvo/leakscan/leak_scan.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "orvo/base/base64.hpp"
#include "orvo/broker/testing/accounts.hpp"
#include "orvo/leakscan/scan_defaults.hpp"
#include "orvo/platform/git/testing/git_commands.hpp"
#include "orvo/protocol/records.hpp"
#include "orvo/testing/fifo_writer.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::leakscan {
namespace {
namespace fs = std::filesystem;
using testing::Account;
using testing::runGit;
using testing::TemporaryFolder;

// A key with a double quote and a backslash, so that its JSON escaping
// differs from its raw bytes, and long enough for windows on both sides of
// a cut (40 bytes).
const std::string stripe = R"(sk_live_51Hq"Lyj\WDarjtT1zdp7dcQ3x9Kv2Mn)";
const std::string github = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
const std::string stripeLabel = "orvo://shop/STRIPE_KEY";
const std::string githubLabel = "orvo://shop/GITHUB_TOKEN";

std::vector<masking::Secret> keys() {
  return {{stripeLabel, Bytes(stripe.begin(), stripe.end())},
          {githubLabel, Bytes(github.begin(), github.end())}};
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

LeakScanReport scan(const std::vector<fs::path>& paths, LeakScanOptions options = {}) {
  return scanForLeaks(keys(), paths, options);
}

// Everything a report says, as one text, for checks that no value is in it.
std::string everything(const LeakScanReport& report) {
  std::string text;
  for (const std::string& line : report.foundLines()) text += line + "\n";
  for (const std::string& note : report.notes) text += note + "\n";
  return text;
}

bool hasNote(const LeakScanReport& report, const std::string& note) {
  return std::find(report.notes.begin(), report.notes.end(), note) != report.notes.end();
}

std::string notesOf(const LeakScanReport& report) {
  std::string text;
  for (const std::string& note : report.notes) text += note + "\n";
  return text;
}

// A repository whose key was committed three commits ago and deleted since:
// once Base64-encoded, once cut across two lines, ten bytes before the cut.
struct Fixture {
  TemporaryFolder folder{"orvo-leak-repository"};
  std::string keyCommit;

  Fixture() {
    const fs::path tree = folder.path();
    runGit(tree, "init -q");
    write(tree / "README", "a shop\n");
    runGit(tree, "add README");
    runGit(tree, "commit -qm start");
    write(tree / "config/token.b64", "# deploy\ntoken: " + base64::encode(asBytes(github)) + "\n");
    write(tree / "notes.txt",
          "line one\nkey = " + stripe.substr(0, 10) + "\\\n    " + stripe.substr(10) + "\n");
    runGit(tree, "add .");
    runGit(tree, "commit -qm keys");
    keyCommit = runGit(tree, "rev-parse HEAD");
    runGit(tree, "rm -q config/token.b64 notes.txt");
    runGit(tree, "commit -qm 'remove the keys'");
    write(tree / "README", "a shop, now clean\n");
    runGit(tree, "commit -qam readme");
    write(tree / "README", "a shop, clean\n");
    runGit(tree, "commit -qam readme");
  }
};

TEST(ScanForLeaks, FindsKeysDeletedFromAWorkTreeInItsHistoryWithCommitAndPath) {
  Fixture fixture;
  const fs::path tree = fixture.folder.path();
  ASSERT_EQ(fixture.keyCommit, runGit(tree, "rev-parse HEAD~3"));
  const LeakScanReport report = scan({tree});

  // The cut key: its first ten bytes hold no window of sixteen, so only the
  // line with the other thirty is found.
  const std::vector<std::string> expected{
      "Found " + githubLabel + " in " + tree.string() + " at commit " + fixture.keyCommit +
          ", config/token.b64, line 2",
      "Found " + stripeLabel + " in " + tree.string() + " at commit " + fixture.keyCommit +
          ", notes.txt, line 3",
  };
  EXPECT_EQ(report.foundLines(), expected) << notesOf(report);
  EXPECT_EQ(report.labelsFound, (std::vector<std::string>{stripeLabel, githubLabel}));
  EXPECT_TRUE(report.notes.empty()) << notesOf(report);
  EXPECT_FALSE(report.stopped);
}

TEST(ScanForLeaks, APathInsideARepositoryScansThatRepositorysHistoryOnce) {
  Fixture fixture;
  const fs::path tree = fixture.folder.path();
  fs::create_directory(tree / "sub");
  const LeakScanReport report = scan({tree / "sub", tree});
  EXPECT_EQ(report.findings.size(), 2u) << everything(report);
}

TEST(ScanForLeaks, FindsKeysInTranscriptsAndShellHistoriesOfTheDefaultPlaces) {
  TemporaryFolder home{"orvo-leak-home"};
  TemporaryFolder codexHome{"orvo-leak-codex"};
  // Claude Code writes its transcripts as JSON lines, so the key is escaped.
  std::string escaped;
  for (const char c : stripe) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const fs::path transcript = home / ".claude/projects/-home-me-shop/session.jsonl";
  write(transcript,
        "{\"type\":\"user\"}\n{\"type\":\"tool_result\",\"content\":\"STRIPE=" + escaped + "\"}\n");
  const fs::path session = codexHome / "sessions/2027/01/03/rollout.jsonl";
  write(session, "{\"output\":\"" + github + "\"}\n");
  write(home / ".zsh_history", ": 1699999999:0;ls\n: 1700000000:0;export K=" + github + "\n");
  // fish writes a backslash of a command twice; the key's first window
  // (sixteen bytes before its backslash) stands whole.
  std::string fishEscaped = stripe.substr(0, 20);
  fishEscaped.replace(fishEscaped.find('\\'), 1, "\\\\");
  write(home / ".local/share/fish/fish_history",
        "- cmd: export STRIPE=" + fishEscaped + "\n  when: 1700000000\n");
  const fs::path keyFolder = home / "shop";
  write(keyFolder / "app.js", "const key = '" + github + "';\n");

  const std::map<std::string, std::string> environment{{"CODEX_HOME", codexHome.path()}};
  const std::vector<fs::path> keyFolders{keyFolder};
  const LeakScanReport report =
      scan(defaultScanPaths(home.path(), environment, keyFolders), {.noteMissingPaths = false});
  const std::vector<std::string> expected{
      "Found " + stripeLabel + " in " + transcript.string() + ", line 2",
      "Found " + githubLabel + " in " + session.string() + ", line 1",
      "Found " + githubLabel + " in " + (home / ".zsh_history").string() + ", line 2",
      "Found " + stripeLabel + " in " + (home / ".local/share/fish/fish_history").string() +
          ", line 1",
      "Found " + githubLabel + " in " + (keyFolder / "app.js").string() + ", line 1",
  };
  EXPECT_EQ(report.foundLines(), expected);
  EXPECT_TRUE(report.notes.empty()) << notesOf(report);  // ~/.bash_history is missing
}

TEST(DefaultScanPaths, FollowsTheAgentsAndShellsVariables) {
  const fs::path home = "/home/me";
  const std::vector<fs::path> keyFolders{"/home/me/shop", "/srv/api"};
  const std::vector<fs::path> byDefault{"/home/me/.claude/projects",
                                        "/home/me/.codex/sessions",
                                        "/home/me/.bash_history",
                                        "/home/me/.zsh_history",
                                        "/home/me/.local/share/fish/fish_history",
                                        "/home/me/shop",
                                        "/srv/api"};
  EXPECT_EQ(defaultScanPaths(home, {}, keyFolders), byDefault);

  const std::map<std::string, std::string> environment{{"CLAUDE_CONFIG_DIR", "/cfg/claude"},
                                                       {"CODEX_HOME", "/cfg/codex"},
                                                       {"HISTFILE", ".histories/zsh"},
                                                       {"XDG_DATA_HOME", "/data"}};
  const std::vector<fs::path> moved{"/cfg/claude/projects",    "/cfg/codex/sessions",
                                    "/home/me/.bash_history",  "/home/me/.zsh_history",
                                    "/home/me/.histories/zsh", "/data/fish/fish_history"};
  EXPECT_EQ(defaultScanPaths(home, environment, {}), moved);
}

TEST(ScanForLeaks, SkipsWhatGitIgnoresUntrackedAndReadsEverythingOutsideARepository) {
  TemporaryFolder folder;
  const fs::path repository = folder / "repository";
  const fs::path plain = folder / "plain";
  for (const fs::path& tree : {repository, plain}) {
    write(tree / ".gitignore", "*.env\nlogs/\n");
    write(tree / "local.env", "K=" + github + "\n");
    write(tree / "logs/run.log", "K=" + github + "\n");
  }
  write(repository / "tracked.env", "K=" + github + "\n");
  runGit(repository, "init -q");
  runGit(repository, "add -f tracked.env");

  const LeakScanReport report = scan({folder.path()});
  std::vector<std::string> files;
  for (const LeakFinding& finding : report.findings) files.push_back(finding.place.file.string());
  EXPECT_EQ(files, (std::vector<std::string>{(plain / "local.env").string(),
                                             (plain / "logs/run.log").string(),
                                             (repository / "tracked.env").string()}));

  // What the user names is read, ignored or not.
  const LeakScanReport named = scan({repository / "logs", repository / "local.env"});
  ASSERT_EQ(named.findings.size(), 2u) << everything(named);
  EXPECT_EQ(named.findings[0].place.file, repository / "logs/run.log");
  EXPECT_EQ(named.findings[1].place.file, repository / "local.env");
  EXPECT_TRUE(named.notes.empty()) << notesOf(named);
}

TEST(ScanForLeaks, PassesOverLinksSpecialFilesBinaryAndLargeFilesWithANote) {
  TemporaryFolder outside;
  write(outside / "keys.txt", github + "\n");
  TemporaryFolder folder;
  const fs::path tree = folder.path();
  const testing::FifoWriter fifo(tree / "fifo");
  fs::create_symlink("/dev/zero", tree / "zero");
  fs::create_symlink(outside / "keys.txt", tree / "outside.txt");
  write(tree / "binary.bin", std::string("\0\1\2", 3) + github);
  write(tree / "large.log", std::string(2 << 20, 'a') + github);
  write(tree / "small.txt", "ok " + github + "\n");

  const LeakScanReport report =
      scan({tree, "/dev/zero", tree / "missing"}, {.maximumFileSize = 1 << 20});
  EXPECT_EQ(report.foundLines(),
            std::vector<std::string>{"Found " + githubLabel + " in " +
                                     (tree / "small.txt").string() + ", line 1"});
  const std::vector<std::string> expected{
      (tree / "fifo").string() +
          ": skipped, not a regular file (FIFOs, sockets and devices are never read)",
      (tree / "large.log").string() + ": skipped, over 1 MiB",
      (tree / "outside.txt").string() + ": skipped, a symbolic link (links are not followed)",
      (tree / "zero").string() + ": skipped, a symbolic link (links are not followed)",
      "/dev/zero: skipped, not a regular file (FIFOs, sockets and devices are never read)",
      (tree / "missing").string() + ": not found",
      "binary files skipped: 1",
  };
  EXPECT_EQ(report.notes, expected);
  EXPECT_EQ(everything(report).find(github), std::string::npos);
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
}

TEST(ScanForLeaks, ABrokenObjectIsNotedAndTheRestOfTheHistoryIsRead) {
  Fixture fixture;
  const fs::path tree = fixture.folder.path();
  const std::string readme = runGit(tree, "rev-parse HEAD~4:README");
  const fs::path object = testing::looseObjectFile(tree, readme);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  write(object, "broken");

  const LeakScanReport report = scan({tree});
  EXPECT_EQ(report.findings.size(), 2u) << everything(report);
  ASSERT_EQ(report.notes.size(), 1u) << notesOf(report);
  EXPECT_TRUE(report.notes[0].starts_with("history of " + tree.string() + ": blob " + readme +
                                          " (README in commit "))
      << report.notes[0];
}

TEST(ScanForLeaks, AnUnreadableRepositoryIsNotedWithoutItsHistory) {
  TemporaryFolder folder;
  const fs::path tree = folder / "repository";
  fs::create_directories(tree);
  runGit(tree, "init -q");
  write(tree / ".git/config", "[core]\n\trepositoryformatversion = 99\n");  // from a future git
  write(tree / "app.js", github + "\n");
  const LeakScanReport report = scan({folder.path()});
  EXPECT_EQ(report.findings.size(), 1u);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_TRUE(
      report.notes[0].starts_with(tree.string() + ": a git repository that could not be opened"))
      << report.notes[0];
}

// Runs the scan in a child process as the unprivileged test user when this
// process is root (root reads any file, whatever its mode), and gives its
// notes and found lines, one per line.
std::string scanAsUnprivileged(const fs::path& tree, const std::optional<Account>& account) {
  int output[2];
  if (::pipe(output) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(output[0]);
    if (account && (::setgroups(0, nullptr) != 0 ||
                    ::setresgid(account->gid, account->gid, account->gid) != 0 ||
                    ::setresuid(account->uid, account->uid, account->uid) != 0))
      ::_exit(2);
    const std::string text = everything(scan({tree}));
    const bool written =
        ::write(output[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(output[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the scanning child failed");
  return text;
}

TEST(ScanForLeaks, UnreadableFilesAndFoldersAreNotedAndTheRestIsRead) {
  const std::optional<Account> account = testing::unprivilegedAccount();
  TemporaryFolder folder{"orvo-leak-unreadable", "/tmp"};
  const fs::path tree = folder.path();
  write(tree / "closed.txt", github + "\n");
  fs::create_directories(tree / "closed");
  write(tree / "closed/inside.txt", github + "\n");
  write(tree / "open.txt", github + "\n");
  fs::permissions(tree / "closed.txt", fs::perms::none);
  fs::permissions(tree / "closed", fs::perms::none);
  testing::handOver(tree, account);
  if (account) {
    ::chown((tree / "open.txt").c_str(), account->uid, account->gid);
  }

  const std::string said = scanAsUnprivileged(tree, account);
  fs::permissions(tree / "closed", fs::perms::owner_all);
  EXPECT_EQ(said, "Found " + githubLabel + " in " + (tree / "open.txt").string() + ", line 1\n" +
                      (tree / "closed").string() + ": could not be read: Permission denied\n" +
                      (tree / "closed.txt").string() + ": could not be read: Permission denied\n");
}

TEST(ScanForLeaks, ReportsProgressAndStopsWhenAsked) {
  TemporaryFolder folder;
  for (const char* name : {"a", "b", "c", "d"}) write(folder / name, std::string(100, 'x'));
  std::stop_source stop;
  std::vector<ScanProgress> progress;
  const LeakScanReport report = scan({folder.path()}, {.progress =
                                                           [&](const ScanProgress& now) {
                                                             progress.push_back(now);
                                                             if (now.files == 2)
                                                               stop.request_stop();
                                                           },
                                                       .stop = stop.get_token()});
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].files, 2u);
  EXPECT_EQ(progress[1].bytes, 200u);
  EXPECT_TRUE(report.stopped);
  EXPECT_TRUE(hasNote(report, "the scan was stopped before it was done"));
}

TEST(ScanForLeaks, AShortKeyIsSaidToBeFoundOnlyInItsLongerEncodings) {
  TemporaryFolder folder;
  write(folder / "a.txt", "pin 4321\n" + base64::encode(asBytes(std::string("4321"))) + "\n");
  const std::vector<masking::Secret> shortKey{{"orvo://shop/PIN", Bytes{'4', '3', '2', '1'}}};
  const std::vector<fs::path> paths{folder.path()};
  const LeakScanReport report = scanForLeaks(shortKey, paths, {});
  EXPECT_EQ(report.notes,
            std::vector<std::string>{"orvo://shop/PIN: shorter than 8 bytes, so found only in its "
                                     "longer encodings"});
  // Its padded Base64, "NDMyMQ==", is eight bytes long: found on line 2.
  EXPECT_EQ(report.foundLines(),
            std::vector<std::string>{"Found orvo://shop/PIN in " + (folder / "a.txt").string() +
                                     ", line 2"});
}

}  // namespace
}  // namespace orvo::leakscan
