/*
 * Checks run() from two sides. The piped tests call it inside this process with files as its
 * streams and compare what lands in them, swapping in other filters where a test needs them. The
 * relay tests start a separate relay program through TestProcess, on pipes or as the leader of a
 * session on a pty, because signals, raw mode and job control can only be watched from outside.
 * There a test alternates readUntil() with typing, resizing or signalling, and each read uses up
 * the output it returns, so the order of the steps is part of the test. Two tests cover
 * SecretEnvironment alone.
 */
#include "orvo/platform/exec/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvo/platform/exec/testing/hiding_filter.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/testing/temporary_folder.hpp"

extern char** environ;

namespace orvo::platform::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::Termination;
using os::UniqueFd;

// Run with execve, which searches no PATH, so this has to be a path to the program and not just
// its name.
const std::string relayProgram = ORVO_EXEC_TEST_RELAY;

// How long a test waits for output it expects before it fails: far beyond
// what any of these commands needs, so that only a fault reaches it.
constexpr auto patience = 10s;

// Tests name their programs without a folder ("sh", "true"), and run() looks those up in the
// command's own PATH, so the test process's PATH plays no part.
SecretEnvironment environmentWithPath() {
  SecretEnvironment environment;
  environment.set("PATH", "/usr/bin:/bin");
  return environment;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs `sh -c script` in this process, without a terminal: input from
// /dev/null, output and error into files of the test's folder.
class PipedRunTest : public ::testing::Test {
 protected:
  // Takes the options by value because it puts its own streams into them. The files are opened
  // without being emptied, so a test that reads them back should run one script only: a second,
  // shorter output would leave the end of the first behind.
  RunResult runScript(const std::string& script, RunOptions options = {}) {
    // Not a terminal, so run() takes its way with pipes and hands this descriptor to the command
    // as it is.
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd output(::open((folder_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd error(::open((folder_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    options.streams = {input.get(), output.get(), error.get()};
    return run({{"sh", "-c", script}, environmentWithPath(), {}}, *outputFilter_, *errorFilter_,
               options);
  }
  std::string output() const { return contentOf(folder_ / "out"); }
  std::string error() const { return contentOf(folder_ / "err"); }

  orvo::testing::TemporaryFolder folder_{"orvo-exec"};
  // Held by pointer so that a test can put another filter in place before it calls runScript().
  // The fixture owns them until the test ends, so references to them stay good after the run.
  std::unique_ptr<OutputFilter> outputFilter_ = std::make_unique<PassThrough>();
  std::unique_ptr<OutputFilter> errorFilter_ = std::make_unique<PassThrough>();
};

TEST_F(PipedRunTest, ExitStatusAndSignalAreSeparateCases) {
  const struct {
    const char* script;
    Termination expected;
  } cases[] = {
      {"true", Termination::exited(0)},
      {"exit 3", Termination::exited(3)},
      {"exit 255", Termination::exited(255)},
      {"kill -TERM $$", Termination::signalled(SIGTERM)},
      {"kill -KILL $$", Termination::signalled(SIGKILL)},
      {"kill -SEGV $$", Termination::signalled(SIGSEGV)},
  };
  // A shell that kills itself must come back as signalled(SIGTERM), not as an exit status of 143.
  for (const auto& [script, expected] : cases) {
    const RunResult result = runScript(script);
    EXPECT_EQ(result.termination, expected) << script;
    EXPECT_FALSE(result.timedOut) << script;
  }
}

TEST_F(PipedRunTest, AllTheCommandPrintedComesThrough) {
  // More than a pipe's default 64 KiB and the relay's 64 KiB chunk: 300004 bytes take at least
  // five reads, so the command has to wait for the relay in between.
  runScript("head -c 300000 /dev/zero | tr '\\0' x; echo END");
  EXPECT_EQ(output(), std::string(300000, 'x') + "END\n");
}

TEST_F(PipedRunTest, OutputAndErrorStayApart) {
  // Only the order within each stream is checked; two pipes keep no order between them.
  runScript("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
  EXPECT_EQ(output(), "out1\nout2\n");
  EXPECT_EQ(error(), "err1\nerr2\n");
}

// Each stream also carries the word that the other filter hides. It must come through there
// unchanged, which shows that the filters are not swapped or applied twice.
TEST_F(PipedRunTest, EachStreamGoesThroughItsOwnFilter) {
  outputFilter_ = std::make_unique<testing::HidingFilter>("SECRET");
  errorFilter_ = std::make_unique<testing::HidingFilter>("OTHER");
  runScript("printf 'aSECRETb OTHER'; printf 'cOTHERd SECRET' >&2");
  EXPECT_EQ(output(), "a******b OTHER");
  EXPECT_EQ(error(), "c*****d SECRET");
}

// Keeps everything until the end, even when asked for an idle release, as
// the masking engine keeps a tail that could begin an encoded key; it says
// it holds back whenever it holds anything, and counts the requests.
class KeepingFilter final : public OutputFilter {
 public:
  void take(std::string_view bytes, std::string&) override { held_.append(bytes); }
  bool holdsBack() const override { return !held_.empty(); }
  // Releases nothing, so holdsBack() stays true. If the relay did not remember that it has asked,
  // the deadline would stay in the past and it would ask again at each turn of its loop.
  void releaseIdle(std::string&) override { ++idleReleasesAsked; }
  void finish(std::string& shown) override {
    shown += held_;
    held_.clear();
  }
  int idleReleasesAsked = 0;

 private:
  std::string held_;
};

TEST_F(PipedRunTest, AFilterIsAskedForAnIdleReleaseOnceAQuietSpell) {
  auto keeping = std::make_unique<KeepingFilter>();
  // Taken before the pointer moves to the fixture, to read the count after the run.
  KeepingFilter& filter = *keeping;
  outputFilter_ = std::move(keeping);
  // The pause is far longer than the default idle time of 20 ms, so the relay asks once about 20
  // ms after "abc" and then stays silent until "def" starts a new spell.
  runScript("printf abc; sleep 0.3; printf def");
  EXPECT_EQ(output(), "abcdef");
  // Once in the 300 ms after "abc", and at most once more after "def" if
  // the end takes longer than the idle time to be seen.
  EXPECT_GE(filter.idleReleasesAsked, 1);
  EXPECT_LE(filter.idleReleasesAsked, 2);
}

// Keeps what it is given, then fails.
class FailingFilter final : public OutputFilter {
 public:
  void take(std::string_view bytes, std::string&) override {
    // Stored before the throw, since the test needs the process id that the command printed. The
    // exception then leaves relay(), and the destructor of Relay kills and reaps the command.
    seen.append(bytes);
    throw std::runtime_error("the filter failed");
  }
  bool holdsBack() const override { return false; }
  void releaseIdle(std::string&) override {}
  void finish(std::string&) override {}
  std::string seen;
};

TEST_F(PipedRunTest, AFailingFilterEndsTheCommandInsteadOfLeavingItRunning) {
  auto failing = std::make_unique<FailingFilter>();
  FailingFilter& filter = *failing;
  outputFilter_ = std::move(failing);
  // The exec keeps the shell's process id, so the number echoed first is that of the sleep.
  EXPECT_THROW(runScript("echo $$; exec sleep 30"), std::runtime_error);
  const pid_t command = std::stoi(filter.seen);
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // does, so ESRCH shows that it was reaped as well.
  EXPECT_NE(::kill(command, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(PipedRunTest, HeldBackTailIsReleasedAtTheEnd) {
  outputFilter_ = std::make_unique<testing::HidingFilter>("SECRET");
  // "SECR" could still become "SECRET", but the command ends there, so the four letters must come
  // out unmasked.
  runScript("printf 'endsWithSECR'");
  EXPECT_EQ(output(), "endsWithSECR");
}

TEST_F(PipedRunTest, EnvironmentAndFolderReachTheCommandAndTheValuesAreWipedOnceItStarted) {
  SecretEnvironment environment = environmentWithPath();
  environment.set("API_KEY", "k-123");
  // Looks straight at the stored bytes, so that the callback can see them wiped. This relies on
  // the value staying at the same address when the environment is moved into the command.
  const std::string_view value = *environment.find("API_KEY");
  bool started = false;
  RunOptions options;
  options.started = [&started, value] {
    started = true;
    // The length is given because a plain literal would end at its first zero byte; five is the
    // length of "k-123". The command still prints the value, having received its copy at exec.
    EXPECT_EQ(value, std::string_view("\0\0\0\0\0", 5));
  };
  UniqueFd output(::open((folder_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  options.streams.output = output.get();
  // pwd prints the path with symbolic links resolved, so the expected one must be resolved too.
  const fs::path folder = fs::canonical(folder_.path());
  run({{"sh", "-c", "echo \"$API_KEY\"; pwd"}, std::move(environment), folder}, *outputFilter_,
      *errorFilter_, options);
  EXPECT_TRUE(started);
  EXPECT_EQ(this->output(), "k-123\n" + folder.string() + "\n");
}

TEST_F(PipedRunTest, CommandInheritsNoDescriptorIgnoredSignalOrBlockedSignal) {
  // Opened without O_CLOEXEC on purpose: if the launch let it through, ls would list one more
  // number.
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &ignore, &previous);
  // Ignored signals and the blocked mask both survive an exec, unlike handlers, so the launch has
  // to reset them in the child. On x86, SIGUSR1 left ignored would show as 200 at the end of
  // SigIgn, and SIGUSR2 left blocked as 800 in SigBlk.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  // ls lists its own descriptor of the folder too (3); grep reads the
  // signals of the command's own process, as exec keeps them.
  runScript("ls /proc/self/fd | tr '\\n' ' '; exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(output(), "0 1 2 3 SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(PipedRunTest, ABackgroundProcessHoldingTheOutputsDoesNotHoldTheRun) {
  const auto start = std::chrono::steady_clock::now();
  // The sleep inherits both pipes, so they do not close when the shell ends; the run returns
  // because drain() gives up after 50 ms of quiet. Its process id is printed so that the test can
  // kill it afterwards.
  const RunResult result = runScript("sleep 20 & echo $!; echo done >&2");
  // Far below the 20 seconds the background process holds the pipes for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
  EXPECT_EQ(result.termination, Termination::exited(0));
  EXPECT_EQ(error(), "done\n");
  ::kill(std::stoi(output()), SIGKILL);
}

TEST_F(PipedRunTest, TimeLimitEndsACommandThatIgnoresTerm) {
  RunOptions options;
  options.timeLimit = 200ms;
  options.gracePeriod = 300ms;
  // SIGTERM goes out at 200 ms and is ignored, by the sleeps too since they inherit that; SIGKILL
  // follows 300 ms later, at about 500 ms.
  const RunResult ignoring = runScript("trap '' TERM; while :; do sleep 0.05; done", options);
  EXPECT_TRUE(ignoring.timedOut);
  EXPECT_EQ(ignoring.termination, Termination::signalled(SIGKILL));

  // With exec the sleep is the child itself and dies of SIGTERM within the grace period, so the
  // result names that signal and not SIGKILL.
  const RunResult obeying = runScript("exec sleep 30", options);
  EXPECT_TRUE(obeying.timedOut);
  EXPECT_EQ(obeying.termination, Termination::signalled(SIGTERM));
}

TEST(ExecRun, StartFailuresCarryTheirErrno) {
  orvo::testing::TemporaryFolder folder{"orvo-exec"};
  const fs::path notExecutable = folder / "plain";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is run. It is created without execute permission, hence EACCES.
  std::ofstream(notExecutable) << "echo\n";
  const struct {
    std::vector<std::string> arguments;
    fs::path folder;
    int error;
  } cases[] = {
      {{"no-such-program-anywhere"}, {}, ENOENT},
      {{notExecutable.string()}, {}, EACCES},
      {{"true"}, folder / "missing", ENOENT},
      {{}, {}, EINVAL},
  };
  for (const auto& [arguments, where, expected] : cases) {
    PassThrough output;
    PassThrough error;
    try {
      run({arguments, environmentWithPath(), where}, output, error);
      // Reached only when run() returns, which means that a command started that should not have.
      ADD_FAILURE() << "started " << (arguments.empty() ? "nothing" : arguments.front());
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), expected) << failure.what();
    }
  }
}

TEST(SecretEnvironment, RefusesWordsTheKernelWouldCut) {
  SecretEnvironment environment;
  // The length of 3 keeps the zero byte in the name; without it the view would be just "A", a
  // valid name.
  for (const std::string_view name :
       {std::string_view(), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    EXPECT_THROW(environment.set(name, "v"), std::system_error);
  }
  EXPECT_THROW(environment.set("A", std::string_view("v\0w", 3)), std::system_error);
  EXPECT_EQ(environment.size(), 0U);
}

TEST(SecretEnvironment, LaterValueWinsAndWipeForgets) {
  SecretEnvironment environment;
  environment.set("A", "1");
  environment.set("B", "2");
  environment.set("A", "3");
  EXPECT_EQ(environment.find("A"), "3");
  EXPECT_EQ(environment.size(), 2U);
  // Read again after wipe(), to see that the byte itself was zeroed and not merely forgotten. That
  // needs wipe() to leave the value's memory in place.
  const std::string_view value = *environment.find("B");
  environment.wipe();
  EXPECT_EQ(environment.size(), 0U);
  EXPECT_FALSE(environment.find("B"));
  EXPECT_EQ(value, std::string_view("\0", 1));
}

// A program started with descriptors the test holds: pipes for its standard
// streams, or a pty it leads a session on.
class TestProcess {
 public:
  ~TestProcess() {
    // The check on pid_ matters when fork failed: kill(-1, SIGKILL) would reach all the processes
    // this user may signal. Once status_ is set the process has been reaped, and its id may belong
    // to another.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  static TestProcess withPipes(const std::vector<std::string>& arguments) {
    TestProcess process;
    int input[2];
    int output[2];
    int error[2];
    // The child keeps only the copies that dup2 makes, which do not carry the close-on-exec flag.
    // Otherwise it would hold the writing end of its own input and never see that input end.
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(error, O_CLOEXEC), 0);
    process.start(arguments, [&] {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::dup2(error[1], 2);
    });
    // While this process held the writing ends, reading the program's output would not end when
    // the program does.
    for (const int fd : {input[0], output[1], error[1]}) ::close(fd);
    process.input_.reset(input[1]);
    process.output_.reset(output[0]);
    process.error_.reset(error[0]);
    return process;
  }

  static TestProcess inTerminal(const std::vector<std::string>& arguments, winsize size) {
    TestProcess process;
    int master = -1;
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    // The test keeps the slave open for terminalMode(). The master therefore reports no end when
    // the program closes its side, and a readUntil() for text that never comes runs into its
    // deadline.
    process.terminal_.reset(slave);
    process.initialMode_ = process.terminalMode();
    // setsid() has to come first, since only a session leader can take a controlling terminal.
    // Without one, typed Ctrl-C and Ctrl-Z would not become signals.
    process.start(arguments, [slave] {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    });
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Two descriptors of the same master, so that input_ and output_ each close their own.
    process.input_.reset(::dup(master));
    process.output_.reset(master);
    return process;
  }

  TestProcess(TestProcess&&) = default;

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(input_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void closeInput() { input_.reset(); }

  // Reads standard output (or error) until `text` has come, and gives all
  // that came up to its end; fails the test after `patience`.
  std::string readUntil(std::string_view text) { return readUntil(text, output_, outputSeen_); }
  std::string readErrorUntil(std::string_view text) { return readUntil(text, error_, errorSeen_); }

  void resize(unsigned short rows, unsigned short columns) {
    const winsize size{rows, columns, 0, 0};
    // Setting the size on the master makes the kernel send SIGWINCH to the terminal's foreground
    // group, which is how the relay learns of it.
    ASSERT_EQ(::ioctl(output_.get(), TIOCSWINSZ, &size), 0);
  }

  // The terminal's mode as `stty -g` prints it.
  std::string terminalMode() const {
    // stty works on its standard input, so the shell that popen starts opens this process's slave
    // descriptor through /proc.
    const std::string command =
        "stty -g < /proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(terminal_.get());
    FILE* stty = ::popen(command.c_str(), "r");
    std::string mode;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, stty) != nullptr) mode += buffer;
    EXPECT_EQ(::pclose(stty), 0);
    return mode;
  }

  // The terminal's mode before the program started.
  const std::string& initialMode() const { return initialMode_; }

  pid_t pid() const { return pid_; }

  // Waits for the program to end; fails the test and kills it when it has
  // not ended after `patience`.
  int wait() {
    auto deadline = std::chrono::steady_clock::now() + patience;
    // The status is kept because a process can be waited for only once; later calls, such as the
    // destructor's check or exitStatus(), use the stored one.
    while (!status_) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the program did not end";
        ::kill(pid_, SIGKILL);
        // Leaves the loop time to reap the killed program and keeps it from reporting the failure
        // again a millisecond later.
        deadline += patience;
      } else {
        ::usleep(1000);
      }
    }
    return *status_;
  }

  // The exit status as a shell reports it: the program's own, or 128 + the
  // signal that ended it.
  int exitStatus() {
    const int status = wait();
    // SIGINT (2) gives 130 and SIGKILL (9) gives 137, whether the relay was itself ended by the
    // signal or exited with that number.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

 private:
  TestProcess() = default;

  template <typename Setup>
  void start(const std::vector<std::string>& arguments, Setup setup) {
    // Built before the fork, so that the child allocates nothing for it. The pointers borrow from
    // `arguments`, which lives until the call returns.
    std::vector<char*> argv;
    for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Runs in the child alone. If the exec fails, _exit(127) ends the child at once, so that it
      // does not go on as a second copy of the test run.
      setup();
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    // A failed ASSERT only returns from this function; the caller carries on with pid_ at -1.
    ASSERT_GT(pid_, 0);
  }

  static std::string readUntil(std::string_view text, const UniqueFd& from, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::size_t at = std::string::npos;
    // Searches what is already there before it reads, since one read may have brought the text of
    // several calls.
    while ((at = seen.find(text)) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{from.get(), POLLIN, 0};
      // The check on `left` comes first because a negative timeout would make poll wait without
      // end.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no \"" << text << "\" in \"" << seen << "\"";
        // Empties the buffer as well, so that the next call does not find the same leftovers.
        return std::exchange(seen, {});
      }
      char buffer[4096];
      const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
      if (got <= 0) {
        ADD_FAILURE() << "the output ended before \"" << text << "\": \"" << seen << "\"";
        return std::exchange(seen, {});
      }
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    // With "ready\r\n$ " seen and "ready" wanted, this returns "ready" and keeps "\r\n$ " for the
    // next call.
    std::string result = seen.substr(0, at + text.size());
    seen.erase(0, at + text.size());
    return result;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
  UniqueFd terminal_;
  std::string initialMode_;
  // What has been read but not yet returned by readUntil(), kept apart for each stream.
  std::string outputSeen_;
  std::string errorSeen_;
};

// relay({"--hide", "SECRET"}, {"/bin/sh"}) gives the program's path, --hide, SECRET, --, /bin/sh.
// The "--" keeps the command's own options from being taken for the relay's.
std::vector<std::string> relay(std::vector<std::string> options, std::vector<std::string> command) {
  std::vector<std::string> arguments{relayProgram};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back("--");
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

TEST(ExecRelayWithPipes, IdleReleaseShowsAHeldBackPromptOnBothStreams) {
  // The command waits for input after printing what the filter must hold
  // back; only the idle release can show it before the input comes.
  TestProcess process = TestProcess::withPipes(relay(
      {"--hide", "SECRET"},
      {"/bin/sh", "-c", "printf 'out SEC'; printf 'err SEC' >&2; read line; printf \"[$line]\""}));
  EXPECT_EQ(process.readUntil("out SEC"), "out SEC");
  EXPECT_EQ(process.readErrorUntil("err SEC"), "err SEC");
  process.type("through stdin\n");
  // A pipe echoes nothing, so only the command's answer comes back, not the typed line.
  EXPECT_EQ(process.readUntil("]"), "[through stdin]");
  EXPECT_EQ(process.exitStatus(), 0);
}

// A window size for the terminal tests.
constexpr winsize startSize{30, 100, 0, 0};

TEST(ExecRelayInTerminal, ExitStatusOrSignalComesThrough) {
  const struct {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -INT $$", 130}, {"kill -KILL $$", 137}};
  for (const auto& [script, status] : cases) {
    TestProcess process = TestProcess::inTerminal(relay({}, {"/bin/sh", "-c", script}), startSize);
    EXPECT_EQ(process.exitStatus(), status) << script;
  }
}

TEST(ExecRelayInTerminal, AllTheCommandPrintedComesThrough) {
  TestProcess process = TestProcess::inTerminal(
      relay({}, {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo END"}), startSize);
  // The command's pty turns "\n" into "\r\n". The outer terminal is in raw mode by then and must
  // not add a second "\r".
  const std::string output = process.readUntil("END\r\n");
  EXPECT_EQ(output, std::string(300000, 'x') + "END\r\n");
  EXPECT_EQ(process.exitStatus(), 0);
}

TEST(ExecRelayInTerminal, TimeLimitEndsACommandThatIgnoresTerm) {
  orvo::testing::TemporaryFolder folder{"orvo-exec"};
  TestProcess process = TestProcess::inTerminal(
      relay({"--timeout", "300", "--grace", "300", "--report", (folder / "report").string()},
            {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}),
      startSize);
  process.readUntil("ready");
  EXPECT_EQ(process.exitStatus(), 128 + SIGKILL);
  // A status of 137 would fit any SIGKILL; the report shows that the time limit was behind this
  // one.
  EXPECT_EQ(contentOf(folder / "report"), "signalled 9 timed-out\n");
}

TEST(ExecRelayInTerminal, ColourAndAHeldBackPromptPassThroughTheFilter) {
  TestProcess process = TestProcess::inTerminal(
      relay({"--hide", "? SECRET"},
            {"/bin/bash", "-c",
             "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo all-terminals; "
             "printf '\\033[31mred\\033[0m? SECRET\\n'; read -p 'Name? ' name; "
             "echo \"hello $name\""}),
      startSize);
  process.readUntil("all-terminals");
  EXPECT_EQ(process.readUntil("\n"), "\r\n");
  // The hidden word is "? SECRET" with its question mark and space, so eight characters are
  // masked, while the colour codes around "red" pass unchanged.
  EXPECT_EQ(process.readUntil("\n"), "\033[31mred\033[0m********\r\n");
  // The prompt ends with what could begin the hidden word, and bash waits
  // after it: only the idle release shows it.
  EXPECT_EQ(process.readUntil("Name? "), "Name? ");
  process.type("bob\r");
  // The first "bob" is the echo of the typed keys by the command's pty, the second is bash's
  // answer.
  EXPECT_EQ(process.readUntil("hello bob\r\n"), "bob\r\nhello bob\r\n");
  EXPECT_EQ(process.exitStatus(), 0);
}

TEST(ExecRelayInTerminal, WindowSizeReachesTheCommandAndFollowsAResize) {
  TestProcess process = TestProcess::inTerminal(
      relay({}, {"/bin/sh", "-c", "stty size; read line; stty size"}), startSize);
  EXPECT_EQ(process.readUntil("\n"), "30 100\r\n");
  process.resize(45, 132);
  // The resize comes before the key, and the relay handles signals before input, so the second
  // stty already sees the new size. The "\r\n" expected in front of it is the echo of this Enter.
  process.type("\r");
  EXPECT_EQ(process.readUntil("45 132\r\n"), "\r\n45 132\r\n");
  EXPECT_EQ(process.exitStatus(), 0);
}

TEST(ExecRelayInTerminal, CtrlCEndsTheCommandButNotTheShellWaitingForIt) {
  TestProcess process = TestProcess::inTerminal(
      {"/bin/sh", "-c",
       "\"$0\" -- /bin/sh -c 'echo ready; exec sleep 30'; echo \"shell goes on after $?\"",
       relayProgram},
      startSize);
  // The relay enters raw mode before it passes on any output, so once "ready" is seen, Ctrl-C is a
  // plain byte. Typed earlier, it could become a SIGINT for the waiting shell too.
  process.readUntil("ready\r\n");
  process.type("\x03");
  process.readUntil("shell goes on after 130");
  EXPECT_EQ(process.exitStatus(), 0);
}

TEST(ExecRelayInTerminal, TerminalModeIsBackAfterTheRelayIsEndedBySignal) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    orvo::testing::TemporaryFolder folder{"orvo-exec"};
    TestProcess process =
        TestProcess::inTerminal(relay({"--report", (folder / "report").string()},
                                      {"/bin/sh", "-c", "echo ready; exec sleep 30"}),
                                startSize);
    const std::string& before = process.initialMode();
    process.readUntil("ready\r\n");
    EXPECT_NE(process.terminalMode(), before) << "the relay did not enter raw mode";
    ::kill(process.pid(), signal);
    // terminate() passes the received signal on to the command, so for SIGTERM the status is 143
    // and the report reads "signalled 15 ended-by 15".
    EXPECT_EQ(process.exitStatus(), 128 + signal);
    EXPECT_EQ(process.terminalMode(), before) << strsignal(signal);
    EXPECT_EQ(contentOf(folder / "report"),
              "signalled " + std::to_string(signal) + " ended-by " + std::to_string(signal) + "\n");
  }
}

TEST(ExecRelayInTerminal, CtrlZStopsTheRelayWithItsCommandAndFgResumesBoth) {
  // With the command in a pty of its own, and, its output going to a pipe,
  // with pipes and its input relayed from the terminal.
  for (const std::string_view after : {"", " | cat"}) {
    // Only an interactive bash has the job control that fg needs; without its startup files, no
    // user's settings change the prompt or the output.
    TestProcess shell =
        TestProcess::inTerminal({"/bin/bash", "--norc", "--noprofile", "-i"}, startSize);
    shell.type("PS1='$ '; \"" + relayProgram +
               "\" -- /bin/sh -c 'echo ready; read line; echo \"got $line\"'" + std::string(after) +
               "\r");
    // The echo of the typed line contains "ready;", so with the line end only the command's own
    // output matches.
    shell.readUntil("ready\r\n");
    // In the first round the terminal is raw, and the command's pty turns this byte into the stop.
    // In the second the output is a pipe, so the terminal keeps its mode and SIGTSTP reaches the
    // relay itself, which stops the command and then stops too.
    shell.type("\x1a");
    shell.readUntil("Stopped");
    shell.readUntil("$ ");
    shell.type("fg\r");
    shell.readUntil("fg\r\n");
    // bash prints the job's command line when it continues it.
    shell.readUntil("\r\n");
    shell.type("abc\r");
    shell.readUntil("got abc\r\n");
    // Keys typed before the relay has ended would go to the command.
    shell.readUntil("$ ");
    shell.type("echo \"status $?\"; exit\r");
    // The echoed line has "$?" where the answer has a number, so this matches the answer alone. In
    // the second round it is the status of cat, the last program of the pipeline.
    shell.readUntil("status 0");
    EXPECT_EQ(shell.exitStatus(), 0) << after;
  }
}

}  // namespace
}  // namespace orvo::platform::exec
