// Shell quoting: ShellQuoting::quote and join on any bytes.
//
// The input is cut at its zero bytes into words (a word on a command line
// cannot hold one). Every word quotes to a non-empty text without a zero
// byte, and a POSIX shell that runs
//   printf '%s\0' <join(words)>
// prints each word back, unchanged and in order. Starting a shell costs far
// more than quoting, so under libFuzzer only every 64th input is run through
// it; the replay of the corpus runs every one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/secrettext/shell_quoting.hpp"

namespace {

namespace ShellQuoting = orvo::ShellQuoting;

constexpr std::size_t kShellSample = 64;

std::vector<std::string> wordsOf(std::string_view input) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t zero; (zero = input.find('\0', start)) != std::string_view::npos;
       start = zero + 1) {
    words.emplace_back(input.substr(start, zero - start));
  }
  words.emplace_back(input.substr(start));
  return words;
}

// What `/bin/sh -c script` writes to its standard output, or nothing when it
// could not be run or did not exit with status 0.
std::optional<std::string> shellOutput(const std::string& script) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  std::string shell = "/bin/sh";
  std::string option = "-c";
  std::string command = script;
  char* const argv[] = {shell.data(), option.data(), command.data(), nullptr};
  std::string path = "PATH=/usr/bin:/bin";
  std::string locale = "LC_ALL=C";
  char* const envp[] = {path.data(), locale.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
      if (got > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(pipeEnds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

bool shouldRunShell() {
  static std::size_t calls = 0;
  return orvo::fuzz::replaying() || calls++ % kShellSample == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = wordsOf(input);
  for (const std::string& word : words) {
    const std::string quoted = ShellQuoting::quote(word);
    ORVO_FUZZ_CHECK(!quoted.empty());
    ORVO_FUZZ_CHECK(quoted.find('\0') == std::string::npos);
  }
  const std::string line = ShellQuoting::join(words);
  ORVO_FUZZ_CHECK(line.find('\0') == std::string::npos);
  if (!shouldRunShell()) return 0;

  std::string expected;
  for (const std::string& word : words) expected += word + '\0';
  const std::optional<std::string> printed = shellOutput("printf '%s\\0' " + line);
  ORVO_FUZZ_CHECK(printed.has_value());
  ORVO_FUZZ_CHECK(*printed == expected);
  return 0;
}
