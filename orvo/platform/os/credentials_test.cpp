#include "orvo/platform/os/credentials.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

namespace orvo::platform::os {
namespace {

// Runs `body` in a child and expects it to exit with status 0; the body
// returns the number of the first check that failed, or 0.
void expectInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(body());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

// Run in a child, since a process cannot become dumpable again once it
// changed credentials, and the test program must stay debuggable.
TEST(Credentials, MakeNotDumpableTurnsDumpingOff) {
  ASSERT_TRUE(isDumpable());
  expectInChild([] {
    makeNotDumpable();
    return isDumpable() ? 1 : 0;
  });
  EXPECT_TRUE(isDumpable());
}

// The value of a line of /proc/self/status, such as "CapPrm".
std::string statusLine(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return "";
}

// The credentials a system service manager gives a service that runs as an
// unprivileged user with AmbientCapabilities=CAP_SETGID, made from root:
// returns false when they could not be made.
bool becomeServiceWithSetGroupCapability(uid_t user, gid_t group) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0) return false;
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(user, user, user) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  sets[0].effective = sets[0].permitted = sets[0].inheritable = 1U << CAP_SETGID;
  if (::syscall(SYS_capset, &header, sets) != 0) return false;
  return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SETGID, 0, 0) == 0;
}

constexpr uid_t kServiceUser = 4000000001U;
constexpr gid_t kServiceUsersGroup = 4000000002U;
constexpr gid_t kRoleGroup = 4000000003U;
constexpr gid_t kOtherGroup = 4000000004U;

TEST(Credentials, TakingAGroupByCapabilityLeavesTheProcessAsASetGroupIDExecWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "granting CAP_SETGID to a test process needs root";
  expectInChild([] {
    if (!becomeServiceWithSetGroupCapability(kServiceUser, kServiceUsersGroup)) return 1;
    if (statusLine("CapAmb") == "0000000000000000") return 2;
    if (!takeGroupByCapability(kRoleGroup)) return 3;
    gid_t real = 0, effective = 0, saved = 0;
    ::getresgid(&real, &effective, &saved);
    if (real != kServiceUsersGroup || effective != kRoleGroup || saved != kRoleGroup) return 4;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      if (statusLine(set) != "0000000000000000") return 5;
    }
    // With the capability gone no other group can be taken, and a second
    // call finds nothing to take it with.
    if (::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) == 0) return 6;
    if (takeGroupByCapability(kOtherGroup)) return 7;
    return 0;
  });
}

TEST(Credentials, WithoutTheCapabilityNoGroupIsTaken) {
  expectInChild([] {
    if (::geteuid() == 0 && ::setresuid(kServiceUser, kServiceUser, kServiceUser) != 0) return 1;
    gid_t before[3], after[3];
    ::getresgid(&before[0], &before[1], &before[2]);
    if (takeGroupByCapability(kRoleGroup)) return 2;
    ::getresgid(&after[0], &after[1], &after[2]);
    return std::equal(before, before + 3, after) ? 0 : 3;
  });
}

TEST(Credentials, GroupsAreFoundByName) {
  EXPECT_EQ(groupNamed("root"), gid_t{0});
  EXPECT_EQ(groupNamed("orvo-no-such-group-42"), std::nullopt);
  EXPECT_EQ(groupNamed(""), std::nullopt);
}

TEST(Credentials, TheUserBelongsToItsOwnGroupsOnly) {
  EXPECT_TRUE(userBelongsTo(::getgid()));
  // A gid that no group database entry or process holds.
  EXPECT_FALSE(userBelongsTo(gid_t{4000000000U}));
}

}  // namespace
}  // namespace orvo::platform::os
