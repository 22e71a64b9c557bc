#include "orvo/platform/codesign/verdict_cache.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/peer_check.hpp"
#include "orvo/platform/codesign/testdata/signing_fixture.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::codesign {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::copyOf;
using testing::Team;
using testing::TemporaryFolder;

constexpr std::string_view kIdentifier = "dev.orvo.app.helper";
constexpr std::string_view kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier "
    "\"dev.orvo.app.helper\"";

FileVersion versionOf(const fs::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  return FileVersion::of(status);
}

system_clock::time_point ctimeOf(const FileVersion& version) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(version.ctimeSeconds) +
      std::chrono::nanoseconds(version.ctimeNanoseconds)));
}

os::UniqueFd openRead(const fs::path& path) {
  return os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(VerdictCache, AFileIsSettledOnceItsCtimeLiesTheSettleTimeBeforeItsReading) {
  const VerdictCache cache(4);
  FileVersion version;
  version.ctimeSeconds = 1'700'000'000;
  version.ctimeNanoseconds = 250'000'000;
  const system_clock::time_point ctime = ctimeOf(version);
  const struct {
    const char* what;
    system_clock::duration readAfterCtime;
    bool settled;
  } cases[] = {
      {"read at its ctime", 0s, false},
      {"read a tick after", 4ms, false},
      {"read just before the settle time is up", VerdictCache::kSettleTime - 1ms, false},
      {"read once the settle time is up", VerdictCache::kSettleTime, true},
      {"read an hour after", 1h, true},
      {"a ctime ahead of the clock, which was set back", -10s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.isSettled(version, ctime + c.readAfterCtime), c.settled) << c.what;
  }
  EXPECT_GE(VerdictCache::kSettleTime, 2s);
}

TEST(VerdictCache, OnlyFileSystemsWhoseTimesTheKernelKeepsMayHaveVerdictsKept) {
  TemporaryFolder folder;
  std::ofstream(folder / "file") << "bytes";
  const struct {
    fs::path path;
    bool kept;
  } cases[] = {
      {folder / "file", true},           // the temporary folder: a disk or tmpfs
      {"/dev/shm", true},                // tmpfs
      {"/proc/self/status", false},      // procfs makes up its times
      {"/sys/kernel/uevent_seqnum", false},
  };
  for (const auto& c : cases) {
    const os::UniqueFd fd = openRead(c.path);
    if (!fd) continue;  // not on every machine
    EXPECT_EQ(kernelKeepsTimesOf(fd.get()), c.kept) << c.path;
  }
}

TEST(VerdictCache, AVerdictIsKeptOnlyForASettledFileAndFoundOnlyUnderItsVersion) {
  TemporaryFolder folder;
  std::ofstream(folder / "file") << "signed bytes";
  const os::UniqueFd fd = openRead(folder / "file");
  const FileVersion version = versionOf(folder / "file");
  const VerdictCache::Verdict verdict = SigningInfo{std::string(kIdentifier), "TEAM"};
  VerdictCache cache(4);

  // Read straight after its last write: not kept.
  EXPECT_FALSE(cache.keep(fd.get(), version, ctimeOf(version) + 1ms, verdict));
  EXPECT_EQ(cache.find(version), std::nullopt);

  ASSERT_TRUE(cache.keep(fd.get(), version, ctimeOf(version) + VerdictCache::kSettleTime, verdict));
  EXPECT_EQ(cache.find(version), verdict);
  const struct {
    const char* what;
    void (*change)(FileVersion&);
  } others[] = {
      {"another size", [](FileVersion& v) { ++v.size; }},
      {"another mtime", [](FileVersion& v) { ++v.mtimeNanoseconds; }},
      {"a ctime a nanosecond on", [](FileVersion& v) { ++v.ctimeNanoseconds; }},
      {"a ctime a second on", [](FileVersion& v) { ++v.ctimeSeconds; }},
      {"another inode", [](FileVersion& v) { ++v.inode; }},
      {"another device", [](FileVersion& v) { ++v.device; }},
  };
  for (const auto& other : others) {
    FileVersion changed = version;
    other.change(changed);
    EXPECT_EQ(cache.find(changed), std::nullopt) << other.what;
  }
  EXPECT_EQ(cache.find(version), verdict);
}

// --- a program of the same user that rewrites a checked program ---------------

// The attacker: the unprivileged user "nobody" when the test runs as root,
// otherwise the user running it; either way the owner of the program that
// the verifier in this process checks.
struct Attacker {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();

  Attacker() {
    if (::geteuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("there is no user nobody");
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }

  // Runs `script` with /bin/sh as the attacker, and gives its pid.
  pid_t run(const std::string& script) const {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
};

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class RewrittenProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath_.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath_.c_str());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::chmod(socketPath_.c_str(), 0777), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
  }

  // A copy of the probe signed as the helper, owned by the attacker.
  fs::path attackersProgram(const std::string& name) {
    const fs::path program = copyOf(ORVO_PLATFORM_PROBE, folder / name);
    signFile(program, kIdentifier, team.signer);
    if (::chown(program.c_str(), attacker.uid, attacker.gid) != 0)
      throw std::runtime_error("cannot give the program to the attacker");
    fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    return program;
  }

  // What verifier makes of the process that the attacker's `script` ends
  // by running as a peer; nothing when no peer connects within 10 s.
  std::optional<pid_t> checkPeerOf(const std::string& script) {
    const pid_t pid = attacker.run(script);
    pollfd waiting{listener_.get(), POLLIN, 0};
    std::optional<pid_t> verdict;
    if (::poll(&waiting, 1, 10'000) == 1) {
      const os::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) {
        verdict = verifyPeer(connection.get(), requirement, verifier);
        EXPECT_EQ(verdict.value_or(pid), pid);
      }
    } else {
      ADD_FAILURE() << "no peer connected for: " << script;
    }
    reap(pid);
    return verdict;
  }

  std::string connect(const fs::path& program) const {
    return "exec " + program.string() + " connect " + socketPath_.string();
  }

  // Overwrites one byte of `program` in place, as its owner may, and sets
  // its mtime back to what it was, so that only its ctime tells of the
  // write. The byte is the last of the section headers, which no loader
  // reads, so that the program still runs.
  std::string rewriteInPlace(const fs::path& program) const {
    const FileVersion before = versionOf(program);
    const auto offset = fs::file_size(ORVO_PLATFORM_PROBE) - 1;
    char mtime[64];
    std::snprintf(mtime, sizeof mtime, "@%lld.%09lld", static_cast<long long>(before.mtimeSeconds),
                  static_cast<long long>(before.mtimeNanoseconds));
    return "printf '\\177' | dd of=" + program.string() + " bs=1 seek=" + std::to_string(offset) +
           " conv=notrunc status=none && touch -m -d " + mtime + " " + program.string() + " && ";
  }

  TemporaryFolder folder;
  Team team{"TEAM"};
  Attacker attacker;
  Verifier verifier{team.trustedAnchors()};  // with the settle time that Orvo's programs use
  const Requirement requirement = *Requirement::parse(kRequirement);

 private:
  fs::path socketPath_ = folder / "listener";
  os::UniqueFd listener_;
};

TEST_F(RewrittenProgram, AProgramRewrittenInPlaceAfterAPassedCheckIsCheckedAgainAndRefused) {
  const struct {
    const char* what;
    bool settled;  // checked once its verdict may be kept
  } cases[] = {{"rewritten straight after it was signed and checked", false},
               {"rewritten after its verdict was kept", true}};
  int copies = 0;
  for (const auto& c : cases) {
    const fs::path program = attackersProgram("helper-" + std::to_string(++copies));
    const FileVersion signedVersion = versionOf(program);
    if (c.settled) {
      std::this_thread::sleep_until(ctimeOf(signedVersion) + VerdictCache::kSettleTime + 50ms);
    }
    const std::uint64_t inspectedBefore = verifier.filesInspected();
    ASSERT_TRUE(checkPeerOf(connect(program))) << c.what;
    ASSERT_TRUE(checkPeerOf(connect(program))) << c.what;
    // Kept when settled: the second check read nothing.
    EXPECT_EQ(verifier.filesInspected() - inspectedBefore, c.settled ? 1u : 2u) << c.what;

    EXPECT_EQ(checkPeerOf(rewriteInPlace(program) + connect(program)), std::nullopt) << c.what;
    EXPECT_EQ(verifier.filesInspected() - inspectedBefore, c.settled ? 2u : 3u) << c.what;
    // The same file, of the same size and mtime, and yet checked again.
    const FileVersion rewritten = versionOf(program);
    EXPECT_EQ(rewritten.file(), signedVersion.file()) << c.what;
    EXPECT_EQ(rewritten.size, signedVersion.size) << c.what;
    EXPECT_EQ(rewritten.mtimeSeconds, signedVersion.mtimeSeconds) << c.what;
    EXPECT_EQ(rewritten.mtimeNanoseconds, signedVersion.mtimeNanoseconds) << c.what;
    EXPECT_EQ(inspectFile(program, team.trustedAnchors()).status,
              Inspection::Status::digestMismatch)
        << c.what;
  }
}

}  // namespace
}  // namespace orvo::platform::codesign
