// Processes: running another program for a bounded time, and whether a
// program of the user runs.
//
// The connector lets an agent's own command-line tool change the agent's
// settings. Such a tool is someone else's program: it may print, wait for
// input or never end. So it runs with every standard stream on /dev/null,
// is polled rather than waited for, and is terminated when it outlives its
// time. A terminated child is still reaped, by a background thread, so that
// no zombie is left behind however long it takes to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::platform::os {

// How a child process ended: it exited with a status, or a signal ended it.
struct Termination {
  enum class Case { exited, signalled };

  static Termination exited(std::int32_t status) { return {Case::exited, status}; }
  static Termination signalled(std::int32_t signal) { return {Case::signalled, signal}; }

  Case kind;
  std::int32_t code;  // the exit status (0 to 255), or the signal's number

  friend bool operator==(const Termination&, const Termination&) = default;
};

// Starts `executable` (argv[0] is its path, then `arguments`) with exactly
// `environment` as its environment, standard input, output and error on
// /dev/null, no other descriptor of this process, default signal handling,
// no blocked signals and its effective ids reset to the real ones (a
// hardened program's group stays with it). Looks every
// `pollInterval` whether it has ended.
//
// Returns how it ended: with its exit status, or by a signal and its number.
// Returns nothing when it is still running once `limit` has passed; it has
// then been sent SIGTERM, is reaped in the background, and the call returns
// without waiting for it.
//
// Throws std::system_error when the child cannot be started (EINVAL for an
// argument, variable name or value holding a NUL byte, or a variable name that
// is empty or holds "="; otherwise the errno of posix_spawn, such as ENOENT or
// EACCES) or its state cannot be read.
std::optional<Termination> runWithTimeLimit(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::string>& environment,
                                            std::chrono::steady_clock::duration limit,
                                            std::chrono::steady_clock::duration pollInterval);

// Whether a process of this process's real user runs under one of `names`,
// the name the kernel keeps for it (/proc/PID/comm: the executable's file
// name, cut to its first 15 bytes, so a longer name is compared by those).
// Never fails: processes that end while they are looked at, or that cannot
// be read, do not count.
bool isProgramRunning(std::span<const std::string_view> names);

}  // namespace orvo::platform::os
