// The threads that serve every XPC listener and connection of the process.
//
// One epoll set watches all sockets; a pool of threads waits on it together.
// Each socket is registered one-shot, so that a single thread handles a
// socket's readiness at a time, and it is armed again once that thread is
// done. The same threads run posted tasks and the serial queues (strands) on
// which each connection delivers its messages one at a time. A thread that
// reads a message can deliver it at once when the connection's strand is
// idle, so that a round trip costs no more thread switches than the kernel's.
//
// The pool starts small and adds a thread whenever every thread is busy
// running callers' code: at once up to one thread per core that the process
// may run on, and past that only when every thread has been stuck for a few
// milliseconds, so that an exported object that blocks cannot starve the
// other connections while a busy pool does not outgrow its cores; see
// kMaxThreads for the bound. A thread that has found no work for a while
// ends, as long as the pool keeps as many as it started with and another
// thread is left waiting, so that a burst does not leave the pool large for good (see
// kIdleThreadLifetime). A thread that has delivered a message of an
// accepted connection may stay with it and wait for its next message on its
// socket alone, saving the wait on the shared set and the arming after each
// message, while the pool keeps another thread waiting for everything else;
// at most kMaxStaying stay at once. The runtime is made on first use and
// lives until the process ends. A forked child must not use it: only the
// forking thread exists in the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orvo::platform::xpc::internal {

// What a registered socket or a scheduled deadline calls back.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // The socket registered as `id` is ready with `events` (EPOLLIN, ...). It
  // is disarmed until the handler calls Runtime::rearm.
  virtual void onEvents(std::uint64_t id, std::uint32_t events) = 0;
  // A deadline given to Runtime::schedule has passed.
  virtual void onDeadline() = 0;
};

class Runtime {
 public:
  static Runtime& instance();

  // Watches `fd` for `events`, one-shot, calling `handler` while it lives.
  // Gives the registration's id. Throws std::system_error when epoll_ctl
  // fails.
  std::uint64_t add(int fd, std::uint32_t events, std::weak_ptr<EventHandler> handler);

  // Arms the registration `id` of `fd` again for `events`.
  void rearm(int fd, std::uint64_t id, std::uint32_t events);

  // Stops watching `fd`; events already taken for `id` find no handler.
  void remove(int fd, std::uint64_t id);

  // Runs `task` soon on a pool thread.
  void post(std::function<void()> task);

  // Calls handler->onDeadline() once at or after `deadline`, if it lives.
  void schedule(std::chrono::steady_clock::time_point deadline,
                std::weak_ptr<EventHandler> handler);

  // Called by a pool thread before it runs callers' code, which may block:
  // adds a thread when none would be left waiting for events.
  void willRunCallerCode();

  // Called by a pool thread that would stay with one connection: gives true
  // when it may, fewer than kMaxStaying staying and a thread left (or added)
  // to wait for events. A thread that stays calls leaveConnection() when it
  // goes back to the pool.
  bool stayWithConnection();
  void leaveConnection();
  // Called by a thread that stays, for each message it takes: like a pool
  // thread coming back for more work, it shows the pool is not stuck.
  void stayedForMessage();

 private:
  class Impl;
  Runtime();
  std::unique_ptr<Impl> impl_;
};

// A serial queue on the runtime's threads: tasks run one at a time, in the
// order they were added.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  // Adds `task`. Gives true when the strand was idle and the caller, a pool
  // thread, has become its runner: it must call drain().
  bool add(std::function<void()> task);

  // Adds `task` and makes sure a pool thread runs it.
  void post(std::function<void()> task);

  // Runs tasks until none is left. Only the runner calls it.
  void drain();

  // Hands the running of the strand to a pool thread: what a runner that
  // must not run callers' code itself does instead of drain().
  void schedule();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

}  // namespace orvo::platform::xpc::internal
