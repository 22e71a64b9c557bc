// orvo_test_injected: a library that an attacker preloads into an Orvo
// program (LD_PRELOAD). When it loads, it appends "loaded" to the file that
// ORVO_INJECTED_MARK names, so that a test sees whether it ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void markLoaded() {
  const char* mark = std::getenv("ORVO_INJECTED_MARK");
  if (mark == nullptr) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, "loaded\n", 7);
  ::close(fd);
}

}  // namespace
