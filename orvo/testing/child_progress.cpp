#include "orvo/testing/child_progress.hpp"

#include <unistd.h>

#include <cerrno>

namespace orvo::testing {

bool awaitProgress(int progress, int count) {
  for (int done = 0; done < count;) {
    char byte = 0;
    const ssize_t got = ::read(progress, &byte, 1);
    if (got == 1) {
      ++done;
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

long drainProgress(int progress) {
  long count = 0;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(progress, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return count;
    count += got;
  }
}

}  // namespace orvo::testing
