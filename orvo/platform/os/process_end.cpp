/*
 * Waits in one thread for either of two descriptors, the pidfd or an eventfd that the destructor
 * writes to. The thread uses the bare descriptor numbers, so the destructor wakes and joins it
 * before stop_ is closed.
 */
#include "orvo/platform/os/process_end.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace orvo::platform::os {

ProcessEndWatch::ProcessEndWatch(int pidfd, std::function<void()> ended)
    : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stop_) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([pidfd, stop = stop_.get(), ended = std::move(ended)] {
    // Stopping wins: when both descriptors are readable at once, `ended` is not called.
    pollfd watched[] = {{stop, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int ready = 0;
    do {
      ready = ::poll(watched, 2, -1);
    } while (ready < 0 && errno == EINTR);
    // A pidfd that poll refuses (POLLNVAL) names no process to wait for.
    if (ready > 0 && watched[0].revents == 0 && (watched[1].revents & POLLIN) != 0) ended();
  });
}

ProcessEndWatch::~ProcessEndWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace orvo::platform::os
