// End-to-end tests of the orvo-codesign command line on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvo/testing/temporary_folder.hpp"

// Runs the built tool as a child process and checks what its users see: exit status, both output
// streams and the files left behind. Each test gets a fresh Tool fixture with a temporary folder,
// in which it makes keys and copies of /bin/true to sign. run starts the tool, waits for it and
// returns a Result. Tests that need a team signature call makeAnchorAndTeam first, since signing
// reads the files it creates.
extern char** environ;

namespace {

// Exit statuses, after BSD's sysexits.
constexpr int kUsage = 64;
constexpr int kDataError = 65;
constexpr int kNoInput = 66;
constexpr int kCannotCreate = 73;

// The team and the identifier here must match what makeAnchorAndTeam and the signing calls pass,
// or the checks that expect success fail.
constexpr std::string_view kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier "
    "\"dev.orvo.app.helper\"";

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The string gets the file's size up front and is filled by one read, so null bytes in
  // executables survive. file_size throws for a missing file, which fails the test.
  std::string text(std::filesystem::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

struct Result {
  // Outside the 0 to 255 that a process can exit with, so a tool that did not run or was killed
  // matches no expected status.
  int status = -1;
  std::string out, err;
};

class Tool : public ::testing::Test {
 protected:
  // Made before any key, because the tool refuses to write an anchor into a folder that does not
  // exist.
  void SetUp() override { std::filesystem::create_directory(folder / "anchors"); }

  // Runs orvo-codesign with `arguments`, its output streams into files.
  Result run(std::vector<std::string> arguments) {
    std::vector<char*> argv{const_cast<char*>(ORVO_CODESIGN_TOOL)};
    // `arguments` is taken by value, so these pointers may be non-const and stay good until the
    // spawn below.
    for (auto& argument : arguments) argv.push_back(argument.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const auto out = folder / "stdout", err = folder / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes: the tool can write any amount without blocking on a reader. O_TRUNC
    // clears what the last run left, so each Result holds one run only.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int spawned =
        ::posix_spawn(&pid, ORVO_CODESIGN_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Result result;
    if (spawned != 0) return result;
    int status = 0;
    // A signal can interrupt the wait before the child ends, so it is repeated. The files are read
    // only after it, when the output is complete.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readText(out);
    result.err = readText(err);
    // Kept across runs, since the next one overwrites both files.
    outputs += result.out + result.err;
    return result;
  }

  std::string path(std::string_view name) const { return (folder / name).string(); }

  std::string copyOfTrue(std::string_view name) {
    // copy_file throws when the target exists, so each copy in a test needs a name of its own.
    std::filesystem::copy_file("/bin/true", folder / name);
    return path(name);
  }

  // An anchor in folder/anchors and a team TEAM that it certified.
  void makeAnchorAndTeam() {
    // ASSERT_EQ returns from the function it stands in, here skipping the team key when the anchor
    // fails. It needs a void function, which this one is.
    ASSERT_EQ(run({"anchor-key", path("anchor.key"), path("anchors/anchor.pub")}).status, 0);
    ASSERT_EQ(run({"team-key", "--anchor-key", path("anchor.key"), "--team", "TEAM", "--name",
                   "Orvo Developers", path("team.key"), path("team.cert")})
                  .status,
              0);
  }

  orvo::testing::TemporaryFolder folder{"orvo-codesign-tool"};
  std::string outputs;  // everything the tool has written, for the secrecy check
};

TEST_F(Tool, SignVerifyAndDisplayRoundTrip) {
  makeAnchorAndTeam();
  const std::string tool = copyOfTrue("tool");
  ASSERT_EQ(run({"sign", "--key", path("team.key"), "--certificate", path("team.cert"),
                 "--identifier", "dev.orvo.app.helper", tool})
                .status,
            0);
  EXPECT_EQ(run({"verify", "--anchors", path("anchors"), "--requirement", std::string(kRequirement),
                 tool})
                .status,
            0);
  const Result shown = run({"display", "--anchors", path("anchors"), tool});
  EXPECT_EQ(shown.status, 0);
  // Each line is searched for on its own, so the test does not fix the order of display's output.
  for (std::string_view line :
       {"Identifier=dev.orvo.app.helper\n", "Signature=team\n", "TeamIdentifier=TEAM\n",
        "Authority=Orvo Developers\n", "Status=valid\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << " in " << shown.out;
  }
  // system gives 0 only when the program exits normally with status 0, which /bin/true does as
  // long as signing leaves it able to run.
  EXPECT_EQ(std::system(tool.c_str()), 0);  // the signed program still runs

  // The same file and anchors with another identifier: the signature is still good, so the 1 must
  // come from the requirement and not from the inspection.
  const Result other = run({"verify", "--anchors", path("anchors"), "--requirement",
                            "identifier \"dev.orvo.app\"", tool});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("does not satisfy the requirement"), std::string::npos) << other.err;
}

TEST_F(Tool, VerdictsNameWhatIsWrong) {
  makeAnchorAndTeam();
  std::filesystem::create_directory(folder / "no-anchors");
  const std::string tool = copyOfTrue("tool");
  const std::string adHoc = copyOfTrue("ad-hoc");
  const std::string bare = copyOfTrue("unsigned");
  ASSERT_EQ(run({"sign", "--key", path("team.key"), "--certificate", path("team.cert"),
                 "--identifier", "dev.orvo.app.helper", tool})
                .status,
            0);
  // Signed with the identifier kRequirement asks for, so the missing team is what sets it apart
  // from the team-signed copy.
  ASSERT_EQ(run({"sign", "--ad-hoc", "--identifier", "dev.orvo.app.helper", adHoc}).status, 0);
  // One case for each way to fail: a team signature without its anchor, a signature without a
  // team, and no signature. All exit with 1, so only the message tells them apart.
  const struct {
    std::string anchors, file;
    std::string_view message;
  } cases[] = {
      {path("no-anchors"), tool, "not issued by a trusted anchor"},
      {path("anchors"), adHoc, "team none: does not satisfy"},
      {path("anchors"), bare, "not signed"},
  };
  for (const auto& c : cases) {
    const Result result =
        run({"verify", "--anchors", c.anchors, "--requirement", std::string(kRequirement), c.file});
    EXPECT_EQ(result.status, 1) << c.file;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  const Result shown = run({"display", adHoc});
  EXPECT_EQ(shown.status, 0);
  // Searched for as one piece, which also checks that the two lines follow each other.
  EXPECT_NE(shown.out.find("Signature=adhoc\nTeamIdentifier=not set\n"), std::string::npos)
      << shown.out;
  // A requirement that asks only for an identifier is met without a team, so an ad-hoc signature
  // can satisfy it.
  EXPECT_EQ(run({"verify", "--requirement", "identifier \"dev.orvo.app.helper\"", adHoc}).status,
            0);
  EXPECT_EQ(run({"display", bare}).status, 1);
}

TEST_F(Tool, SecretKeysAre0600NeverOverwrittenAndNeverPrinted) {
  makeAnchorAndTeam();
  const std::string tool = copyOfTrue("tool");
  // These two runs are here for their output: signing reads the team key, and nothing of it may
  // appear in `outputs`.
  run({"sign", "--key", path("team.key"), "--certificate", path("team.cert"), "--identifier",
       "dev.orvo.tool", tool});
  run({"display", tool});
  const std::string anchorKey = readText(folder / "anchor.key");
  // The anchor file would be new and its folder exists, so the existing secret key is the one
  // thing that can stop this command.
  const Result again = run({"anchor-key", path("anchor.key"), path("anchors/second.pub")});
  EXPECT_EQ(again.status, kCannotCreate);
  // Guards the order in writePair: its clean-up must not reach a key file that was there before.
  EXPECT_EQ(readText(folder / "anchor.key"), anchorKey);
  EXPECT_FALSE(std::filesystem::exists(folder / "anchors/second.pub"));

  for (const char* name : {"anchor.key", "team.key"}) {
    struct stat status;
    ASSERT_EQ(::stat((folder / name).c_str(), &status), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // fails the check too.
    EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    const std::string text = readText(folder / name);
    // Skips the first line and takes 43 characters of the next. The search then covers everything
    // the tool has printed in this test, the runs that made the keys included.
    const std::string seed = text.substr(text.find('\n') + 1, 43);  // the Base64 line
    EXPECT_EQ(outputs.find(seed), std::string::npos) << name << " appeared in the output";
  }
}

TEST_F(Tool, WrongKeyKindsAndCertificatesAreRefusedWithoutLeavingFiles) {
  makeAnchorAndTeam();
  // A team key cannot issue certificates, nor an anchor key sign code.
  EXPECT_EQ(run({"team-key", "--anchor-key", path("team.key"), "--team", "T", path("t2.key"),
                 path("t2.cert")})
                .status,
            kDataError);
  // The wrong kind of key is refused before a new key is generated, so there is no file to clean
  // up.
  EXPECT_FALSE(std::filesystem::exists(folder / "t2.key"));
  const std::string tool = copyOfTrue("tool");
  EXPECT_EQ(run({"sign", "--key", path("anchor.key"), "--certificate", path("team.cert"),
                 "--identifier", "x", tool})
                .status,
            kDataError);
  // The key is right here and the certificate path names a secret key file, so this refusal comes
  // from reading the certificate.
  EXPECT_EQ(run({"sign", "--key", path("team.key"), "--certificate", path("team.key"),
                 "--identifier", "x", tool})
                .status,
            kDataError);
  // The certificate file already exists: the new team key is removed again.
  EXPECT_EQ(run({"team-key", "--anchor-key", path("anchor.key"), "--team", "T", path("t3.key"),
                 path("team.cert")})
                .status,
            kCannotCreate);
  // team.key passed the first write and failed at the second, so its absence shows that the
  // clean-up ran. The target of the second write was made by makeAnchorAndTeam.
  EXPECT_FALSE(std::filesystem::exists(folder / "t3.key"));
  // None of the refused signings may have touched the file: it must still equal the program it was
  // copied from.
  EXPECT_EQ(readText("/bin/true"), readText(tool));
}

TEST_F(Tool, MalformedCommandLinesExitWithUsageStatusAndTheUsage) {
  // A real file, because sign looks for it before it refuses --ad-hoc together with --key. With a
  // missing one that case would exit with 66 instead of 64. The key path in it need not exist, as
  // the conflict is found first.
  const std::string tool = copyOfTrue("tool");
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"frobnicate"},
      {"anchor-key", path("only-one")},
      {"sign", "--identifier", "x"},
      {"sign", "--ad-hoc", tool},
      {"sign", "--ad-hoc", "--identifier", "x", "--key", path("k"), tool},
      {"sign", "--ad-hoc", "--ad-hoc", "--identifier", "x", tool},
      {"sign", "--adhoc", "--identifier", "x", tool},
      {"verify", tool},
      {"verify", "--requirement", "identifier x", tool},
      {"verify", "--requirement"},
      {"display", tool, tool},
      {"harden"},
      {"harden", "root", tool},
      {"harden", "root", "identifier x", tool, "root"},
      {"harden", "root", "not a requirement", tool},
  };
  // The harden cases need no root: the shape of the words and the requirement are checked before
  // the user is. The group root must exist, though, for the last case to get as far as its
  // requirement.
  for (const auto& command : commands) {
    const Result result = run(command);
    EXPECT_EQ(result.status, kUsage) << (command.empty() ? "(none)" : command[0]);
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
    // Errors stay off standard output, so a script that reads it does not take the usage for a
    // result.
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(readText("/bin/true"), readText(tool));
}

TEST_F(Tool, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // The forms with a command in front are incomplete as commands. They show that help is looked
  // for before a command checks its words.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"--help"}, {"-h"}, {"sign", "--help"}, {"verify", "-h"}}) {
    const Result result = run(command);
    EXPECT_EQ(result.status, 0) << command[0];
    EXPECT_TRUE(result.out.starts_with("usage:\n")) << result.out;
    EXPECT_NE(result.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The test and the tool must be built with the same ORVO_VERSION for this to match.
  EXPECT_EQ(version.out, "orvo-codesign " ORVO_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

// Each file a command reads, when missing, is named in one line on standard
// error, with EX_NOINPUT, and nothing is written.
TEST_F(Tool, MissingInputFilesAreNamedInOneLine) {
  makeAnchorAndTeam();
  const std::string tool = copyOfTrue("tool");
  const std::string missing = path("missing");
  // Each command has one missing path and is right otherwise, so the file named in the error can
  // only be that one.
  const std::vector<std::vector<std::string>> commands = {
      {"sign", "--ad-hoc", "--identifier", "x", missing},
      {"sign", "--key", path("team.key"), "--certificate", path("team.cert"), "--identifier", "x",
       missing},
      {"sign", "--key", missing, "--certificate", path("team.cert"), "--identifier", "x", tool},
      {"sign", "--key", path("team.key"), "--certificate", missing, "--identifier", "x", tool},
      {"verify", "--requirement", "identifier \"x\"", missing},
      {"verify", "--anchors", missing, "--requirement", "identifier \"x\"", tool},
      {"display", missing},
      {"team-key", "--anchor-key", missing, "--team", "TEAM", path("t.key"), path("t.cert")},
  };
  for (const auto& command : commands) {
    const Result result = run(command);
    EXPECT_EQ(result.status, kNoInput) << command[0] << " " << result.err;
    // The path after --anchors is a folder and the tool says so. For "sign --key" and the others
    // it says file.
    const std::string expected = "orvo-codesign: no such " +
                                 std::string(command[1] == "--anchors" ? "folder: " : "file: ") +
                                 missing + "\n";
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, "");
  }
  // The anchor key is read before the new team key is generated, so the failed team-key command
  // leaves nothing.
  EXPECT_FALSE(std::filesystem::exists(folder / "t.key"));
  EXPECT_EQ(readText("/bin/true"), readText(tool));

  // An output folder that is missing gives 73 and not 66. The message names the folder, no/such,
  // and not the file to be made in it.
  const Result nowhere = run({"anchor-key", path("no/such/anchor.key"), path("a.pub")});
  EXPECT_EQ(nowhere.status, kCannotCreate);
  EXPECT_EQ(nowhere.err, "orvo-codesign: no such folder: " + path("no/such") + "\n");
}

// The rule of the run script and of the units: ASCII letters and digits.
TEST_F(Tool, TeamKeysAreMadeOnlyForTeamIdentifiers) {
  ASSERT_EQ(run({"anchor-key", path("anchor.key"), path("anchors/anchor.pub")}).status, 0);
  // Among them are an empty value, which counts as given and so reaches the identifier check, a
  // quote, and a letter outside ASCII.
  for (std::string team : {"bad team", "TEAM-1", "TEAM_1", "", "TEAM\"", "T\u00c9AM"}) {
    const Result result = run({"team-key", "--anchor-key", path("anchor.key"), "--team", team,
                               path("t.key"), path("t.cert")});
    EXPECT_EQ(result.status, kUsage) << team;
    // The comparison covers all of standard error, so it also shows that the usage text is left
    // out here.
    EXPECT_EQ(result.err, "orvo-codesign: \"" + team +
                              "\" is not a team identifier: use ASCII letters and digits only\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "t.key")) << team;
  }
  // Uses the same output paths as the refused runs. It can succeed only if none of them left a
  // file behind, since existing files are not overwritten.
  EXPECT_EQ(run({"team-key", "--anchor-key", path("anchor.key"), "--team", "ORVODEV001",
                 path("t.key"), path("t.cert")})
                .status,
            0);
}

}  // namespace
