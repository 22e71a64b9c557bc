#include "orvo/platform/codesign/peer_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "orvo/platform/codesign/hardening.hpp"
#include "orvo/platform/codesign/testdata/signing_fixture.hpp"
#include "orvo/platform/os/unique_fd.hpp"

extern char** environ;

namespace orvo::platform::codesign {
namespace {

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

  // The accepted connection of `peer`, which connects as soon as it runs.
  os::UniqueFd connectionFrom(const Peer& /*peer*/) {
    os::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) throw std::runtime_error("accept failed");
    return connection;
  }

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

}  // namespace
}  // namespace orvo::platform::codesign
