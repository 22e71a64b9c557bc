#include "orvo/platform/dispatch/dispatch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "orvo/platform/os/internal/system_error.hpp"

namespace orvo::platform::dispatch {

namespace {

using os::internal::throwErrno;

// A `sync` caller waiting for its turn. Whoever frees the queue either runs
// the caller's work itself (`done`, with what it threw in `failure`) or lets
// the caller run it (`granted`).
struct SyncTurn {
  explicit SyncTurn(const std::function<void()>& callerWork) : work(callerWork) {}

  const std::function<void()>& work;
  std::condition_variable cv;
  bool granted = false;
  bool done = false;
  std::exception_ptr failure;
};

// The most waiting `sync` items that a thread freeing the queue runs for
// their callers before it lets the next caller run its own. A caller woken
// only to run its work would hold the queue while it wakes, and every
// caller after it would queue behind it: with more callers than cores, the
// queue would go at the speed of wake-ups. Bounded, so that the thread
// freeing the queue is not kept from its own work for long.
constexpr int kMostSyncItemsRunForOthers = 8;

using QueueItem = std::variant<std::function<void()>, SyncTurn*>;

}  // namespace

// The queue proper. `running` is true while any item runs, on the worker, on
// the main thread or on a `sync` caller's thread; whoever ends an item hands
// the queue to the next one, so that items never overlap and keep their order.
struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
  State(std::string queueLabel, bool ownsThread)
      : label(std::move(queueLabel)), runsOnOwnThread(ownsThread) {}

  const std::string label;
  const bool runsOnOwnThread;  // false for the main queue

  std::mutex mutex;
  std::condition_variable asyncReady;
  std::deque<QueueItem> items;
  bool running = false;
  bool stopping = false;
  std::thread worker;

  bool asyncItemIsNext() const {
    return !running && !items.empty() &&
           std::holds_alternative<std::function<void()>>(items.front());
  }

  // With `mutex` held: starts the next item if the queue is free.
  void handOff() {
    if (running || items.empty()) return;
    if (auto* next = std::get_if<SyncTurn*>(&items.front())) {
      SyncTurn* turn = *next;
      items.pop_front();
      running = true;
      turn->granted = true;
      turn->cv.notify_one();
      return;
    }
    if (runsOnOwnThread && !worker.joinable()) {
      worker = std::thread([self = shared_from_this()] { self->runAsyncItems(false); });
    }
    asyncReady.notify_one();
  }

  // With `mutex` held, by the thread that has just freed the queue: runs the
  // work of the `sync` callers waiting at the front, for them.
  void runWaitingSyncItems(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kMostSyncItemsRunForOthers && !running && !items.empty(); ++i) {
      auto* next = std::get_if<SyncTurn*>(&items.front());
      if (next == nullptr) return;
      SyncTurn* turn = *next;
      items.pop_front();
      running = true;
      lock.unlock();
      std::exception_ptr failure = failureOf(turn->work);
      lock.lock();
      running = false;
      turn->failure = std::move(failure);
      turn->done = true;
      turn->cv.notify_one();
    }
  }

  // With `mutex` held, by the thread whose item has just finished: frees the
  // queue, runs the `sync` work waiting at its front, and hands it on.
  void release(std::unique_lock<std::mutex>& lock) {
    running = false;
    runWaitingSyncItems(lock);
    handOff();
  }

  // Runs `work`; gives what it threw, or nothing.
  static std::exception_ptr failureOf(const std::function<void()>& work) {
    try {
      work();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Runs async items as they come; returns once stopping with nothing left,
  // which never happens for the main queue.
  void runAsyncItems(bool forever) {
    std::unique_lock lock(mutex);
    for (;;) {
      asyncReady.wait(lock, [&] {
        return asyncItemIsNext() || (!forever && stopping && items.empty() && !running);
      });
      if (!asyncItemIsNext()) return;
      auto work = std::move(std::get<std::function<void()>>(items.front()));
      items.pop_front();
      running = true;
      lock.unlock();
      runWithoutThrowing(work);
      work = nullptr;  // its captures may use queues; release them unlocked
      lock.lock();
      release(lock);
    }
  }

  static void runWithoutThrowing(const std::function<void()>& work) noexcept { work(); }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      asyncReady.notify_all();
    }
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // the worker holds the state and ends by itself
    } else {
      worker.join();
    }
  }
};

SerialQueue::SerialQueue(std::string label)
    : state_(std::make_shared<State>(std::move(label), true)) {}

SerialQueue::SerialQueue(MainQueueTag) : state_(std::make_shared<State>("orvo.main", false)) {}

SerialQueue::~SerialQueue() { state_->stop(); }

SerialQueue& SerialQueue::main() {
  // Never destroyed: work may still reach it while the process exits.
  static SerialQueue* const queue = new SerialQueue(MainQueueTag{});
  return *queue;
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::sync(const std::function<void()>& work) {
  State& state = *state_;
  {
    std::unique_lock lock(state.mutex);
    if (state.running || !state.items.empty()) {
      SyncTurn turn(work);
      state.items.emplace_back(&turn);
      state.handOff();
      turn.cv.wait(lock, [&] { return turn.granted || turn.done; });
      if (turn.done) {
        lock.unlock();
        if (turn.failure) std::rethrow_exception(turn.failure);
        return;
      }
    } else {
      state.running = true;
    }
  }
  const std::exception_ptr failure = State::failureOf(work);
  {
    std::unique_lock lock(state.mutex);
    state.release(lock);
  }
  if (failure) std::rethrow_exception(failure);
}

void SerialQueue::async(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->items.emplace_back(std::move(work));
  state_->handOff();
}

void dispatchMain() {
  SerialQueue::main().state_->runAsyncItems(true);
  std::terminate();  // not reached: the main queue never stops
}

os::UniqueFd openForEvents(const std::filesystem::path& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return os::UniqueFd(fd);
  }
}

namespace {

constexpr std::uint32_t kDeleteMask = IN_ATTRIB | IN_DELETE_SELF;
constexpr std::uint32_t kRenameMask = IN_MOVE_SELF;
constexpr std::uint32_t kWriteMask = IN_MODIFY | IN_CLOSE_WRITE;
constexpr std::uint32_t kRevokeMask = IN_UNMOUNT | IN_IGNORED;

std::uint32_t inotifyMask(FileEvents mask) {
  std::uint32_t bits = 0;
  if (contains(mask, FileEvents::delete_)) bits |= kDeleteMask;
  if (contains(mask, FileEvents::rename)) bits |= kRenameMask;
  if (contains(mask, FileEvents::write)) bits |= kWriteMask;
  if (contains(mask, FileEvents::revoke)) bits |= IN_UNMOUNT;  // IN_IGNORED always comes
  return bits;
}

struct FileSnapshot {
  nlink_t links = 0;
  off_t size = 0;
  timespec modified{};

  bool sameContents(const FileSnapshot& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FileSnapshot> snapshot(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FileSnapshot{status.st_nlink, status.st_size, status.st_mtim};
}

os::UniqueFd makeInotify() {
  os::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) throwErrno("inotify_init1");
  return fd;
}

os::UniqueFd makeEventFd() {
  os::UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) throwErrno("eventfd");
  return fd;
}

}  // namespace

struct FileSystemObjectSource::State : std::enable_shared_from_this<FileSystemObjectSource::State> {
  State(int watchedFd, FileEvents eventMask, SerialQueue& targetQueue)
      : fd(watchedFd),
        mask(eventMask),
        queue(targetQueue),
        inotify(makeInotify()),
        wakeUp(makeEventFd()),
        last(snapshot(fd).value_or(FileSnapshot{})) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    if (::inotify_add_watch(inotify.get(), procPath.c_str(), inotifyMask(mask)) < 0) {
      throwErrno("inotify_add_watch");
    }
  }

  const int fd;
  const FileEvents mask;
  SerialQueue& queue;
  const os::UniqueFd inotify;
  const os::UniqueFd wakeUp;
  FileSnapshot last;  // touched by the reader thread only

  std::mutex mutex;
  Handler handler;
  FileEvents pending = FileEvents::none;
  bool cancelled = false;
  std::thread reader;

  // Maps one inotify event to the events it stands for.
  FileEvents translate(std::uint32_t bits) {
    FileEvents events = FileEvents::none;
    if (bits & IN_Q_OVERFLOW) return recheck();
    if (bits & IN_DELETE_SELF) events = events | FileEvents::delete_;
    // A running executable is never freed while it runs, so losing its last
    // name shows only as an attribute change with a link count of zero.
    if ((bits & IN_ATTRIB) && isUnlinked()) events = events | FileEvents::delete_;
    if (bits & kRenameMask) events = events | FileEvents::rename;
    if (bits & kWriteMask) events = events | FileEvents::write;
    if (bits & kRevokeMask) events = events | FileEvents::revoke;
    return events;
  }

  bool isUnlinked() {
    auto now = snapshot(fd);
    return now && now->links == 0;
  }

  // Events were lost: compare the file with what was last seen of it.
  FileEvents recheck() {
    auto now = snapshot(fd);
    if (!now) return FileEvents::revoke;
    FileEvents events = FileEvents::none;
    if (now->links == 0) events = events | FileEvents::delete_;
    if (!now->sameContents(last)) events = events | FileEvents::write;
    last = *now;
    return events;
  }

  void deliver(FileEvents events) {
    std::lock_guard lock(mutex);
    if (cancelled || events == FileEvents::none) return;
    const bool scheduled = pending != FileEvents::none;
    pending = pending | events;
    if (scheduled) return;
    queue.async([self = shared_from_this()] { self->runHandler(); });
  }

  void runHandler() {
    Handler current;
    FileEvents events;
    {
      std::lock_guard lock(mutex);
      events = std::exchange(pending, FileEvents::none);
      if (cancelled || !handler) return;
      current = handler;
    }
    current(events);
  }

  // Returns false once the watch is gone for good or the source is cancelled.
  bool readEvents() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t length = ::read(inotify.get(), buffer.data(), buffer.size());
      if (length < 0 && errno == EINTR) continue;
      if (length < 0 && errno == EAGAIN) return true;
      if (length <= 0) return false;
      FileEvents events = FileEvents::none;
      bool watchGone = false;
      for (ssize_t offset = 0; offset < length;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + offset, sizeof event);
        events = events | translate(event.mask);
        watchGone = watchGone || (event.mask & IN_IGNORED);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
      deliver(events & mask);
      if (watchGone) return false;
    }
  }

  void readUntilCancelled() {
    std::array<pollfd, 2> fds{{{inotify.get(), POLLIN, 0}, {wakeUp.get(), POLLIN, 0}}};
    for (;;) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (fds[0].revents != 0 && !readEvents()) return;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
    }
    const std::uint64_t one = 1;
    while (::write(wakeUp.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (reader.joinable()) reader.join();
  }
};

FileSystemObjectSource::FileSystemObjectSource(int fd, FileEvents mask, SerialQueue& queue)
    : state_(std::make_shared<State>(fd, mask, queue)) {}

FileSystemObjectSource::~FileSystemObjectSource() { cancel(); }

void FileSystemObjectSource::setEventHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FileSystemObjectSource::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled || state_->reader.joinable()) return;
  state_->reader = std::thread([state = state_] { state->readUntilCancelled(); });
}

void FileSystemObjectSource::cancel() { state_->stop(); }

}  // namespace orvo::platform::dispatch
