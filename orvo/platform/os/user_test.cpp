/*
 * Checks the home folder, tilde expansion and environment functions against the real password
 * database and process environment. Tests that set variables do so through ScopedVariable, whose
 * destructor restores the earlier state, so that one test does not affect the next. Expected home
 * folders are looked up at run time, since they differ between machines.
 */
#include "orvo/platform/os/user.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace orvo::platform::os {
namespace {

std::string passwordDatabaseHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // old_ stays empty when the variable was unset, which the destructor tells apart from a
    // variable set to an empty text.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A copy would restore the old value a second time, when it is destroyed.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HomeFolder, ComesFromThePasswordDatabaseNotHome) {
  const std::string expected = passwordDatabaseHome();
  if (expected.empty()) GTEST_SKIP() << "this user has no home folder in the password database";
  // Set after the expected value was read, to a folder that differs from it, so a result taken
  // from HOME would fail the comparison.
  const ScopedVariable home("HOME", "/nowhere/else");
  EXPECT_EQ(homeFolder(), std::filesystem::path(expected));
}

TEST(ExpandTilde, ExpandsOnlyALeadingTilde) {
  const std::filesystem::path home = homeFolder();
  const std::string rootHome = ::getpwnam("root") != nullptr ? ::getpwnam("root")->pw_dir : "";
  struct Case {
    std::string input;
    std::filesystem::path expected;
  };
  // A tilde further inside a path and an unknown account must both come back unchanged.
  const Case cases[] = {
      {"~", home},
      {"~/", home},
      {"~/cc", home / "cc"},
      {"~/cc/d", home / "cc" / "d"},
      {"/abs/~/x", "/abs/~/x"},
      {"cc", "cc"},
      {"", ""},
      {"~no-such-account-orvo/x", "~no-such-account-orvo/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandTilde(c.input), c.expected) << c.input;
  if (!rootHome.empty()) {
    EXPECT_EQ(expandTilde("~root/x"), std::filesystem::path(rootHome) / "x");
  }
}

TEST(ProcessEnvironment, HoldsSetVariablesWithTheirValues) {
  // The "=" inside the value shows that the split is made at the first one.
  const ScopedVariable set("ORVO_USER_TEST_VARIABLE", "a=b c");
  const ScopedVariable empty("ORVO_USER_TEST_EMPTY", "");
  const auto environment = processEnvironment();
  EXPECT_EQ(environment.at("ORVO_USER_TEST_VARIABLE"), "a=b c");
  EXPECT_EQ(environment.at("ORVO_USER_TEST_EMPTY"), "");
  EXPECT_EQ(environmentVariable("ORVO_USER_TEST_VARIABLE"), "a=b c");
  EXPECT_EQ(environmentVariable("ORVO_USER_TEST_EMPTY"), "");
}

TEST(EnvironmentVariable, UnsetGivesNothing) {
  ::unsetenv("ORVO_USER_TEST_UNSET");
  // Unset must give nothing, unlike the variable set to an empty text in the test above.
  EXPECT_EQ(environmentVariable("ORVO_USER_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(processEnvironment().count("ORVO_USER_TEST_UNSET"), 0u);
}

}  // namespace
}  // namespace orvo::platform::os
