// Running a command for a user and relaying what it prints through filters.
//
// run() starts a program and stays with it until it ends, passing every
// byte it prints through an OutputFilter (output_filter.hpp) on its way to
// this process's own output. It has two ways of doing so, chosen by what
// this process's standard streams are:
//
// - When standard input and output are a terminal, the command gets a
//   pseudo-terminal of its own (it leads a new session with the pty as its
//   controlling terminal), so that colour, prompts and full-screen programs
//   work as they would without the relay. The user's terminal is put in raw
//   mode and every key goes to the pty, whose line discipline turns Ctrl-C
//   and Ctrl-Z into signals for the command's foreground group. The window
//   size follows the user's terminal (at the start and on SIGWINCH). When
//   the command is stopped (Ctrl-Z), this process stops too, as a shell
//   expects of the job it runs; when the shell continues it (fg), the
//   terminal goes back to raw mode, the size is sent again and the command
//   is continued. The terminal's mode is restored on every way out, SIGTERM
//   and SIGHUP included. The command's standard output and error share the
//   pty, so only the output filter is used.
//
//   A session leader's process group has no parent in its session, and the
//   kernel discards the terminal's stop signals for such an orphaned group.
//   So the session is led by a small keeper process forked for the purpose:
//   the command runs in a process group of its own under the keeper, which
//   mirrors the command's stops and its end for this process.
//
// - Otherwise the command's standard output and standard error are two
//   pipes, each through its own filter to this process's output and error.
//   Standard input is handed to the command as it is, or, when it is a
//   terminal, relayed through a pipe (a command in a process group of its
//   own would be stopped for reading the terminal). The command runs in a
//   process group of its own, and SIGINT, SIGQUIT, SIGTERM and SIGHUP that
//   this process receives are passed on to that group. SIGTSTP (Ctrl-Z)
//   stops the command and then this process, and SIGCONT continues both.
//
// A time limit ends the command: SIGTERM to its group, and SIGKILL after a
// grace period. SIGTERM or SIGHUP to this process does the same. Once the
// command has ended, its outputs are read until they close or stay quiet
// for a moment, so that a background process it left behind holding them
// does not keep the run going.
//
// run() installs handlers for the signals it relays for as long as it runs
// and restores the previous ones when it returns, so at most one run may be
// under way in a process, and nothing else in it may change those handlers
// or wait for any child (waitpid(-1)) meanwhile. Between fork and exec the
// child calls only async-signal-safe functions, so other threads may run.
//
//   SecretEnvironment environment;
//   environment.set("PATH", "/usr/bin:/bin");
//   environment.set("API_KEY", key);
//   PassThrough output, error;  // the masking engine's streams, in the client
//   RunOptions options;
//   options.timeLimit = std::chrono::minutes(10);
//   const RunResult result =
//       run({{"make", "deploy"}, std::move(environment), {}}, output, error, options);
//   const os::Termination& ended = result.termination;
//   return ended.kind == os::Termination::Case::exited ? ended.code : 128 + ended.code;
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvo/platform/exec/environment.hpp"
#include "orvo/platform/exec/output_filter.hpp"
#include "orvo/platform/os/process.hpp"

namespace orvo::platform::exec {

struct Command {
  // The program and its arguments. A program name without "/" is looked for
  // in the directories of the environment's PATH (or /usr/bin and /bin
  // without one), as execvp does, but in the command's PATH, not this
  // process's.
  std::vector<std::string> arguments;
  SecretEnvironment environment;
  // Where it starts; empty for this process's own working directory.
  std::filesystem::path folder;
};

// This process's own streams that the run uses.
struct Streams {
  int input = 0;
  int output = 1;
  int error = 2;
};

struct RunOptions {
  // Nothing for no limit. It counts from the start, stops (Ctrl-Z)
  // included.
  std::optional<std::chrono::milliseconds> timeLimit;
  // How long a command has between SIGTERM and SIGKILL: long enough for a
  // program to save its work, short enough that a user waiting for the end
  // does not give up.
  std::chrono::milliseconds gracePeriod{2000};
  // How long a stream must be quiet before its filter releases what it holds
  // back: short enough that a prompt shows at once, long enough that a word
  // printed in several writes arrives whole.
  std::chrono::milliseconds idleTime{20};
  Streams streams;
  // Called once the command's program has been executed and its environment
  // wiped, for the caller to wipe its own copies of the values. It must not
  // throw: the command is running by then.
  std::function<void()> started;
};

struct RunResult {
  // How the command ended: its exit status, or the signal that ended it. A
  // caller that reports it as one status uses 128 + the signal's number.
  os::Termination termination;
  // The time limit ended it.
  bool timedOut = false;
  // SIGTERM or SIGHUP to this process ended it; the caller may end with it.
  std::optional<int> endedBySignal;
};

// Runs `command` to its end as the header says, its output through `output`
// and its standard error through `error` (which a run in a terminal does not
// use). The environment is wiped once the program has been executed, and in
// any case before run() returns or throws.
//
// Throws std::system_error when the command cannot be started: ENOENT when
// the program is not found, the errno of chdir or execve in the child (such
// as EACCES or ENOEXEC), or that of a system call of the relay.
RunResult run(Command command, OutputFilter& output, OutputFilter& error,
              const RunOptions& options = {});

}  // namespace orvo::platform::exec
