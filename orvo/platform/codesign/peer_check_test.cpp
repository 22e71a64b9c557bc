#include "orvo/platform/codesign/peer_check.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "orvo/platform/codesign/hardening.hpp"
#include "orvo/platform/codesign/testdata/signing_fixture.hpp"
#include "orvo/platform/codesign/verdict_cache.hpp"
#include "orvo/platform/os/unique_fd.hpp"

extern char** environ;

namespace orvo::platform::codesign {
namespace {

namespace fs = std::filesystem;
using testing::copyOf;
using testing::Team;
using testing::TemporaryFolder;

constexpr std::string_view kIdentifier = "dev.orvo.app.helper";
constexpr std::string_view kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier "
    "\"dev.orvo.app.helper\"";

// A child process running `program connect <socket>`, killed and reaped when
// the object goes.
class Peer {
 public:
  Peer(const std::filesystem::path& program, const std::filesystem::path& socketPath) {
    std::string arguments[] = {program.string(), "connect", socketPath.string()};
    char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + program.string());
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { stop(); }

  pid_t pid() const { return pid_; }

  // Kills the child and waits until it is gone.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PeerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    socketPath_ = folder / "listener";
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath_.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath_.c_str());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
  }

  // The accepted connection of the peer that connects next, which it does
  // as soon as it runs.
  os::UniqueFd nextConnection() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 10'000) != 1) throw std::runtime_error("no peer connected within 10 s");
    os::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) throw std::runtime_error("accept failed");
    return connection;
  }
  os::UniqueFd connectionFrom(const Peer& /*peer*/) { return nextConnection(); }

  std::filesystem::path probe(std::string_view name) {
    return copyOf(ORVO_PLATFORM_PROBE, folder / name);
  }

  const std::filesystem::path& socketPath() const { return socketPath_; }

  TemporaryFolder folder;
  Team team{"TEAM"};
  Verifier verifier{team.trustedAnchors()};
  const Requirement requirement = *Requirement::parse(kRequirement);

 private:
  std::filesystem::path socketPath_;
  os::UniqueFd listener_;
};

TEST_F(PeerCheck, SignedPeerPassesWithItsPid) {
  const auto program = probe("helper");
  signFile(program, kIdentifier, team.signer);
  Peer peer(program, socketPath());
  const os::UniqueFd connection = connectionFrom(peer);
  EXPECT_EQ(verifyPeer(connection.get(), requirement, verifier), peer.pid());
}

TEST_F(PeerCheck, PeersThatDoNotSatisfyTheRequirementFail) {
  const auto unsignedProgram = probe("unsigned");
  const auto otherIdentifier = probe("other-identifier");
  signFile(otherIdentifier, "dev.orvo.app", team.signer);
  const auto adHoc = probe("ad-hoc");
  signFileAdHoc(adHoc, kIdentifier);
  const Team untrusted{"TEAM"};
  const auto untrustedTeam = probe("untrusted");
  signFile(untrustedTeam, kIdentifier, untrusted.signer);

  for (const auto& program : {unsignedProgram, otherIdentifier, adHoc, untrustedTeam}) {
    Peer peer(program, socketPath());
    const os::UniqueFd connection = connectionFrom(peer);
    EXPECT_EQ(verifyPeer(connection.get(), requirement, verifier), std::nullopt) << program;
  }
}

TEST_F(PeerCheck, PeerThatHasExitedFails) {
  const auto program = probe("helper");
  signFile(program, kIdentifier, team.signer);
  Peer peer(program, socketPath());
  const os::UniqueFd connection = connectionFrom(peer);
  peer.stop();
  EXPECT_EQ(verifyPeer(connection.get(), requirement, verifier), std::nullopt);
}

TEST_F(PeerCheck, RepeatedPeersOfOneFileAreCheckedFromTheCache) {
  const auto program = probe("helper");
  signFile(program, kIdentifier, team.signer);
  // Keeping the verdict of a file just signed (see codesign_test).
  Verifier keeping(team.trustedAnchors(), Verifier::defaultCapacity, std::chrono::milliseconds(0));
  for (int i = 0; i < 3; ++i) {
    Peer peer(program, socketPath());
    const os::UniqueFd connection = connectionFrom(peer);
    EXPECT_EQ(verifyPeer(connection.get(), requirement, keeping), peer.pid());
  }
  EXPECT_EQ(keeping.filesInspected(), 1u);
}

TEST_F(PeerCheck, RequirementTextIsParsedAndATextOutsideTheGrammarAdmitsNobody) {
  // An ad-hoc signature needs no anchor, so the process-wide verifier serves.
  const auto program = probe("tool");
  signFileAdHoc(program, "dev.orvo.tool");
  Peer peer(program, socketPath());
  const os::UniqueFd connection = connectionFrom(peer);
  EXPECT_EQ(verifyPeer(connection.get(), "identifier \"dev.orvo.tool\""), peer.pid());
  EXPECT_EQ(verifyPeer(connection.get(), "identifier \"dev.orvo.other\""), std::nullopt);
  EXPECT_EQ(verifyPeer(connection.get(), "identifier dev.orvo.tool"), std::nullopt);
  EXPECT_EQ(verifyPeer(connection.get(), ""), std::nullopt);
}

// Once a role is hardened, its requirement is met by the groups alone: a
// peer whose file is signed right but that was not started set-group-ID to
// the role's group fails, and its file is never read.
TEST_F(PeerCheck, ARequirementOfAHardenedRoleIsCheckedByGroupsAndNeverByTheFile) {
  const auto program = probe("helper");
  signFile(program, kIdentifier, team.signer);
  Hardening::configure({{{std::string(kIdentifier), "TEAM"}, "its-group", ::getegid()}});
  Peer peer(program, socketPath());
  const os::UniqueFd connection = connectionFrom(peer);
  EXPECT_EQ(verifyPeer(connection.get(), requirement, verifier), std::nullopt);
  EXPECT_EQ(verifier.filesInspected(), 0u);
  Hardening::configure({});
  EXPECT_EQ(verifyPeer(connection.get(), requirement, verifier), peer.pid());
}

// The peer of a connection is named by its credentials and a pidfd that
// pins it; the pidfd tells when that process has exited, a zombie included,
// and not before.
TEST_F(PeerCheck, APeersPidfdTellsWhenItHasExited) {
  Peer peer(probe("any"), socketPath());
  const os::UniqueFd connection = connectionFrom(peer);
  const std::optional<ucred> credentials = peerCredentials(connection.get());
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->pid, peer.pid());
  EXPECT_EQ(credentials->uid, ourUid());
  const os::UniqueFd pinned = peerPidfd(connection.get());
  const os::UniqueFd opened = openPidfd(peer.pid());
  ASSERT_TRUE(pinned && opened);
  EXPECT_FALSE(hasExited(pinned.get()));
  EXPECT_FALSE(hasExited(opened.get()));
  ::kill(peer.pid(), SIGKILL);
  pollfd exit{pinned.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&exit, 1, 5000), 1);  // a zombie now, not yet reaped
  EXPECT_TRUE(hasExited(pinned.get()));
  EXPECT_TRUE(hasExited(opened.get()));
  peer.stop();
  EXPECT_TRUE(hasExited(pinned.get()));
  EXPECT_TRUE(hasExited(-1));
}

TEST(PeerCheckDescriptors, NonSocketsAndUnsignedSelfFail) {
  const auto requirement = *Requirement::parse("identifier \"x\"");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const os::UniqueFd first(pair[0]), second(pair[1]);
  // The peer of a socket pair is this very (unsigned) test program.
  EXPECT_EQ(verifyPeer(first.get(), requirement), std::nullopt);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const os::UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  EXPECT_EQ(verifyPeer(readEnd.get(), requirement), std::nullopt);
  EXPECT_EQ(verifyPeer(-1, requirement), std::nullopt);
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

class RewrittenProgram : public PeerCheck {
 protected:
  void SetUp() override {
    PeerCheck::SetUp();
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    ASSERT_EQ(::chmod(socketPath().c_str(), 0777), 0);
  }

  // A copy of the probe signed as the helper, owned by the attacker.
  fs::path attackersProgram(const std::string& name) {
    const fs::path program = probe(name);
    signFile(program, kIdentifier, team.signer);
    if (::chown(program.c_str(), attacker.uid, attacker.gid) != 0)
      throw std::runtime_error("cannot give the program to the attacker");
    fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    return program;
  }

  // What the verifier makes of the process that the attacker's `script`
  // ends by running as a peer.
  std::optional<pid_t> checkPeerOf(const std::string& script) {
    const pid_t pid = attacker.run(script);
    std::optional<pid_t> verdict;
    try {
      const os::UniqueFd connection = nextConnection();
      verdict = verifyPeer(connection.get(), requirement, verifier);
      EXPECT_EQ(verdict.value_or(pid), pid);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what() << ": " << script;
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return verdict;
  }

  std::string connect(const fs::path& program) const {
    return "exec " + program.string() + " connect " + socketPath().string();
  }

  // Overwrites one byte of `program` in place, as its owner may, and sets
  // its mtime back to what it was, so that only its ctime tells of the
  // write. The byte is the last of the section headers, which no loader
  // reads, so that the program still runs.
  static std::string rewriteInPlace(const fs::path& program) {
    const FileVersion before = versionOf(program);
    const auto offset = fs::file_size(ORVO_PLATFORM_PROBE) - 1;
    char mtime[64];
    std::snprintf(mtime, sizeof mtime, "@%lld.%09lld", static_cast<long long>(before.mtimeSeconds),
                  static_cast<long long>(before.mtimeNanoseconds));
    return "printf '\\177' | dd of=" + program.string() + " bs=1 seek=" + std::to_string(offset) +
           " conv=notrunc status=none && touch -m -d " + mtime + " " + program.string() + " && ";
  }

  static FileVersion versionOf(const fs::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    return FileVersion::of(status);
  }

  // When a file at `version` has settled enough for its verdict to be kept.
  static std::chrono::system_clock::time_point settledAt(const FileVersion& version) {
    return std::chrono::system_clock::time_point(
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::seconds(version.ctimeSeconds) +
                   std::chrono::nanoseconds(version.ctimeNanoseconds))) +
           VerdictCache::kSettleTime;
  }

  Attacker attacker;
};

// The verifier is the one of Orvo's programs, with its settle time.
TEST_F(RewrittenProgram, AProgramRewrittenInPlaceAfterAPassedCheckIsCheckedAgainAndRefused) {
  const struct {
    const char* what;
    bool settled;  // checked once its verdict may be kept
  } cases[] = {{"rewritten straight after it was signed and checked", false},
               {"rewritten after its verdict was kept", true}};
  int copies = 0;
  for (const auto& c : cases) {
    const fs::path owned = attackersProgram("helper-" + std::to_string(++copies));
    const FileVersion signedVersion = versionOf(owned);
    if (c.settled) {
      std::this_thread::sleep_until(settledAt(signedVersion) + std::chrono::milliseconds(50));
    }
    const std::uint64_t inspectedBefore = verifier.filesInspected();
    ASSERT_TRUE(checkPeerOf(connect(owned))) << c.what;
    ASSERT_TRUE(checkPeerOf(connect(owned))) << c.what;
    // Kept when settled: the second check read nothing.
    EXPECT_EQ(verifier.filesInspected() - inspectedBefore, c.settled ? 1u : 2u) << c.what;

    EXPECT_EQ(checkPeerOf(rewriteInPlace(owned) + connect(owned)), std::nullopt) << c.what;
    EXPECT_EQ(verifier.filesInspected() - inspectedBefore, c.settled ? 2u : 3u) << c.what;
    // The same file, of the same size and mtime, and yet checked again.
    const FileVersion rewritten = versionOf(owned);
    EXPECT_EQ(rewritten.file(), signedVersion.file()) << c.what;
    EXPECT_EQ(rewritten.size, signedVersion.size) << c.what;
    EXPECT_EQ(rewritten.mtimeSeconds, signedVersion.mtimeSeconds) << c.what;
    EXPECT_EQ(rewritten.mtimeNanoseconds, signedVersion.mtimeNanoseconds) << c.what;
    EXPECT_EQ(inspectFile(owned, team.trustedAnchors()).status, Inspection::Status::digestMismatch)
        << c.what;
  }
}

}  // namespace
}  // namespace orvo::platform::codesign
