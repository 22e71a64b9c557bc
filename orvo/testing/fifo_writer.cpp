/*
 * Parks a thread in a blocking open of a FIFO and confirms through /proc that it is parked. The
 * constructor polls until the thread has published its id and shows as being in openat. From then
 * on `opened_` can turn true only once that open returns.
 */
#include "orvo/testing/fifo_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvo::testing {
namespace {

// Whether the thread `tid` of this process waits in openat(2) now.
bool waitsInOpen(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // A thread that is not blocked shows `running` here, which does not parse and so never matches
  // openat's number.
  long number = -1;
  call >> number;
  return number == SYS_openat;
}

}  // namespace

FifoWriter::FifoWriter(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  writer_ = std::thread([this] {
    writerThread_ = static_cast<pid_t>(::syscall(SYS_gettid));
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    opened_ = true;
    if (fd >= 0) ::close(fd);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (writerThread_ == 0 || !waitsInOpen(writerThread_)) {
    if (opened_ || std::chrono::steady_clock::now() > end) {
      writer_.detach();
      throw std::runtime_error("the writer of " + path_.string() + " does not wait to open it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FifoWriter::~FifoWriter() {
  // Non-blocking, so that it returns even when the writer has already gone; kept open until the
  // join is done.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_.join();
  if (fd >= 0) ::close(fd);
}

}  // namespace orvo::testing
