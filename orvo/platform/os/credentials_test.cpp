#include "orvo/platform/os/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvo::platform::os {
namespace {

// Run in a child, since a process cannot become dumpable again once it
// changed credentials, and the test program must stay debuggable.
TEST(Credentials, MakeNotDumpableTurnsDumpingOff) {
  ASSERT_TRUE(isDumpable());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    makeNotDumpable();
    ::_exit(isDumpable() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(isDumpable());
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
