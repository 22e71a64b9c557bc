#include "orvo/platform/xpc/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvo/platform/os/internal/system_error.hpp"
#include "orvo/platform/os/memory.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::xpc::internal {

namespace {

// The most pool threads. Beyond one per usable core, a thread is added only
// while every thread is stuck in callers' code, so this is the number of
// exported objects that may block at once before further deliveries wait for
// one of them; it also bounds the memory the pool takes (a stack each).
constexpr std::size_t kMaxThreads = 64;

// The most pool threads that stay with a connection at once. Each holds a
// thread of the pool while its connection is busy, so it is kept well below
// kMaxThreads: exported objects that block still have room to grow the pool.
constexpr std::size_t kMaxStaying = 16;

// Threads made at start: one to wait for events while another delivers.
// The pool never retires below this number.
constexpr std::size_t kInitialThreads = 2;

// How long a pool thread beyond kInitialThreads may wait for work before it
// ends, as long as another thread is left waiting. Threads added for a burst
// of connections or for blocked calls would otherwise stay for good, each
// holding its stack and its malloc arena; a second without work is long
// enough that a steady load does not make and end threads over and over,
// since making one costs some tens of microseconds.
constexpr std::chrono::milliseconds kIdleThreadLifetime{1000};

// How long every pool thread may stay busy, none of them coming back for
// more work and none of them running, before the pool takes them for blocked
// and adds a thread. More threads than the cores the process may run on only
// take turns on them, so up to that number they are added at once; past it,
// only to get around exported objects that block. Short enough that such an
// object delays the other connections by no more than a few milliseconds.
constexpr std::chrono::milliseconds kStallInterval{5};

// How many intervals in a row every pool thread may stay busy, some of them
// running (or waiting for a core), before a thread is added all the same: a
// long computation in callers' code must not hold up every other connection
// for longer than this either, while a pool that merely waits its turn on
// loaded cores is not grown at every interval.
constexpr int kBusyIntervals = 20;

// The cores this process may run on (its affinity mask), at least one.
std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// Whether the thread `tid` of this process is running or waiting for a core,
// rather than asleep: the state in its /proc stat line, which follows the
// parenthesised command name. Gives false when it cannot tell.
bool isRunnable(pid_t tid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const os::UniqueFd stat(fd);
  char line[256];
  ssize_t got = 0;
  do {
    got = ::read(stat.get(), line, sizeof line - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  line[got] = '\0';
  const char* name = std::strrchr(line, ')');
  return name != nullptr && name[1] == ' ' && name[2] == 'R';
}

constexpr std::uint64_t kWakeId = 1;
constexpr std::uint64_t kTimerId = 2;
constexpr std::uint64_t kFirstHandlerId = 16;

using os::internal::throwErrno;

os::UniqueFd check(int fd, const char* what) {
  if (fd < 0) throwErrno(what);
  return os::UniqueFd(fd);
}

timespec toTimespec(std::chrono::steady_clock::time_point point) {
  const auto since = point.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

class Runtime::Impl {
 public:
  Impl()
      : epoll_(check(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
        wake_(check(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
        timer_(
            check(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create")),
        eagerThreads_(std::clamp(usableCores(), kInitialThreads, kMaxThreads)) {
    control(EPOLL_CTL_ADD, wake_.get(), kWakeId, EPOLLIN);
    control(EPOLL_CTL_ADD, timer_.get(), kTimerId, EPOLLIN);
    for (std::size_t i = 0; i < kInitialThreads; ++i) spawn();
    std::thread([this] { watch(); }).detach();
  }

  std::uint64_t add(int fd, std::uint32_t events, std::weak_ptr<EventHandler> handler) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(registryMutex_);
      id = nextId_++;
      registry_.emplace(id, std::move(handler));
    }
    if (!control(EPOLL_CTL_ADD, fd, id, events)) {
      const int error = errno;
      forget(id);
      throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
    return id;
  }

  void rearm(int fd, std::uint64_t id, std::uint32_t events) {
    control(EPOLL_CTL_MOD, fd, id, events);
  }

  void remove(int fd, std::uint64_t id) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    forget(id);
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(tasksMutex_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size());
    }
    wake();
  }

  void schedule(std::chrono::steady_clock::time_point deadline,
                std::weak_ptr<EventHandler> handler) {
    std::lock_guard lock(timersMutex_);
    const bool earliest = timers_.empty() || deadline < timers_.begin()->first;
    timers_.emplace(deadline, std::move(handler));
    if (earliest) armTimer();
  }

  bool stayWithConnection() {
    std::size_t count = staying_.load();
    do {
      if (count >= kMaxStaying) return false;
    } while (!staying_.compare_exchange_weak(count, count + 1));
    if (idle_.load() == 0 && !spawn()) {
      --staying_;
      return false;
    }
    return true;
  }

  void leaveConnection() { --staying_; }

  void stayedForMessage() { noteProgress(); }

  void willRunCallerCode() {
    if (idle_.load() != 0) return;
    if (threads_.load() < eagerThreads_) {
      spawn();
    } else if (!watching_.exchange(true)) {
      std::lock_guard lock(watchMutex_);
      watchWanted_ = true;
      watchWake_.notify_one();
    }
  }

 private:
  bool control(int operation, int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(registryMutex_);
    registry_.erase(id);
  }

  void wake() {
    const std::uint64_t one = 1;
    ssize_t written = 0;
    do {
      written = ::write(wake_.get(), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
  }

  // Gives false when no thread could be added.
  bool spawn() {
    std::size_t count = threads_.load();
    do {
      if (count >= kMaxThreads) return false;
    } while (!threads_.compare_exchange_weak(count, count + 1));
    try {
      std::thread([this] { loop(); }).detach();
      return true;
    } catch (const std::system_error&) {
      --threads_;
      return false;
    }
  }

  // Adds a thread when every pool thread has been busy for kStallInterval
  // without any of them coming back to the loop and none of them running,
  // or for kBusyIntervals such intervals while some run. Woken by
  // willRunCallerCode at most once a watch, so a busy pool costs it little.
  // A thread that comes back to the loop and goes straight into callers'
  // code again asks while the watch runs, and that ask is dropped; so the
  // watch goes on for as long as no thread is idle, and only an idle thread
  // (or a thread added by the watch) ends it.
  [[noreturn]] void watch() {
    for (;;) {
      {
        std::unique_lock lock(watchMutex_);
        watchWake_.wait(lock, [this] { return watchWanted_; });
        watchWanted_ = false;
      }
      watchUntilAThreadIsIdle();
      watching_ = false;
      // An ask that came between the watch's last look and the line above
      // was dropped: look once more, so that it is not lost.
      if (idle_.load() == 0 && !watching_.exchange(true)) {
        std::lock_guard lock(watchMutex_);
        watchWanted_ = true;
      }
    }
  }

  void watchUntilAThreadIsIdle() {
    std::uint64_t before = rounds_.load();
    for (int quiet = 1;; ++quiet) {
      std::this_thread::sleep_for(kStallInterval);
      if (idle_.load() != 0) return;
      if (const std::uint64_t now = rounds_.load(); now != before) {
        before = now;  // some thread made progress, but all are busy again
        quiet = 0;
        continue;
      }
      if (quiet >= kBusyIntervals || !anyRunnable()) {
        spawn();
        return;
      }
    }
  }

  // Only a watch looks at rounds_, so threads count them only while one is
  // on: otherwise every message would write a line that every thread reads.
  // A round that falls as a watch begins may go uncounted, which at worst
  // makes that watch add a thread one interval sooner.
  void noteProgress() {
    if (watching_.load(std::memory_order_relaxed)) rounds_.fetch_add(1, std::memory_order_relaxed);
  }

  bool anyRunnable() {
    std::vector<pid_t> threads;
    {
      std::lock_guard lock(tidsMutex_);
      threads = tids_;
    }
    return std::any_of(threads.begin(), threads.end(), isRunnable);
  }

  void loop() {
    const pid_t tid = ::gettid();
    {
      std::lock_guard lock(tidsMutex_);
      tids_.push_back(tid);
    }
    for (;;) {
      noteProgress();
      if (auto task = popTask()) {
        willRunCallerCode();
        (*task)();
        continue;
      }
      epoll_event event{};
      const int timeout = threads_.load() > kInitialThreads
                              ? static_cast<int>(kIdleThreadLifetime.count())
                              : -1;
      ++idle_;
      const int count = ::epoll_wait(epoll_.get(), &event, 1, timeout);
      --idle_;
      if (count == 1) {
        handle(event);
      } else if (count == 0 && retire()) {
        break;
      }
    }
    // A thread ends once the burst it was added for is over: what the burst
    // allocated and freed can go back to the system with it.
    os::releaseFreedMemory();
    std::lock_guard lock(tidsMutex_);
    std::erase(tids_, tid);
  }

  // Takes the calling thread, which has waited kIdleThreadLifetime for
  // work, out of the pool: gives true when the pool keeps more than
  // kInitialThreads without it and another thread is still waiting for
  // events, so that nothing that arrives now goes unserved.
  bool retire() {
    std::size_t count = threads_.load();
    do {
      if (count <= kInitialThreads || idle_.load() == 0) return false;
    } while (!threads_.compare_exchange_weak(count, count - 1));
    return true;
  }

  // Takes the oldest task. When more are waiting, wakes another thread for
  // them, so that one slow task does not hold up the rest.
  // Looks at queued_ first, so that a thread going back to epoll_wait takes
  // no lock when, as nearly always, no task waits; a task posted after that
  // look wakes the epoll set, so it is not missed.
  std::optional<std::function<void()>> popTask() {
    if (queued_.load() == 0) return std::nullopt;
    std::unique_lock lock(tasksMutex_);
    if (tasks_.empty()) return std::nullopt;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size());
    const bool more = !tasks_.empty();
    lock.unlock();
    if (more) wake();
    return task;
  }

  void handle(const epoll_event& event) {
    if (event.data.u64 == kWakeId) {
      std::uint64_t count = 0;
      while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
      control(EPOLL_CTL_MOD, wake_.get(), kWakeId, EPOLLIN);
      return;
    }
    if (event.data.u64 == kTimerId) {
      fireTimers();
      return;
    }
    std::shared_ptr<EventHandler> handler;
    {
      std::shared_lock lock(registryMutex_);
      auto found = registry_.find(event.data.u64);
      if (found != registry_.end()) handler = found->second.lock();
    }
    if (handler) handler->onEvents(event.data.u64, event.events);
  }

  void fireTimers() {
    std::uint64_t expirations = 0;
    while (::read(timer_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    std::vector<std::weak_ptr<EventHandler>> due;
    {
      std::lock_guard lock(timersMutex_);
      const auto now = std::chrono::steady_clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      armTimer();
    }
    control(EPOLL_CTL_MOD, timer_.get(), kTimerId, EPOLLIN);
    for (auto& weak : due) {
      if (auto handler = weak.lock()) handler->onDeadline();
    }
  }

  // Sets the timer to the earliest deadline, or stops it. Called with
  // timersMutex_ held.
  void armTimer() {
    itimerspec setting{};
    if (!timers_.empty()) {
      setting.it_value = toTimespec(timers_.begin()->first);
      // A zero time would stop the timer instead of firing it at once.
      if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0)
        setting.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
  }

  os::UniqueFd epoll_;
  os::UniqueFd wake_;
  os::UniqueFd timer_;

  std::shared_mutex registryMutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<EventHandler>> registry_;
  std::uint64_t nextId_ = kFirstHandlerId;

  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), written under tasksMutex_

  std::mutex timersMutex_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<EventHandler>> timers_;

  // Threads added without waiting for a stall: one per usable core.
  const std::size_t eagerThreads_;
  std::atomic<std::size_t> threads_{0};
  std::atomic<std::size_t> idle_{0};
  std::atomic<std::size_t> staying_{0};
  // Times a pool thread came back to its loop for more work while watched.
  std::atomic<std::uint64_t> rounds_{0};

  // The watcher of stalls (watch()).
  std::atomic<bool> watching_{false};
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchWanted_ = false;  // guarded by watchMutex_
  std::mutex tidsMutex_;
  std::vector<pid_t> tids_;  // of every pool thread; guarded by tidsMutex_
};

Runtime& Runtime::instance() {
  // Made once and never destroyed: its threads run until the process ends,
  // and must never see it torn down under them during exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

std::uint64_t Runtime::add(int fd, std::uint32_t events, std::weak_ptr<EventHandler> handler) {
  return impl_->add(fd, events, std::move(handler));
}

void Runtime::rearm(int fd, std::uint64_t id, std::uint32_t events) {
  impl_->rearm(fd, id, events);
}

void Runtime::remove(int fd, std::uint64_t id) { impl_->remove(fd, id); }

void Runtime::post(std::function<void()> task) { impl_->post(std::move(task)); }

void Runtime::schedule(std::chrono::steady_clock::time_point deadline,
                       std::weak_ptr<EventHandler> handler) {
  impl_->schedule(deadline, std::move(handler));
}

void Runtime::willRunCallerCode() { impl_->willRunCallerCode(); }

bool Runtime::stayWithConnection() { return impl_->stayWithConnection(); }

void Runtime::leaveConnection() { impl_->leaveConnection(); }

void Runtime::stayedForMessage() { impl_->stayedForMessage(); }

bool Strand::add(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (running_) return false;
  running_ = true;
  return true;
}

void Strand::post(std::function<void()> task) {
  if (add(std::move(task))) schedule();
}

void Strand::schedule() {
  Runtime::instance().post([self = shared_from_this()] { self->drain(); });
}

void Strand::drain() {
  const auto keepAlive = shared_from_this();
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace orvo::platform::xpc::internal
