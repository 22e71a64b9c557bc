/*
 * Runs the real install on signed copies of /bin/true in a temporary folder and compares group and
 * mode afterwards. One test expects every good program to be changed; the other pairs a good
 * program with a flawed one and expects a refusal that leaves both alone. The fixture supplies the
 * signer, the matching trust anchors and the folder, and skips every test when not run as root.
 */
#include "orvo/platform/codesign/hardened_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/testdata/signing_fixture.hpp"

namespace orvo::platform::codesign {
namespace {

namespace fs = std::filesystem;
using testing::copyOf;
using testing::Team;

constexpr std::string_view kIdentifier = "dev.orvo.app.helper";
constexpr gid_t kGroup = 65534;  // any group serves: the install takes a gid

Requirement helperRequirement() {
  return *Requirement::parse(
      "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier "
      "\"dev.orvo.app.helper\"");
}

// Root owns the folders and files of a real install, and so must the test's.
class HardenedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the folder is made, and gtest then leaves out the test body, so no
    // test dereferences an empty folder_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own the programs and their folder";
    folder_.emplace("orvo-hardened-install");
  }

  fs::path signedProgram(const std::string& name, std::string_view identifier = kIdentifier) {
    const fs::path path = copyOf("/bin/true", folder_->path() / name);
    signFile(path, identifier, team_.signer);
    return path;
  }

  void install(const std::vector<fs::path>& paths) {
    std::vector<ProgramToHarden> programs;
    for (const fs::path& path : paths) programs.push_back({path, helperRequirement(), kGroup});
    installHardened(programs, team_.trustedAnchors());
  }

  static std::pair<gid_t, mode_t> groupAndMode(const fs::path& path) {
    struct stat status {};
    // The mask drops the file type and keeps the permission and set-ID bits: 0102755 for a regular
    // file becomes 02755.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_gid, status.st_mode & 07777};
  }

  Team team_{"TEAM"};
  std::optional<::orvo::testing::RootOnlyFolder> folder_;
};

TEST_F(HardenedInstall, GivesEachVerifiedProgramItsGroupSetGroupID) {
  const fs::path first = signedProgram("first");
  const fs::path second = signedProgram("second");
  install({first, second});
  for (const fs::path& path : {first, second}) {
    EXPECT_EQ(groupAndMode(path), std::pair(kGroup, static_cast<mode_t>(02755))) << path;
  }
}

// Each flaw of one program, beside a good one: both stay as they were.
TEST_F(HardenedInstall, ChangesNoProgramWhenOneIsRefused) {
  const struct {
    std::string flaw;
    std::function<void(const fs::path&)> make;
    std::string refusal;
  } cases[] = {
      {"unsigned", [](const fs::path& p) { copyOf("/bin/true", p); }, "is not signed"},
      {"another identifier",
       [&](const fs::path& p) {
         copyOf("/bin/true", p);
         signFile(p, "dev.orvo.app", team_.signer);
       },
       "signed as \"dev.orvo.app\" by the team TEAM, which does not meet its role's requirement"},
      {"not root's",
       [&](const fs::path& p) {
         // Correctly signed, so that ownership alone can cause the refusal; the group is set to 0
         // and the mode is left as it was.
         copyOf("/bin/true", p);
         signFile(p, kIdentifier, team_.signer);
         ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0);
       },
       "it is not owned by root"},
      {"writable by its group",
       [&](const fs::path& p) {
         copyOf("/bin/true", p);
         signFile(p, kIdentifier, team_.signer);
         // 0775 adds only the group's write bit to 0755, and the owner stays root.
         ASSERT_EQ(::chmod(p.c_str(), 0775), 0);
       },
       "it is writable by others than root"},
      {"missing", [](const fs::path&) {}, "No such file or directory"},
  };
  int round = 0;
  for (const auto& entry : cases) {
    // The counter gives each round fresh files, good-1 with bad-1 and so on, so no round sees what
    // an earlier one left.
    const fs::path good = signedProgram("good-" + std::to_string(++round));
    const fs::path bad = folder_->path() / ("bad-" + std::to_string(round));
    entry.make(bad);
    // The missing program has no state to record, so the comparison at the end of the round is
    // skipped for it.
    const auto before = fs::exists(bad) ? std::optional(groupAndMode(bad)) : std::nullopt;
    try {
      // The good program comes first, so it has already been verified when the bad one is refused;
      // an install that changed programs as it went would be caught here.
      install({good, bad});
      ADD_FAILURE() << entry.flaw << ": installed";
    } catch (const HardeningRefused& refused) {
      const std::string message = refused.what();
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the bad program's path.
      EXPECT_EQ(message.rfind(bad.string() + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(entry.refusal), std::string::npos) << entry.flaw << ": " << message;
    }
    EXPECT_EQ(groupAndMode(good), std::pair(gid_t{0}, static_cast<mode_t>(0755))) << entry.flaw;
    if (before) {
      EXPECT_EQ(groupAndMode(bad), *before) << entry.flaw;
    }
  }
}

}  // namespace
}  // namespace orvo::platform::codesign
