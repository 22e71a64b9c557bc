// The threads on which a verifier hashes files that it has no verdict for.
//
// Checking a peer reads and hashes a file that the peer chose. That work
// runs here, on a few threads of the verifier's own, so that however many
// peers ask for it at once, the threads that serve connections stay free and
// a verdict that is already known is never kept waiting behind one that is
// not. Every check has a time limit: when it passes, the check is answered
// with no verdict at once, whether or not its work has even started, and the
// work is told to stop. As with the XPC runtime, a child forked after the
// first check must not use the queue: its threads exist only in the parent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvo/platform/codesign/requirement.hpp"

namespace orvo::platform::codesign {

class CheckQueue {
 public:
  using Verdict = std::optional<SigningInfo>;
  // The check itself. `abandoned` turns true once its answer is no longer
  // wanted (its time is up, or the queue is going away); long work looks at
  // it now and then and stops early.
  using Work = std::function<Verdict(const std::atomic<bool>& abandoned)>;
  using Done = std::function<void(Verdict)>;

  // `threads` threads, started with the first check; at most `capacity`
  // checks waiting to start; each answered within `timeout`.
  CheckQueue(std::size_t threads, std::size_t capacity, std::chrono::milliseconds timeout);

  // Answers every check still unanswered with no verdict, and waits for the
  // threads to finish the work they run.
  ~CheckQueue();

  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // Runs `work` on one of the queue's threads and calls `done` exactly once:
  // with the verdict `work` gave, on that thread; or with no verdict, on the
  // queue's timer thread, once the time limit has passed first; or with no
  // verdict at once, on the calling thread, when `capacity` checks are
  // waiting already. `done` must not throw.
  void submit(Work work, Done done);

 private:
  struct Check;

  void start();
  void runChecks();
  void expireChecks();
  static void settle(Check& check, Verdict verdict);

  const std::size_t threadCount_;
  const std::size_t capacity_;
  const std::chrono::milliseconds timeout_;

  std::mutex mutex_;
  std::condition_variable workAdded_;
  std::condition_variable deadlineAdded_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Check>> waiting_;  // not yet started
  // Every check not known to be answered, oldest first; since every check
  // has the same time limit, this is also the order of their deadlines.
  std::deque<std::shared_ptr<Check>> unanswered_;
  std::vector<std::thread> threads_;
  std::thread timer_;
};

}  // namespace orvo::platform::codesign
