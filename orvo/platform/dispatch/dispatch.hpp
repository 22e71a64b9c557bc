// Dispatch: serial work queues, the main queue, and file-system event sources.
//
// A `SerialQueue` runs the work handed to it one item at a time, in the order
// it was handed over, whether it arrives through `sync` (the caller waits) or
// `async` (the caller goes on). It is the only lock that the broker's state
// needs. The main queue is the process's one queue that runs on the main
// thread, and only once that thread calls `dispatchMain()`.
//
// A `FileSystemObjectSource` watches one open file for being deleted, renamed,
// written or revoked, and runs its handler on a queue. On Linux the file is
// opened with O_PATH (see `openForEvents`) and watched with inotify.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::dispatch {

// Runs the main queue on the calling thread, for good.
[[noreturn]] void dispatchMain();

class SerialQueue {
 public:
  // A queue whose work runs on a thread of its own, started with the first
  // `async` item. `sync` work runs on the calling thread when the queue is
  // free; work that had to wait may instead be run, in its turn, by the
  // thread that ran the item before it, so that the queue never waits for a
  // caller to wake up. Either way the call returns once its work is done.
  explicit SerialQueue(std::string label);
  // Waits for the work already handed over to finish. Must not be called
  // from a queue's own work while other work of that queue is pending.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // The main queue: its work runs on the thread that calls `dispatchMain()`.
  // It exists for the life of the process.
  static SerialQueue& main();

  const std::string& label() const;

  // Runs `work` after every item handed over before it, and returns when it
  // has finished; an exception that `work` throws reaches the caller, on
  // whichever thread the work ran. Calling
  // it from work of the same queue deadlocks, as a serial queue cannot run
  // two items at once.
  void sync(const std::function<void()>& work);

  // Runs `work` later, after every item handed over before it. `work` must
  // not throw: an exception escaping it ends the process.
  void async(std::function<void()> work);

 private:
  struct State;
  struct MainQueueTag {};
  explicit SerialQueue(MainQueueTag);

  std::shared_ptr<State> state_;

  friend void dispatchMain();
};

// What a `FileSystemObjectSource` reports; values combine with `|`.
enum class FileEvents : std::uint8_t {
  none = 0,
  delete_ = 1 << 0,  // the file lost its last name
  write = 1 << 1,    // its contents were written
  rename = 1 << 2,   // it was moved to another name
  revoke = 1 << 3,   // it can no longer be watched (its file system went away)
};

constexpr FileEvents operator|(FileEvents a, FileEvents b) {
  return static_cast<FileEvents>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr FileEvents operator&(FileEvents a, FileEvents b) {
  return static_cast<FileEvents>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr bool contains(FileEvents set, FileEvents events) {
  return events != FileEvents::none && (set & events) == events;
}

// Opens `path` for event notification only (O_PATH): the descriptor gives no
// access to the file's contents and does not count as a use of it. Gives an
// invalid descriptor when the path cannot be opened.
os::UniqueFd openForEvents(const std::filesystem::path& path);

class FileSystemObjectSource {
 public:
  using Handler = std::function<void(FileEvents)>;

  // Watches the file open on `fd` for the events in `mask`. Events are
  // gathered from construction on and handed to the handler, on `queue`,
  // once the source is resumed; events that arrive while the handler has
  // not yet run are merged into one call. `fd` stays the caller's; it and
  // `queue` must outlive the source. Throws std::system_error when the file
  // cannot be watched.
  FileSystemObjectSource(int fd, FileEvents mask, SerialQueue& queue);
  // Cancels the source.
  ~FileSystemObjectSource();

  FileSystemObjectSource(const FileSystemObjectSource&) = delete;
  FileSystemObjectSource& operator=(const FileSystemObjectSource&) = delete;

  void setEventHandler(Handler handler);
  // Starts delivering events; later calls do nothing.
  void resume();
  // Stops delivering: once it returns, the handler is not called again, apart
  // from a call already running on the queue. Later calls do nothing.
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvo::platform::dispatch
