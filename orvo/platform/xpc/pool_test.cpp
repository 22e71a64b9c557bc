// Tests of the growth of the XPC layer's thread pool: exported objects that
// block their delivery threads must not starve the process's other
// connections, and a connection keeps its order while the pool grows.
//
// The pool starts threads at once up to one per core of the process's
// affinity mask, and past that only when every thread is stuck in callers'
// code. The runtime reads the mask once, when it is made, so main() narrows
// this process to two cores before anything touches XPC: then a handful of
// blocked calls is enough to go past the eager threads on any machine. The
// exported objects and their callers live in this one process, on
// connections made through an anonymous listener's endpoint, so the replies
// the callers wait for need pool threads as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo/platform/xpc/testdata/calls.hpp"
#include "orvo/platform/xpc/connection.hpp"
#include "orvo/platform/xpc/xpc.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::xpc {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::kPatience;

// The cores this process may run on.
std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// Narrows the process to the first two cores of its affinity mask (or the
// one it has). Must run before the XPC runtime is made, and before any other
// thread starts, since threads take their mask from the one that made them.
void keepToTwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &narrowed);
      ++kept;
    }
  }
  if (kept > 0) ::sched_setaffinity(0, sizeof narrowed, &narrowed);
}

std::string textOf(const Value& value) { return toString(std::get<Bytes>(value)); }
Value bytesOf(const std::string& text) { return Value(toBytes(text)); }

Interface poolInterface() {
  return Interface({
      // Blocks its delivery thread until the gate opens, then echoes.
      {"hold:reply:", {Kind::bytes}, {Kind::bytes}},
      // Records its number; waits first, when the second argument is not
      // "0", until that many holds have been delivered.
      {"step:reply:", {Kind::bytes, Kind::bytes}, {Kind::bytes}},
      {"echo:reply:", {Kind::bytes}, {Kind::bytes}},
  });
}

// What the exported objects see, and the gate their holds wait on. Shared,
// since connections may outlive a test's frame.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t holding = 0;  // holds being delivered now, waiting for the gate
  std::size_t entered = 0;  // holds delivered so far
  std::vector<int> steps;   // step numbers in the order they were delivered
  int stepsInFlight = 0;
  bool stepsOverlapped = false;
  bool stepWaitedInVain = false;

  template <class Predicate>
  bool waitUntil(Predicate predicate, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, predicate);
  }
  template <class Change>
  void update(Change change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
  void openGate() {
    update([&] { open = true; });
  }
};

class PoolService : public ExportedObject {
 public:
  explicit PoolService(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void invoke(std::string_view selector, Values arguments, Reply reply) override {
    if (selector == "hold:reply:") {
      hold();
    } else if (selector == "step:reply:") {
      step(std::stoi(textOf(arguments[0])), std::stoul(textOf(arguments[1])));
    }
    reply({arguments[0]});
  }

 private:
  // Blocks the delivery thread, as an exported object stuck in a slow call
  // would, until the test opens the gate.
  void hold() {
    std::unique_lock lock(state_->mutex);
    ++state_->entered;
    ++state_->holding;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->open; });
    --state_->holding;
  }

  void step(int number, std::size_t holdsNeeded) {
    state_->update([&] {
      state_->steps.push_back(number);
      if (++state_->stepsInFlight > 1) state_->stepsOverlapped = true;
    });
    if (holdsNeeded > 0 && !state_->waitUntil([&] { return state_->entered >= holdsNeeded; })) {
      state_->update([&] { state_->stepWaitedInVain = true; });
    }
    state_->update([&] { --state_->stepsInFlight; });
  }

  std::shared_ptr<State> state_;
};

class PoolDelegate : public ListenerDelegate {
 public:
  explicit PoolDelegate(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool shouldAcceptNewConnection(Listener&,
                                 const std::shared_ptr<Connection>& connection) override {
    connection->setExportedInterface(poolInterface());
    connection->setExportedObject(std::make_shared<PoolService>(state_));
    connection->resume();
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

// What the callers' reply blocks see: replies and failures per call.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> replies;     // per call
  std::vector<int> failures;    // per call
  std::vector<int> replyOrder;  // call numbers in the order their replies came
  bool mismatch = false;        // a reply that did not echo its call

  explicit Tally(std::size_t calls) : replies(calls, 0), failures(calls, 0) {}

  template <class Predicate>
  bool waitUntil(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, predicate);
  }
  int totalReplies() {
    std::lock_guard lock(mutex);
    int total = 0;
    for (int count : replies) total += count;
    return total;
  }
};

// Sends `selector` with `arguments` on `connection` as call `number` of
// `tally`, without waiting.
void send(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Tally>& tally,
          int number, std::string_view selector, Values arguments) {
  const std::string expected = textOf(arguments[0]);
  const auto index = static_cast<std::size_t>(number);
  connection
      ->remoteObjectProxy([tally, index] {
        std::lock_guard lock(tally->mutex);
        ++tally->failures[index];
        tally->changed.notify_all();
      })
      .invoke(selector, std::move(arguments), [tally, index, number, expected](Values reply) {
        std::lock_guard lock(tally->mutex);
        ++tally->replies[index];
        tally->replyOrder.push_back(number);
        if (textOf(reply[0]) != expected) tally->mismatch = true;
        tally->changed.notify_all();
      });
}

// ---------------------------------------------------------------------------
// The fixture: a private runtime folder, and an anonymous listener whose
// connections export a PoolService each.

class XpcPool : public ::testing::Test {
 protected:
  // Under /tmp rather than $TMPDIR, which may be too long for a socket path.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    listener_ = Listener::anonymous();
    listener_->setDelegate(delegate_);
    listener_->resume();
  }

  // Opens the gate before anything else, so that no pool thread stays
  // blocked past the test, whatever it found.
  void TearDown() override {
    state_->openGate();
    for (const auto& connection : connections_) connection->invalidate();
    listener_->invalidate();
  }

  std::shared_ptr<Connection> connect() {
    auto connection = Connection::make(listener_->endpoint());
    connection->setRemoteObjectInterface(poolInterface());
    connection->resume();
    connections_.push_back(connection);
    return connection;
  }

  orvo::testing::TemporaryFolder runtime_{"orvo-xpc-pool-rt", "/tmp"};
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<PoolDelegate> delegate_ = std::make_shared<PoolDelegate>(state_);
  std::shared_ptr<Listener> listener_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

// More calls blocked at once than the pool starts threads for without
// waiting: one per core, and a few more.
std::size_t blockedCalls() { return usableCores() + 3; }

TEST(XpcPoolSetup, ProcessIsNarrowedToAtMostTwoCores) {
  // The tests below rely on blocking more calls than the pool's eager
  // threads; narrowing keeps that number small on machines with many cores.
  EXPECT_LE(usableCores(), 2U);
}

TEST_F(XpcPool, BlockedCallsDoNotStarveAnotherConnection) {
  const std::size_t blocked = blockedCalls();
  auto tally = std::make_shared<Tally>(blocked);
  std::vector<std::shared_ptr<Connection>> holders;
  // One connection per blocked call: a connection delivers one message at
  // a time, so each of them holds a pool thread of its own.
  for (std::size_t i = 0; i < blocked; ++i) {
    holders.push_back(connect());
    send(holders.back(), tally, static_cast<int>(i),
         "hold:reply:", {bytesOf("hold " + std::to_string(i))});
  }
  ASSERT_TRUE(state_->waitUntil([&] { return state_->holding == blocked; }))
      << "only " << state_->holding << " of " << blocked << " holds were delivered at once";

  const auto fresh = call(connect(), "echo:reply:", {bytesOf("fresh")}, 10s);
  ASSERT_TRUE(fresh.has_value()) << "a fresh connection went unserved behind " << blocked
                                 << " blocked calls";
  EXPECT_EQ(textOf(fresh->at(0)), "fresh");
  EXPECT_EQ(tally->totalReplies(), 0) << "a held call was answered before its gate opened";

  state_->openGate();
  ASSERT_TRUE(tally->waitUntil([&] {
    for (int count : tally->replies) {
      if (count == 0) return false;
    }
    return true;
  }));
  // A connection delivers in order, so a second reply to a held call would
  // have come before the answer to this echo.
  for (std::size_t i = 0; i < blocked; ++i) {
    const auto after = call(holders[i], "echo:reply:", {bytesOf("after")});
    ASSERT_TRUE(after.has_value()) << "holder " << i << " ended";
  }
  std::lock_guard lock(tally->mutex);
  EXPECT_EQ(tally->replies, std::vector<int>(blocked, 1));
  EXPECT_EQ(tally->failures, std::vector<int>(blocked, 0));
  EXPECT_FALSE(tally->mismatch);
}

TEST_F(XpcPool, OneConnectionStaysInOrderWhileThePoolGrows) {
  // Every kStride-th step of the ordered connection waits, on its delivery
  // thread, until the next hold has been delivered: with all other threads
  // held, that hold needs a thread that the pool adds while the step waits,
  // so the steps keep arriving while the pool grows under them.
  constexpr int kStride = 10;
  const std::size_t blocked = blockedCalls();
  const int steps = static_cast<int>(blocked) * kStride + 50;
  auto stepTally = std::make_shared<Tally>(static_cast<std::size_t>(steps));
  auto holdTally = std::make_shared<Tally>(blocked);
  const auto ordered = connect();
  std::vector<std::shared_ptr<Connection>> holders;
  for (std::size_t i = 0; i < blocked; ++i) holders.push_back(connect());

  for (int i = 0; i < steps; ++i) {
    const auto hold = static_cast<std::size_t>(i / kStride);
    const bool waits = i % kStride == 0 && hold < blocked;
    send(ordered, stepTally, i, "step:reply:",
         {bytesOf(std::to_string(i)), bytesOf(waits ? std::to_string(hold + 1) : "0")});
    if (waits) {
      send(holders[hold], holdTally, static_cast<int>(hold),
           "hold:reply:", {bytesOf("hold " + std::to_string(hold))});
    }
  }
  ASSERT_TRUE(stepTally->waitUntil([&] {
    return stepTally->replyOrder.size() == static_cast<std::size_t>(steps);
  })) << "only "
      << stepTally->replyOrder.size() << " of " << steps << " steps were answered";

  std::vector<int> expected;
  for (int i = 0; i < steps; ++i) expected.push_back(i);
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->steps, expected);
    EXPECT_FALSE(state_->stepsOverlapped);
    EXPECT_FALSE(state_->stepWaitedInVain);
    EXPECT_EQ(state_->holding, blocked);
  }
  {
    std::lock_guard lock(stepTally->mutex);
    EXPECT_EQ(stepTally->replyOrder, expected);
    EXPECT_FALSE(stepTally->mismatch);
  }

  state_->openGate();
  EXPECT_TRUE(holdTally->waitUntil([&] { return holdTally->replyOrder.size() == blocked; }));
  std::lock_guard lock(holdTally->mutex);
  EXPECT_EQ(holdTally->replies, std::vector<int>(blocked, 1));
  EXPECT_FALSE(holdTally->mismatch);
}

// The threads of this process, as /proc lists them.
std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(XpcPool, ThreadsAddedForBlockedCallsEndOnceIdle) {
  const std::size_t blocked = blockedCalls();
  auto tally = std::make_shared<Tally>(blocked);
  for (std::size_t i = 0; i < blocked; ++i) {
    send(connect(), tally, static_cast<int>(i), "hold:reply:",
         {bytesOf("hold " + std::to_string(i))});
  }
  ASSERT_TRUE(state_->waitUntil([&] { return state_->holding == blocked; }));
  // Each held call holds a pool thread of its own, beside this one.
  const std::size_t grown = processThreads();
  ASSERT_GT(grown, blocked);

  state_->openGate();
  ASSERT_TRUE(tally->waitUntil([&] { return tally->replyOrder.size() == blocked; }));
  // The pool keeps the two threads it starts with, so every thread but two
  // of those that held a call must end once they find no more work.
  const std::size_t settled = grown - (blocked - 2);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (processThreads() > settled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(processThreads(), settled) << "grown to " << grown << " threads";

  // What is left still serves.
  const auto after = call(connect(), "echo:reply:", {bytesOf("after")});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(textOf(after->at(0)), "after");
}

}  // namespace
}  // namespace orvo::platform::xpc

int main(int argc, char** argv) {
  orvo::platform::xpc::keepToTwoCores();
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* shortcuts = std::getenv("ORVO_XPC_SHORTCUTS");
      shortcuts != nullptr && std::string_view(shortcuts) == "off") {
    orvo::platform::xpc::internal::takeShortcuts(false);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
