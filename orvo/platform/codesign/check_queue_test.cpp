/*
 * Tests that CheckQueue answers each check once, on the expected thread, whether the work
 * finishes, runs out of time, is refused or is overtaken by the queue's destruction. Gate supplies
 * work that blocks until released, which lets a test hold the worker busy and fill the queue at
 * will. Objects that the work and callbacks capture are declared before the queue, so they outlive
 * the threads its destructor joins.
 */
#include "orvo/platform/codesign/check_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orvo::platform::codesign {
namespace {

using namespace std::chrono_literals;
using Verdict = CheckQueue::Verdict;

// Generous: the time limits below are what the tests probe, not this.
constexpr auto kPatience = 10s;

// Gate's work returns this even when abandoned, so an empty answer must have come from the queue,
// not from the work.
const SigningInfo kInfo{"dev.orvo.app.helper", "TEAM"};

// Work that blocks until released, and reports whether it saw itself
// abandoned.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Counts every start and never goes down, so a test can wait for the nth check to begin.
  int started = 0;

  // Work that stops when abandoned, or, with `stubborn`, only when released.
  CheckQueue::Work work(std::promise<bool>* sawAbandoned = nullptr, bool stubborn = false) {
    return [this, sawAbandoned, stubborn](const std::atomic<bool>& abandoned) -> Verdict {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      // Abandoning notifies nobody: look at the flag now and then.
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      // The deadline here bounds even stubborn work, so a test that fails before release() does
      // not hang in the queue's destructor.
      while (!open && !(abandoned && !stubborn) && std::chrono::steady_clock::now() < deadline) {
        changed.wait_for(lock, 5ms);
      }
      // A promise can be set just once, so a given sawAbandoned may serve only one run of the
      // work.
      if (sawAbandoned) sawAbandoned->set_value(abandoned.load());
      return kInfo;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool waitForStarted(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return started >= count; });
  }
};

TEST(CheckQueue, HandsTheVerdictOnFromAThreadOfItsOwn) {
  std::promise<std::pair<Verdict, std::thread::id>> answer;
  CheckQueue queue(2, 4, 5s);
  queue.submit([](const std::atomic<bool>&) -> Verdict { return kInfo; },
               [&](Verdict verdict) {
                 answer.set_value({verdict, std::this_thread::get_id()});
               });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  const auto [verdict, thread] = future.get();
  EXPECT_EQ(verdict, kInfo);
  // A check refused by submit() would be answered on this thread, so a different id shows that it
  // went through the queue.
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(CheckQueue, AnswersNothingWhenTheTimeLimitPassesAndTellsTheWorkToStop) {
  Gate gate;
  std::promise<bool> sawAbandoned;
  std::promise<Verdict> answer;
  CheckQueue queue(1, 4, 200ms);
  queue.submit(gate.work(&sawAbandoned), [&](Verdict verdict) { answer.set_value(verdict); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), std::nullopt);
  auto abandoned = sawAbandoned.get_future();
  ASSERT_EQ(abandoned.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
}

// The one thread is held by the first check; the second waits behind it and
// is answered by its own deadline, without its work ever running.
TEST(CheckQueue, AnswersAWaitingCheckAtItsDeadlineWithoutRunningIt) {
  Gate gate;
  std::atomic<bool> secondRan = false;
  std::promise<Verdict> first, second;
  CheckQueue queue(1, 4, 300ms);
  // Stubborn, because ordinary work would stop at its own deadline, slightly before the second
  // check's, and the freed thread could then start the second.
  queue.submit(gate.work(nullptr, true), [&](Verdict verdict) { first.set_value(verdict); });
  ASSERT_TRUE(gate.waitForStarted(1));
  queue.submit(
      [&](const std::atomic<bool>&) -> Verdict {
        secondRan = true;
        return kInfo;
      },
      [&](Verdict verdict) { second.set_value(verdict); });
  auto secondAnswer = second.get_future();
  ASSERT_EQ(secondAnswer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(secondAnswer.get(), std::nullopt);
  // The first is answered at its own deadline, though its work still runs.
  ASSERT_EQ(first.get_future().wait_for(kPatience), std::future_status::ready);
  gate.release();
  EXPECT_FALSE(secondRan);
}

TEST(CheckQueue, RefusesAtOnceWhenFull) {
  Gate gate;
  int answered = 0;
  std::mutex mutex;
  CheckQueue queue(1, 2, 5s);
  const auto count = [&](Verdict) {
    std::lock_guard lock(mutex);
    ++answered;
  };
  queue.submit(gate.work(), count);  // runs
  // Capacity counts only checks not yet started. Waiting until the first has left the queue makes
  // the numbers exact: one runs, two wait, and the fourth finds 2 of 2 places taken.
  ASSERT_TRUE(gate.waitForStarted(1));
  queue.submit(gate.work(), count);  // waits
  queue.submit(gate.work(), count);  // waits
  std::optional<Verdict> refused;
  std::thread::id refusedOn;
  queue.submit(gate.work(), [&](Verdict verdict) {
    refused = verdict;
    refusedOn = std::this_thread::get_id();
  });
  // A refusal is answered before submit() returns, so the result is read here without a lock or a
  // future.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_EQ(refusedOn, std::this_thread::get_id());
  gate.release();
}

TEST(CheckQueue, AnswersEveryCheckOnceEvenWhenItGoesAwayFirst) {
  std::mutex mutex;
  std::map<int, int> answers;
  {
    Gate gate;
    CheckQueue queue(1, 8, 5s);
    for (int i = 0; i < 5; ++i) {
      queue.submit(gate.work(), [&, i](Verdict) {
        std::lock_guard lock(mutex);
        ++answers[i];
      });
    }
    ASSERT_TRUE(gate.waitForStarted(1));
    // The worker may finish some of the five checks before the queue's destructor answers the
    // rest. How they split varies from run to run, but the count for each must not.
    gate.release();
  }
  // The queue's threads have been joined by now, so the map is read without the mutex.
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& [check, count] : answers) EXPECT_EQ(count, 1) << check;
}

}  // namespace
}  // namespace orvo::platform::codesign
