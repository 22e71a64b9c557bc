/*
 * Exercises serial queues and file event sources with real threads, processes and files. Queue
 * tests hand over work by `sync` and `async`, then check its order, its exceptions and, in a child
 * process, the main queue. Source tests open a file, register a handler that feeds a recorder,
 * resume the source, change the file, and wait for the recorder with a bound. Each source is
 * declared after its descriptor and queue, so it is destroyed before them, as it requires. Where a
 * test expects silence, an empty `sync` first drains the queue.
 */
#include "orvo/platform/dispatch/dispatch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvo/testing/temporary_folder.hpp"

extern char** environ;

namespace orvo::platform::dispatch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvo::testing::TemporaryFolder;

// Counts how many items run at once and remembers the most ever seen.
struct OverlapProbe {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

  // `++inside` gives each caller its own count, and a failed exchange reloads `seen`, so the loop
  // ends once the stored maximum is at least `now`. With 2 stored and `now` at 3, it retries until
  // 3 or more is there. A correct queue leaves `most` at 1.
  void enter() {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};

// `seen` and the probe are declared outside the inner scope because async items still use them
// while the queue's destructor waits. Pushing to `seen` without a lock relies on the very property
// under test.
TEST(SerialQueue, ItemsFromManyThreadsKeepEachThreadsOrderAndNeverOverlap) {
  constexpr int threads = 8;
  constexpr int itemsPerThread = 2000;
  OverlapProbe probe;
  std::vector<std::vector<int>> seen(threads);  // guarded by the queue alone
  {
    SerialQueue queue("test.order");
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < itemsPerThread; ++i) {
          // `t` and `i` are captured by value, since an async item can run after the loop has
          // moved on.
          auto item = [&, t, i] {
            probe.enter();
            seen[t].push_back(i);
            probe.leave();
          };
          // Mixes both ways in within one thread: of 2000 items, 667 go through `sync` and 1333
          // through `async`, and they must still come out in the order 0 to 1999.
          if (i % 3 == 0) {
            queue.sync(item);
          } else {
            queue.async(item);
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
  }  // the destructor waits for the async items still pending
  EXPECT_EQ(probe.most.load(), 1);
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(itemsPerThread)) << "thread " << t;
    for (int i = 0; i < itemsPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(SerialQueue, SyncRunsAfterEveryAsyncItemBeforeIt) {
  SerialQueue queue("test.sync-after-async");
  std::vector<int> order;
  std::atomic<bool> release{false};
  // This item holds the queue until `release` is set, which gives the later items the chance to
  // pile up behind it.
  queue.async([&] {
    while (!release) std::this_thread::yield();
    order.push_back(1);
  });
  queue.async([&] { order.push_back(2); });
  // The flag is set from another thread because this one may already be blocked in `sync`, waiting
  // for the item that spins on it.
  std::thread releaser([&] { release = true; });
  queue.sync([&] { order.push_back(3); });
  releaser.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, SyncPassesTheWorksExceptionToTheCallerAndStaysUsable) {
  SerialQueue queue("test.throw");
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("no"); }), std::runtime_error);
  int value = 0;
  // Runs only if the queue was given up when the previous item threw; otherwise this call would
  // block.
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

// A caller that waits for its turn behind a long item: whichever thread runs
// its work, the work runs in its turn and what it throws reaches that caller
// alone.
TEST(SerialQueue, SyncWorkThatWaitedRunsInItsTurnAndThrowsToItsOwnCaller) {
  SerialQueue queue("test.waited-sync");
  std::vector<int> order;  // guarded by the queue alone
  std::atomic<bool> firstEntered{false};
  std::atomic<bool> release{false};
  std::thread first([&] {
    // The second item's exception may be raised on this thread, if it runs that work in its turn.
    // The check catches one that surfaces here instead of at the second caller.
    EXPECT_NO_THROW(queue.sync([&] {
      firstEntered = true;
      while (!release) std::this_thread::yield();
      order.push_back(1);
    }));
  });
  while (!firstEntered) std::this_thread::yield();
  std::atomic<bool> secondThrew{false};
  std::thread second([&] {
    try {
      queue.sync([&] {
        order.push_back(2);
        throw std::runtime_error("second");
      });
    } catch (const std::runtime_error& error) {
      secondThrew = std::string(error.what()) == "second";
    }
  });
  // The result doesn't depend on this delay, as the first item already holds the queue. A second
  // caller that came later would still give {1, 2}, but without having waited its turn.
  std::this_thread::sleep_for(50ms);  // lets the second caller start waiting
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(secondThrew);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, KeepsItsLabel) { EXPECT_EQ(SerialQueue("orvo.broker").label(), "orvo.broker"); }

// `dispatchMain()` never returns, so the body runs in a child process that ends itself from a
// queue item. Exit code 3 means the items ran in order with the first on the main thread; 4 means
// they did not.
TEST(SerialQueueDeathTest, MainQueueRunsOnlyInsideDispatchMainInOrder) {
  // This style runs the test binary afresh for the child instead of continuing from a fork, so
  // threads left by earlier tests don't matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& main = SerialQueue::main();
        const auto mainThread = std::this_thread::get_id();
        auto* order = new std::vector<int>;
        main.async([order, mainThread] {
          // A wrong thread is recorded as -1, which makes the final vector {-1, 2} and the exit
          // code 4.
          order->push_back(std::this_thread::get_id() == mainThread ? 1 : -1);
        });
        // The helper's sync item waits for the async item before it.
        std::thread([&main, order] {
          main.sync([order] { order->push_back(2); });
          main.async([order] { std::_Exit(*order == std::vector<int>{1, 2} ? 3 : 4); });
        }).detach();
        dispatchMain();
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(OpenForEvents, GivesAnInvalidDescriptorForAMissingFile) {
  EXPECT_FALSE(openForEvents("/nonexistent/orvo-dispatch-test").valid());
}

// Gathers what a source reports and waits for it with a bound.
class EventRecorder {
 public:
  // Runs on the source's queue while the test thread waits, hence the mutex. Events accumulate,
  // because one change may be reported over several handler calls.
  void record(FileEvents events) {
    std::lock_guard lock(mutex_);
    events_ = events_ | events;
    changed_.notify_all();
  }
  // The condition is tested before sleeping, so events recorded earlier are not missed. Extra
  // events don't prevent success; after five seconds without the wanted ones it gives false.
  bool waitFor(FileEvents wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return contains(events_, wanted); });
  }
  FileEvents events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  FileEvents events_ = FileEvents::none;
};

constexpr FileEvents kAllEvents =
    FileEvents::delete_ | FileEvents::write | FileEvents::rename | FileEvents::revoke;

// A copy of /bin/sleep, running, so that its file is a running executable.
class RunningExecutable {
 public:
  explicit RunningExecutable(const fs::path& path) : path_(path) {
    fs::copy_file("/bin/sleep", path_);
    fs::permissions(path_, fs::perms::owner_all);
    std::string program = path_.string();
    std::string seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    // `posix_spawn` returns its error number rather than setting `errno`. Throwing here skips the
    // destructor, so `kill` is not called with the initial pid of -1, which would signal every
    // process it may reach.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("posix_spawn");
    }
  }
  // Kills the program and then reaps it, so that no zombie is left behind for the rest of the test
  // run.
  ~RunningExecutable() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  pid_t pid_ = -1;
};

struct RunningExecutableCase {
  const char* name;
  void (*change)(const fs::path& executable);
  FileEvents expected;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const RunningExecutableCase& value, std::ostream* out) { *out << value.name; }

class FileSystemObjectSourceOnRunningExecutable
    : public ::testing::TestWithParam<RunningExecutableCase> {};

// The source listens for all events, and the wait asks only that the expected one be among those
// reported.
TEST_P(FileSystemObjectSourceOnRunningExecutable, Reports) {
  TemporaryFolder folder{"orvo-dispatch"};
  RunningExecutable running(folder.path() / "program");
  os::UniqueFd fd = openForEvents(running.path());
  ASSERT_TRUE(fd.valid());
  SerialQueue queue("test.watch");
  EventRecorder recorder;
  FileSystemObjectSource source(fd.get(), kAllEvents, queue);
  source.setEventHandler([&](FileEvents events) { recorder.record(events); });
  source.resume();

  GetParam().change(running.path());

  EXPECT_TRUE(recorder.waitFor(GetParam().expected))
      << "got " << static_cast<int>(recorder.events());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileSystemObjectSourceOnRunningExecutable,
    ::testing::Values(RunningExecutableCase{"Unlinking", [](const fs::path& p) { fs::remove(p); },
                                            FileEvents::delete_},
                      RunningExecutableCase{
                          "Renaming",
                          [](const fs::path& p) { fs::rename(p, p.string() + ".moved"); },
                          FileEvents::rename},
                      RunningExecutableCase{"ReplacingByRename",
                                            [](const fs::path& p) {
                                              // Renaming over `p` takes the last name from the
                                              // watched file, whose descriptor still refers to the
                                              // old one. That is why the case expects a deletion
                                              // and not a rename.
                                              const fs::path other = p.string() + ".new";
                                              std::ofstream(other) << "replacement";
                                              fs::rename(other, p);
                                            },
                                            FileEvents::delete_}),
    [](const ::testing::TestParamInfo<RunningExecutableCase>& param) { return param.param.name; });

TEST(FileSystemObjectSource, ReportsAWriteToAFileThatIsNotRunning) {
  TemporaryFolder folder{"orvo-dispatch"};
  const fs::path file = folder.path() / "data";
  std::ofstream(file) << "before";
  os::UniqueFd fd = openForEvents(file);
  ASSERT_TRUE(fd.valid());
  SerialQueue queue("test.write");
  EventRecorder recorder;
  FileSystemObjectSource source(fd.get(), kAllEvents, queue);
  source.setEventHandler([&](FileEvents events) { recorder.record(events); });
  source.resume();

  // The temporary stream is flushed and closed at the end of the statement, so the write has
  // reached the file before the wait begins.
  std::ofstream(file, std::ios::app) << "after";

  EXPECT_TRUE(recorder.waitFor(FileEvents::write));
  EXPECT_FALSE(contains(recorder.events(), FileEvents::delete_));
}

TEST(FileSystemObjectSource, DeliversOnlyTheEventsOfItsMask) {
  TemporaryFolder folder{"orvo-dispatch"};
  const fs::path file = folder.path() / "data";
  std::ofstream(file) << "before";
  os::UniqueFd fd = openForEvents(file);
  SerialQueue queue("test.mask");
  EventRecorder recorder;
  FileSystemObjectSource source(fd.get(), FileEvents::rename, queue);
  source.setEventHandler([&](FileEvents events) { recorder.record(events); });
  source.resume();

  // The write comes before the rename, so if it got past the mask it should show up beside the
  // rename in the exact comparison below.
  std::ofstream(file, std::ios::app) << "written";
  fs::rename(file, folder.path() / "moved");

  ASSERT_TRUE(recorder.waitFor(FileEvents::rename));
  EXPECT_EQ(recorder.events(), FileEvents::rename);
}

TEST(FileSystemObjectSource, HoldsEventsUntilResumed) {
  TemporaryFolder folder{"orvo-dispatch"};
  const fs::path file = folder.path() / "data";
  std::ofstream(file) << "before";
  os::UniqueFd fd = openForEvents(file);
  SerialQueue queue("test.resume");
  EventRecorder recorder;
  FileSystemObjectSource source(fd.get(), kAllEvents, queue);
  source.setEventHandler([&](FileEvents events) { recorder.record(events); });

  fs::remove(file);
  // Returns only after items handed over earlier have run, so a handler call queued too soon would
  // already be recorded.
  queue.sync([] {});  // nothing can have been scheduled before resume
  EXPECT_EQ(recorder.events(), FileEvents::none);

  source.resume();
  EXPECT_TRUE(recorder.waitFor(FileEvents::delete_));
}

TEST(FileSystemObjectSource, CallsNothingAfterCancel) {
  TemporaryFolder folder{"orvo-dispatch"};
  const fs::path file = folder.path() / "data";
  std::ofstream(file) << "before";
  os::UniqueFd fd = openForEvents(file);
  SerialQueue queue("test.cancel");
  EventRecorder recorder;
  FileSystemObjectSource source(fd.get(), kAllEvents, queue);
  source.setEventHandler([&](FileEvents events) { recorder.record(events); });
  source.resume();
  source.cancel();

  fs::remove(file);
  // A second, live source on the same file proves the event happened.
  EventRecorder witness;
  // This descriptor is for the folder, not the removed file. Creating `touch` in it counts as a
  // write to the folder, which the control source reports.
  os::UniqueFd other = openForEvents(folder.path());
  FileSystemObjectSource control(other.get(), FileEvents::write, queue);
  control.setEventHandler([&](FileEvents events) { witness.record(events); });
  control.resume();
  std::ofstream(folder.path() / "touch") << "x";
  ASSERT_TRUE(witness.waitFor(FileEvents::write));
  // Both sources share the queue, so this also drains a call queued for the cancelled source
  // before its recorder is read.
  queue.sync([] {});
  EXPECT_EQ(recorder.events(), FileEvents::none);
}

TEST(FileSystemObjectSource, ThrowsForADescriptorThatIsNotOpen) {
  SerialQueue queue("test.bad-fd");
  EXPECT_THROW(FileSystemObjectSource(-1, kAllEvents, queue), std::system_error);
}

}  // namespace
}  // namespace orvo::platform::dispatch
