/*
 * Runs checks on worker threads and answers each through settle(), from a worker, the timer, the
 * submitter or the destructor. An accepted check sits in two queues at once: waiting_, from which
 * workers take it, and unanswered_, which the timer walks in deadline order. mutex_ guards both
 * queues and stopping_, and is released before a callback runs, so a callback may call submit().
 */
#include "orvo/platform/codesign/check_queue.hpp"

#include <utility>

namespace orvo::platform::codesign {

struct CheckQueue::Check {
  Work work;
  Done done;
  std::chrono::steady_clock::time_point deadline;
  // Set by whoever answers first: the thread that ran the work, or the timer.
  std::atomic<bool> answered{false};
};

CheckQueue::CheckQueue(std::size_t threads, std::size_t capacity, std::chrono::milliseconds timeout)
    : threadCount_(threads), capacity_(capacity), timeout_(timeout) {}

CheckQueue::~CheckQueue() {
  {
    // Changed under the mutex so that a thread between testing its condition and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workAdded_.notify_all();
  deadlineAdded_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  if (timer_.joinable()) timer_.join();
  for (const auto& check : unanswered_) settle(*check, std::nullopt);
}

void CheckQueue::submit(Work work, Done done) {
  auto check = std::make_shared<Check>();
  check->work = std::move(work);
  check->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    // A check that timed out while waiting still fills a place here until a worker pops it.
    if (!stopping_ && waiting_.size() < capacity_) {
      if (threads_.empty()) start();
      check->deadline = std::chrono::steady_clock::now() + timeout_;
      waiting_.push_back(check);
      unanswered_.push_back(check);
      // An empty pointer means accepted; one still held below means the queue was full or
      // stopping.
      check.reset();
    }
  }
  if (check) {
    settle(*check, std::nullopt);
    return;
  }
  workAdded_.notify_one();
  deadlineAdded_.notify_one();
}

// Called with mutex_ held.
void CheckQueue::start() {
  for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { runChecks(); });
  timer_ = std::thread([this] { expireChecks(); });
}

void CheckQueue::runChecks() {
  for (;;) {
    std::shared_ptr<Check> check;
    {
      std::unique_lock lock(mutex_);
      workAdded_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      check = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A check whose time ran out while it waited has been answered already.
    if (check->answered) continue;
    Verdict verdict = check->work(check->answered);
    // Let go of what the work holds (its descriptors) now, not when the
    // timer next looks at the check.
    check->work = nullptr;
    settle(*check, std::move(verdict));
  }
}

void CheckQueue::expireChecks() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    while (!unanswered_.empty() && unanswered_.front()->answered) unanswered_.pop_front();
    if (unanswered_.empty()) {
      deadlineAdded_.wait(lock);
      continue;
    }
    const std::shared_ptr<Check> oldest = unanswered_.front();
    if (std::chrono::steady_clock::now() < oldest->deadline) {
      deadlineAdded_.wait_until(lock, oldest->deadline);
      continue;
    }
    unanswered_.pop_front();
    lock.unlock();
    settle(*oldest, std::nullopt);
    lock.lock();
  }
}

// exchange returns the old value, so when a worker and the timer race here, just one sees false
// and goes on. Moving done to a local frees its captures after the call, even while a queue still
// holds the check.
void CheckQueue::settle(Check& check, Verdict verdict) {
  if (check.answered.exchange(true)) return;
  Done done = std::move(check.done);
  done(std::move(verdict));
}

}  // namespace orvo::platform::codesign
