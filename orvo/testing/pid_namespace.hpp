// A private PID namespace, for tests in which a pid must come round: an
// attacker that waits for the pid of a process it killed to be given to a
// child of its own. In a namespace with its own /proc and a small pid_max,
// a pid comes round within a few hundred forks rather than tens of
// thousands. Making one needs root (as CI runs the tests).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace orvo::testing {

// The most pids of such a namespace: the kernel's least (RESERVED_PIDS + 1,
// 301) and a little room.
inline constexpr int kSmallPidMax = 400;

// The most children forkUntilThePidsWrap and forkAsPid make: enough for a
// pid to come round at the largest pid_max of 32768 too, on a kernel that
// keeps pid_max for the whole system (before Linux 6.14).
inline constexpr int kMostForks = 1 << 16;

// Runs `program` (a null-terminated argv, argv[0] a path) in a new PID and
// mount namespace, as the child of its first process, which mounts a /proc
// of its own, sets pid_max to `pidMax` (where the kernel keeps it per
// namespace), and reaps every orphan; `prepare` runs in the child just
// before the exec (to drop privileges, say), which fails when it gives
// false. Gives the program's exit status (128 + the signal that ended it),
// 71 when no namespace could be made, 72 when its /proc could not be
// mounted or `prepare` failed, 70 when a fork failed. Whatever the program
// left running ends with the namespace. Only for a process without threads.
int runInPrivatePidNamespace(int pidMax, char** program, const std::function<bool()>& prepare);

// Forks children that leave at once until the pids wrap, so that every pid
// given out from then on will come round (the first pids of a namespace are
// never given out again); false when they did not within kMostForks.
bool forkUntilThePidsWrap();

// Forks children that leave at once until one gets `pid`, which runs `body`
// and exits with its result; that child's exit status, or nothing when the
// pid did not come round within kMostForks.
std::optional<int> forkAsPid(pid_t pid, const std::function<int()>& body);

// The exit status of the child `pid` once it has ended (128 + the signal
// that ended it), or 70 when it cannot be waited for.
int waitForExit(pid_t pid);

}  // namespace orvo::testing
