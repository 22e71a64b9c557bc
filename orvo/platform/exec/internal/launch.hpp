// Starting the command of a run (exec.hpp): the program found, the words
// for execve made ready, and the child forked in a pty or with pipes.
//
// Everything the child needs is made before the fork, so that the child
// calls nothing but async-signal-safe functions between fork and exec. The
// child reports through a pipe that is closed on exec: the command's pid
// (when a keeper stands between) and, when the exec fails, its errno. So the
// end of that pipe is the moment the program runs, and the environment can
// be wiped then.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "orvo/platform/exec/exec.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::exec::internal {

// The program, its argument words and its environment words, NUL-terminated
// for execve; the pointers point into the Command, which must outlive it.
struct LaunchPlan {
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string folder;
};

// Throws std::system_error: ENOENT when the program is not found, EINVAL for
// no program or a word that holds a NUL byte.
LaunchPlan planLaunch(Command& command);

struct Pipe {
  os::UniqueFd read;
  os::UniqueFd write;
};

// A pipe, both ends close-on-exec. Throws std::system_error.
Pipe makePipe();

struct Launched {
  pid_t child;         // the process to wait for: the keeper, or the command
  pid_t commandGroup;  // the command's process group, to signal
};

// Forks a keeper that leads a new session with `terminal` (a pty's slave)
// as its controlling terminal and starts the command under it, in the pty's
// foreground process group, with the pty as its standard streams. Returns
// once the program has been executed; throws std::system_error with the
// errno of a failed step.
Launched launchInTerminal(const LaunchPlan& plan, int terminal);

// Forks the command in a process group of its own, with `input`, `output`
// and `error` as its standard streams. Returns once the program has been
// executed; throws std::system_error with the errno of a failed step.
Launched launchWithStreams(const LaunchPlan& plan, int input, int output, int error);

}  // namespace orvo::platform::exec::internal
