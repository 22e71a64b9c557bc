/*
 * Support code that fuzz targets call to report a broken property, capture a shell script's
 * output, ration costly work and mutate a file. Nothing is kept between calls here: the sampling
 * counter and the input reader belong to the caller and are passed by reference. The answer of
 * replaying() is chosen at link time.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "fuzz/fuzz_target.hpp"

namespace orvo::fuzz {

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

std::optional<std::string> shellOutput(const std::string& script) {
  int pipeEnds[2];
  // Close-on-exec leaves the shell only the copy that dup2 puts on its standard output, since dup2
  // does not carry the flag over.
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
    // Drained to the end before waitpid, because a script that fills the pipe would otherwise
    // block and never exit.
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

// With `every` at 32, calls 0, 32 and 64 run; replaying short-circuits and leaves the counter
// alone.
bool sampled(std::size_t& calls, std::size_t every) { return replaying() || calls++ % every == 0; }

std::filesystem::path scratchFolder() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

std::string edited(std::string file, InputReader& input) {
  while (!input.empty()) {
    const std::uint8_t operation = input.byte();
    const std::size_t low = input.byte();
    // The + 1 admits the end of the file as a position, so an insert can append: for 3 bytes,
    // 0x0105 % 4 gives 1.
    const std::size_t position =
        file.empty() ? 0 : (low | std::size_t{input.byte()} << 8) % (file.size() + 1);
    const char byte = static_cast<char>(input.byte());
    switch (operation % 5) {
      case 0:
        // `| 1` keeps the mask from being zero, so the byte does change.
        if (position < file.size()) file[position] = static_cast<char>(file[position] ^ (byte | 1));
        break;
      case 1:
        file.insert(position, 1, byte);
        break;
      case 2:
        if (position < file.size()) file.erase(position, 1);
        break;
      case 3:
        file.resize(position);
        break;
      default:
        file.append(input.piece());
        break;
    }
  }
  return file;
}

}  // namespace orvo::fuzz
