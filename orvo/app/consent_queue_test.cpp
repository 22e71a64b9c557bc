/*
 * Checks the queue's turns with real threads, and the printed text with fixed data. HeldUser
 * stands where the password dialog would: its ask blocks the asking thread until the test thread
 * raises answered_, so the test decides when each turn ends and can look at the queue in between.
 * Since the turns move on other threads, the test waits for each state, with a time limit, before
 * it checks it.
 */
#include "orvo/app/consent_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The user, as the test plays them: each question waits until the test
// answers it, and the questions being asked at once are counted.
class HeldUser final : public Consent {
 public:
  ConsentAnswer ask(consent::Kind, const consent::Question& question, const Requester&) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(question.command);
    mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
    changed_.notify_all();
    // With questions coming singly, the nth returns once answered_ reaches n. A second one let
    // through early would make asked_ longer, and both would wait for the second answer.
    changed_.wait(lock, [&] { return answered_ >= asked_.size(); });
    --atOnce_;
    return question.command == "decline" ? ConsentAnswer::no("Declined.") : ConsentAnswer::yes();
  }
  // Waits until `count` questions have been asked, then answers the next.
  bool answerOnceAsked(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The limit turns a queue that never asks into a failed test, where an unbounded wait would
    // hang the run.
    if (!changed_.wait_for(lock, 5s, [&] { return asked_.size() >= count; })) return false;
    ++answered_;
    changed_.notify_all();
    return true;
  }
  // Answers every question, those still to come too.
  void answerAll() {
    std::lock_guard lock(mutex_);
    // No count of questions exceeds SIZE_MAX, so the condition in ask holds at once for later
    // ones.
    answered_ = SIZE_MAX;
    changed_.notify_all();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t mostAtOnce() {
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  std::size_t answered_ = 0, atOnce_ = 0, mostAtOnce_ = 0;
};

std::vector<std::string> pendingCommands(const ConsentQueue& queue) {
  std::vector<std::string> commands;
  for (const PendingQuestion& pending : queue.pending())
    commands.push_back(pending.question.command);
  return commands;
}

bool waitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last look, for a state reached during the final sleep.
  return done();
}

TEST(ConsentQueue, AsksOneAtATimeInTheOrderAskedAndListsWhatWaits) {
  HeldUser user;
  const Clock::time_point start = Clock::now();
  // Atomic because the queue reads this clock on the asking threads; the three questions get
  // start, start + 1s and start + 2s.
  std::atomic<int> tick{0};
  ConsentQueue queue(user, [&] { return start + std::chrono::seconds(tick++); });
  EXPECT_TRUE(queue.pending().empty());

  std::vector<std::thread> askers;
  // However the test ends, nobody is left waiting.
  struct Release {
    HeldUser& user;
    std::vector<std::thread>& askers;
    ~Release() {
      user.answerAll();
      for (std::thread& asker : askers) asker.join();
    }
  } release{user, askers};
  // Separate bools can be written from separate threads without a lock; the packed bits of a
  // std::vector<bool> could not.
  std::array<bool, 3> granted{};
  const std::vector<std::string> commands{"first", "decline", "third"};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    askers.emplace_back([&, i] {
      granted[i] =
          queue.ask(consent::Kind::run, consent::Question{commands[i], "", {}, ""}, {}).granted;
    });
    // Each waits in the queue before the next asks, so the order is known.
    ASSERT_TRUE(waitUntil([&] { return queue.pending().size() == i + 1; }));
  }
  EXPECT_EQ(pendingCommands(queue), commands);
  EXPECT_EQ(queue.pending()[2].since, start + 2s);

  ASSERT_TRUE(user.answerOnceAsked(1));
  // HeldUser's answer comes back before the queue drops the entry, so the list shrinks a moment
  // later and has to be waited for.
  ASSERT_TRUE(waitUntil([&] { return pendingCommands(queue).size() == 2; }));
  EXPECT_EQ(pendingCommands(queue), (std::vector<std::string>{"decline", "third"}));
  ASSERT_TRUE(user.answerOnceAsked(2));
  ASSERT_TRUE(user.answerOnceAsked(3));
  for (std::thread& asker : askers) asker.join();
  // Emptied so that Release finds no thread to join; a second join would throw.
  askers.clear();

  EXPECT_TRUE(queue.pending().empty());
  EXPECT_EQ(user.asked(), commands);
  EXPECT_EQ(user.mostAtOnce(), 1u);
  EXPECT_EQ(granted, (std::array<bool, 3>{true, false, true}));
}

TEST(ConsentQueue, ThePendingTextNamesEachQuestionSafelyAndTheOneAskedFirst) {
  EXPECT_EQ(pendingText({}), "No question waits for your answer.\n");

  // 2027-01-03 23:10:05 UTC.
  const Clock::time_point since = Clock::from_time_t(1799017805);
  // The first command holds an escape character, which must come out as the four visible
  // characters \x1b. The second question has no command or folder, so those lines are left out,
  // and 61 seconds carry its time to 23:11:06.
  const std::vector<PendingQuestion> pending{
      {consent::Kind::run,
       {.command = "npm run deploy\x1b[2J",
        .folder = "/work/shop",
        .keys = {"orvo://shop/A", "orvo://shop/B"},
        .caller = "Claude Code (claude)"},
       since},
      {consent::Kind::remove, consent::Question{"", "", {"orvo://shop/A"}, "orvo-app"},
       since + 61s},
  };
  EXPECT_EQ(pendingText(pending),
            "Orvo asks one question at a time; the password dialog asks about the first.\n"
            "1. run  (the password dialog asks about this one)\n"
            "   command: npm run deploy\\x1b[2J\n"
            "   folder:  /work/shop\n"
            "   keys:    orvo://shop/A, orvo://shop/B\n"
            "   caller:  Claude Code (claude)\n"
            "   since:   2027-01-03 23:10:05 UTC\n"
            "2. delete  (waits its turn)\n"
            "   keys:    orvo://shop/A\n"
            "   caller:  orvo-app\n"
            "   since:   2027-01-03 23:11:06 UTC\n");

  // However many wait, the text shows the first few and counts the rest.
  const std::vector<PendingQuestion> many(
      kMaxPendingShown + 2,
      {consent::Kind::remove, consent::Question{"", "", {"orvo://a/B"}, "x"}, since});
  // 22 questions wait: numbers 1 to 20 are printed, 21 must not appear, and 22 - 20 = 2 are
  // counted at the end.
  const std::string text = pendingText(many);
  EXPECT_NE(text.find(std::to_string(kMaxPendingShown) + ". delete"), std::string::npos);
  EXPECT_EQ(text.find(std::to_string(kMaxPendingShown + 1) + ". delete"), std::string::npos);
  EXPECT_TRUE(text.ends_with("   since:   2027-01-03 23:10:05 UTC\nand 2 more questions.\n"))
      << text;
}

}  // namespace
}  // namespace orvo::app
