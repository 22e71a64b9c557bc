/*
 * Turns SIGINT and SIGTERM into something poll can wait for: the constructor blocks both and opens
 * a signalfd beside an eventfd, and wait() polls the two together. stopWaiting() writes to the
 * eventfd, which is never read back, so it stays readable and ends later waits too.
 */
#include "orvo/platform/os/interruption.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace orvo::platform::os {
namespace {

sigset_t interruptions() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

InterruptionWatch::InterruptionWatch() {
  const sigset_t set = interruptions();
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, &previous_); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals_ || !stop_) {
    // The destructor does not run when a constructor throws, so the mask is put back here, with
    // errno kept for fail().
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
    fail(signals_ ? "eventfd" : "signalfd");
  }
}

InterruptionWatch::~InterruptionWatch() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::optional<int> InterruptionWatch::wait(std::chrono::milliseconds limit) {
  pollfd watched[] = {{stop_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
  const int ready = ::poll(watched, 2, static_cast<int>(limit.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    fail("poll");
  }
  // The stop is looked at first, so a signal pending at the same moment stays unread in the
  // signalfd.
  if (watched[0].revents != 0) return std::nullopt;
  if (watched[1].revents == 0) return std::nullopt;
  signalfd_siginfo taken{};
  // Another thread may take the signal between poll and this read, which then fails at once
  // instead of blocking.
  if (::read(signals_.get(), &taken, sizeof taken) != sizeof taken) return std::nullopt;
  return static_cast<int>(taken.ssi_signo);
}

void InterruptionWatch::stopWaiting() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
}

bool InterruptionWatch::stopped() const {
  pollfd watched{stop_.get(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}

void endBySignal(int signal) noexcept {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // The default action must be in place before this unblocking, which delivers a signal still
  // pending.
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Only a signal whose default is to be ignored comes back here.
  std::_Exit(128 + signal);
}

}  // namespace orvo::platform::os
