// Mutex and MutexLock: a mutex whose users the compiler checks.
//
// clang's thread-safety analysis (-Wthread-safety) reads the annotations
// below: state marked ORVO_GUARDED_BY(m) may be touched only with `m` held,
// a function marked ORVO_REQUIRES(m) only called with it held, and
// ORVO_ACQUIRED_BEFORE states the order in which two mutexes are taken, so
// that a path that takes them the other way round is a compile error rather
// than a deadlock under load. Other compilers see plain std::mutex and
// std::lock_guard. The CI builds the rooms that use them with clang and the
// analysis on (the "threadsafety" preset).
//
//   Mutex mutex_;
//   int count_ ORVO_GUARDED_BY(mutex_) = 0;
//   void add() { MutexLock lock(mutex_); ++count_; }
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVO_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define ORVO_THREAD_ANNOTATION(attribute)
#endif

#define ORVO_CAPABILITY(name) ORVO_THREAD_ANNOTATION(capability(name))
#define ORVO_SCOPED_CAPABILITY ORVO_THREAD_ANNOTATION(scoped_lockable)
#define ORVO_GUARDED_BY(mutex) ORVO_THREAD_ANNOTATION(guarded_by(mutex))
#define ORVO_ACQUIRED_BEFORE(...) ORVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ORVO_ACQUIRED_AFTER(...) ORVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ORVO_REQUIRES(...) ORVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ORVO_EXCLUDES(...) ORVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ORVO_ACQUIRE(...) ORVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVO_RELEASE(...) ORVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORVO_TRY_ACQUIRE(...) ORVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace orvo {

class ORVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() ORVO_ACQUIRE() { mutex_.lock(); }
  void unlock() ORVO_RELEASE() { mutex_.unlock(); }
  bool try_lock() ORVO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from its construction to the end of its scope.
class ORVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ORVO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ORVO_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace orvo
