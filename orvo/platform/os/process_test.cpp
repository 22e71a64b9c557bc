/*
 * Writes small shell scripts into a temporary folder, runs them through runWithTimeLimit and
 * compares how they ended. A script's standard output leads to /dev/null, so one with something to
 * report redirects it to the file `out`, which the test reads after the run. The last test uses no
 * script: it forks a renamed copy of sleep itself and looks for it with isProgramRunning.
 */
#include "orvo/platform/os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short enough for a test to wait out, long enough for sh to start.
constexpr auto shortLimit = 2s;
constexpr auto pollInterval = 10ms;

class ProcessTest : public ::testing::Test {
 protected:
  // A shell script `name` in the test's folder, with `body` after the #! line.
  fs::path script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const fs::path file = folder_ / name;
    // The temporary stream is closed at the end of this statement. That matters, because Linux
    // refuses to execute a file that is still open for writing (ETXTBSY).
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, static_cast<fs::perms>(mode));
    return file;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(folder_ / name);
    std::stringstream content;
    // A file that does not exist reads as an empty string, so a script that wrote nothing shows up
    // as a failed comparison.
    content << in.rdbuf();
    return content.str();
  }

  std::optional<Termination> run(const fs::path& tool,
                                 const std::vector<std::string>& arguments = {},
                                 const std::map<std::string, std::string>& environment = {}) const {
    return runWithTimeLimit(tool, arguments, environment, shortLimit, pollInterval);
  }

  std::string out() const { return (folder_ / "out").string(); }

  orvo::testing::TemporaryFolder folder_{"orvo-process"};
};

// Gives an error code of value 0 when nothing was thrown, which equals none of the errno values
// the tests expect. Exceptions of other types pass through and fail the test.
std::error_code errorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::system_error& error) {
    return error.code();
  }
  return {};
}

// Whether the process `pid` is gone, zombie state included; waits a few
// seconds at most for a reaper to catch up.
bool eventuallyGone(const std::string& pid) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (!fs::exists("/proc/" + pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ProcessTest, GivesTheExitStatus) {
  EXPECT_EQ(run(script("zero", "exit 0")), Termination::exited(0));
  EXPECT_EQ(run(script("three", "exit 3")), Termination::exited(3));
}

TEST_F(ProcessTest, AChildEndedByASignalGivesTheSignalNumber) {
  // `$$` is the shell's own pid, so the signal ends the very child that is being waited for.
  EXPECT_EQ(run(script("killed", "kill -KILL $$")), Termination::signalled(SIGKILL));
}

// A status of 9 and the signal 9 are two different endings.
TEST_F(ProcessTest, AnExitStatusIsNotTakenForASignal) {
  EXPECT_NE(run(script("nine", "exit 9")), Termination::signalled(SIGKILL));
  EXPECT_NE(run(script("killed", "kill -KILL $$")), Termination::exited(SIGKILL));
}

TEST_F(ProcessTest, PassesTheArgumentsAsTheyAre) {
  // printf repeats its format for each word, so the brackets show where every argument begins and
  // ends, and an empty one prints as []. The quotes and the dollar sign in the last argument would
  // change if a shell parsed the words on the way.
  const auto tool = script("args", "printf '[%s]' \"$0\" \"$@\" > " + out());
  ASSERT_EQ(run(tool, {"mcp", "a b", "", "'\"$x"}), Termination::exited(0));
  EXPECT_EQ(read("out"), "[" + tool.string() + "][mcp][a b][][\'\"$x]");
}

TEST_F(ProcessTest, GivesExactlyTheEnvironmentHandedToIt) {
  ::setenv("ORVO_PROCESS_TEST_PARENT", "1", 1);
  // `${ONE-unset}` without a colon gives "unset" only for a variable that does not exist; an empty
  // one would print as nothing. The third variable is set in this process, so "unset" there shows
  // that the parent's environment is not passed on.
  const auto tool = script("env",
                           "printf '%s|%s|%s' \"${ONE-unset}\" \"${TWO-unset}\" "
                           "\"${ORVO_PROCESS_TEST_PARENT-unset}\" > " +
                               out());
  ASSERT_EQ(run(tool, {}, {{"ONE", "1"}, {"TWO", "a=b c"}}), Termination::exited(0));
  EXPECT_EQ(read("out"), "1|a=b c|unset");
}

// readlink runs as a process of its own with a pipe as its output, so the script names the shell's
// descriptors through `$$`, which stays the shell's pid inside `$(...)`.
TEST_F(ProcessTest, StandardStreamsAreTheNullDevice) {
  // The shell sets a redirection up in itself, so the links are read first.
  const auto tool = script("streams",
                           "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "printf '%s\\n' \"$links\" > " +
                               out());
  ASSERT_EQ(run(tool), Termination::exited(0));
  EXPECT_EQ(read("out"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(ProcessTest, ADescriptorWithoutCloseOnExecIsNotHandedOn) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  const auto tool =
      script("fds", "test -e /proc/$$/fd/" + std::to_string(leaky) + " && exit 7; exit 0");
  // Status 7 would mean that the shell holds a descriptor of that number.
  EXPECT_EQ(run(tool), Termination::exited(0));
  ::close(leaky);
}

TEST_F(ProcessTest, AToolThatCannotBeStartedThrows) {
  EXPECT_EQ(errorOf([&] { run(folder_ / "missing"); }).value(), ENOENT);
  // Mode 0644 has no execute bit at all, so even root gets EACCES.
  EXPECT_EQ(errorOf([&] { run(script("plain", "exit 0", 0644)); }).value(), EACCES);
}

TEST_F(ProcessTest, WordsACommandLineCannotCarryAreRefused) {
  const auto tool = script("tool", "exit 0");
  // The explicit length keeps the bytes from the NUL on; built from the literal alone, the string
  // would be just "a".
  EXPECT_EQ(errorOf([&] { run(tool, {std::string("a\0b", 3)}); }).value(), EINVAL);
  // Joined as name=value this would be "A=B=c", which reads as a variable A with the value "B=c".
  EXPECT_EQ(errorOf([&] { run(tool, {}, {{"A=B", "c"}}); }).value(), EINVAL);
  EXPECT_EQ(errorOf([&] { run(tool, {}, {{"", "c"}}); }).value(), EINVAL);
  EXPECT_EQ(errorOf([&] { run(tool, {}, {{"A", std::string("\0", 1)}}); }).value(), EINVAL);
}

TEST_F(ProcessTest, AChildStillRunningAtTheLimitIsTerminatedAndReaped) {
  // exec puts sleep in the shell's place under the same pid. The pid written to `out` is therefore
  // the one that gets SIGTERM, and no separate sleep outlives the shell.
  const auto tool = script("sleeper", "echo $$ > " + out() + "\nexec sleep 60");
  EXPECT_EQ(run(tool), std::nullopt);
  // With an empty file, find gives npos and the pid is empty. The assertion below has to catch
  // that, since "/proc/" itself always exists and would look like a process that never goes.
  const std::string pid = read("out").substr(0, read("out").find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventuallyGone(pid)) << "process " << pid << " is still there, maybe as a zombie";
}

TEST_F(ProcessTest, AProgramIsFoundRunningByItsNameWhileItRuns) {
  // A copy of sleep under a name no other process has, cut by the kernel's
  // fifteen bytes: the long name is found by its first fifteen.
  const std::string name = "orvo-test-" + std::to_string(::getpid()) + "-sleeper-long-name";
  const fs::path sleeper = folder_ / name;
  fs::copy_file("/bin/sleep", sleeper);
  // Only the second name can match, so a hit shows that the search goes past the first entry. For
  // pid 12345 the kernel keeps "orvo-test-12345", which is 10 bytes of prefix and 5 digits.
  const std::string_view names[] = {"no-such-program", name};
  EXPECT_FALSE(isProgramRunning(names));
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(sleeper.c_str(), sleeper.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until execl has run, the forked child still bears the test program's name, so the first looks
  // may miss it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!isProgramRunning(names) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(isProgramRunning(names));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Holds only after waitpid: an unreaped child keeps its entry in /proc.
  EXPECT_FALSE(isProgramRunning(names));
}

}  // namespace
}  // namespace orvo::platform::os
