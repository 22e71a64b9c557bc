// orvo_hardened_test_spawner: a hardened Orvo program that starts a child the
// way Orvo's programs start tools (platform::os::runWithTimeLimit), for the
// test that the role's group never reaches a child.
//
//   orvo_hardened_test_spawner FILE
//       prints its own "Gid:" line of /proc/self/status, then has cp copy
//       cp's own /proc/self/status into FILE (not a shell: shells drop a
//       set-group-ID group by themselves)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "orvo/broker/hardening.hpp"
#include "orvo/platform/os/process.hpp"

int main(int argc, char** argv) {
  orvo::beginProgram();
  if (argc != 2) return 64;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Gid:")) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  using namespace std::chrono_literals;
  const auto ended =
      orvo::platform::os::runWithTimeLimit("/bin/cp", {"/proc/self/status", argv[1]}, {}, 10s, 5ms);
  return ended == orvo::platform::os::Termination::exited(0) ? 0 : 1;
}
