/*
 * Turns caught signals into bytes that ordinary code reads later. The constructor publishes the
 * pipe's write end before it installs the handler, since a signal may arrive at once, and take()
 * drains the bytes. restore() serves both the destructor and a constructor that fails halfway.
 */
#include "orvo/platform/exec/internal/signal_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::exec::internal {
namespace {

std::atomic<int> signalWriteFd{-1};

extern "C" void writeSignal(int signal) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe drops the byte: the relay has that signal to read already,
  // and every signal it relays means the same however often it came.
  [[maybe_unused]] const ssize_t written = ::write(signalWriteFd.load(), &byte, 1);
  errno = savedErrno;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signals) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) os::internal::throwErrno("pipe2");
  read_.reset(ends[0]);
  write_.reset(ends[1]);
  signalWriteFd.store(write_.get());
  struct sigaction action {};
  action.sa_handler = writeSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : signals) {
    Saved saved{signal, {}};
    if (::sigaction(signal, &action, &saved.action) != 0) {
      // Kept because restore() may change errno. No destructor runs after a throwing constructor,
      // so the handlers already set are put back here.
      const int error = errno;
      restore();
      os::internal::throwSystemError(error, "sigaction");
    }
    saved_.push_back(saved);
  }
}

SignalPipe::~SignalPipe() { restore(); }

void SignalPipe::restore() noexcept {
  // Backwards, so that a signal listed twice gets its first action back: its second entry holds
  // writeSignal.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    ::sigaction(it->signal, &it->action, nullptr);
  }
  saved_.clear();
  signalWriteFd.store(-1);
}

std::vector<int> SignalPipe::take() {
  std::vector<int> signals;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t got = ::read(read_.get(), bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    // An empty pipe gives EAGAIN: 70 waiting bytes take reads of 64 and 6, then this ends the
    // loop.
    if (got <= 0) break;
    signals.insert(signals.end(), bytes, bytes + got);
  }
  return signals;
}

}  // namespace orvo::platform::exec::internal
