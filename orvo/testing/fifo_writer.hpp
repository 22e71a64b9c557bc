// FifoWriter: a FIFO with a writer waiting at it, which tells whether any
// reader opened it meanwhile.
//
// Code that must never open a FIFO for reading (a scan of a tree, an import
// of a file) cannot be caught at it by a FIFO alone: a non-blocking reader
// opens an empty FIFO at once and reads nothing. A writer that waits in a
// blocking open(2), though, goes on only once a reader has opened it, and so
// tells.
//
//   FifoWriter fifo(folder / "queue");
//   scan(folder);
//   EXPECT_FALSE(fifo.opened());
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace orvo::testing {

class FifoWriter {
 public:
  // Makes the FIFO at `path` and returns once the writer waits in its
  // open. Throws std::system_error when the FIFO cannot be made, and
  // std::runtime_error when the writer does not come to wait.
  explicit FifoWriter(std::filesystem::path path);
  // Opens the FIFO for reading itself, which lets the writer go.
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether a reader has opened the FIFO since the writer began to wait.
  bool opened() const { return opened_; }

 private:
  std::filesystem::path path_;
  std::atomic<pid_t> writerThread_ = 0;
  std::atomic<bool> opened_ = false;
  std::thread writer_;
};

}  // namespace orvo::testing
