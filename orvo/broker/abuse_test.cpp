// orvo-broker under abuse by processes of the same user: peers that flood it
// with checks of files they chose, a peer that never reads its replies, and
// idle connections that fill a listener. The broker and every peer are
// processes, on a private XDG_RUNTIME_DIR, with copies of the built tools
// signed by a test team; the peers are the scriptable test peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/harness.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/xpc/limits.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::RuntimeFolder;
using testing::TemporaryFolder;
using testing::TestTeam;

constexpr const char* kTeam = "ORVOTEST03";

OrvoIdentity testIdentity() { return OrvoIdentity{kTeam, ORVO_APP_BUNDLE_ID}; }

// Whether the broker's resident memory tells what its allocations cost.
// Under AddressSanitizer it does not: every allocation carries redzones and
// touches shadow memory, and freed memory stays in the sanitizer's own pools.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// The resident memory of the process `pid`, in KiB, as VmRSS in
// /proc/<pid>/status gives it; 0 when unreadable.
std::uint64_t memoryKiB(pid_t pid) {
  std::istringstream status(testing::fileContents("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A copy of the executable `program` grown, sparsely, to `size` bytes that
// end in the signature trailer of the signed file `signedFile`: the
// certificate and the team signature in it verify, its digest does not.
void withCopiedTrailer(const fs::path& program, const fs::path& signedFile,
                       const fs::path& destination, std::uint64_t size) {
  const std::string signedBytes = testing::fileContents(signedFile);
  const std::size_t footer = platform::codesign::footerSize;
  std::uint32_t blobSize = 0;
  for (int i = 3; i >= 0; --i) {
    blobSize =
        (blobSize << 8) | static_cast<std::uint8_t>(signedBytes[signedBytes.size() - footer + i]);
  }
  const std::size_t trailerSize = blobSize + footer;
  testing::copyExecutable(program, destination);
  fs::resize_file(destination, size - trailerSize);
  std::ofstream out(destination, std::ios::binary | std::ios::app);
  out.write(signedBytes.data() + signedBytes.size() - trailerSize,
            static_cast<std::streamsize>(trailerSize));
}

class BrokerAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path broker = tools_.path() / "orvo-broker";
    team_.sign(testing::builtTool("orvo-broker"), broker, identity_.brokerID());
    team_.sign(testing::builtTool("orvo_broker_test_peer"), helper_, identity_.helperID());
    broker_ = std::make_unique<Child>(
        broker, Child::Options{{broker.string()}, runtime_.environment(), {}});
    ASSERT_TRUE(testing::waitUntil([&] {
      return !broker_->running() || fs::exists(runtime_.servicePath(identity_.lookupService()));
    }));
    ASSERT_TRUE(broker_->running()) << broker_->allErrors(0ms);
  }

  std::unique_ptr<Child> startPeer(const fs::path& program) {
    return std::make_unique<Child>(
        program, Child::Options{{program.string(), identity_.teamID, identity_.appBundleID},
                                runtime_.environment(),
                                {}});
  }

  // A new connection that is served one lookup: "nil", since nobody
  // published, or what went wrong.
  static std::string lookUpAnew(Child& peer, const std::string& name,
                                std::chrono::milliseconds limit) {
    if (peer.ask("looker " + name) != std::optional<std::string>("ok")) return "no looker";
    return peer.ask("lookup " + name, limit).value_or("no answer within the limit");
  }

  OrvoIdentity identity_ = testIdentity();
  RuntimeFolder runtime_{"orvo-abuse-runtime"};
  TemporaryFolder tools_{"orvo-abuse-tools"};
  TestTeam team_{kTeam};
  fs::path helper_ = tools_.path() / "peer.helper";
  std::unique_ptr<Child> broker_;
};

// Half the flooders run a file larger than a signed file may be, refused
// before any hashing; the other half one just within the limit, hashed in
// full on the broker's verifier and refused for its digest. Every flooder
// touches its file before each attempt, so that no verdict on it is cached.
TEST_F(BrokerAbuseTest, CachedLookupsAreAnsweredWithinOneSecondDuringACheckFlood) {
  // The broker keeps a verdict only on a program that has settled since it
  // was written, as an installed one has.
  std::this_thread::sleep_for(platform::codesign::VerdictCache::kSettleTime);
  auto honest = startPeer(helper_);
  ASSERT_EQ(lookUpAnew(*honest, "first", 10s), "nil");  // its program is verified and kept now

  const fs::path unsignedPeer = testing::builtTool("orvo_broker_test_peer");
  const fs::path oversize = tools_.path() / "flooder.oversize";
  const fs::path withinLimit = tools_.path() / "flooder.within-limit";
  withCopiedTrailer(unsignedPeer, helper_, oversize, 512 * 1024 * 1024);
  withCopiedTrailer(unsignedPeer, helper_, withinLimit, platform::codesign::kMaxSignedFileBytes);
  std::vector<std::unique_ptr<Child>> flooders;
  for (int i = 0; i < 16; ++i) {
    flooders.push_back(startPeer(i % 2 == 0 ? oversize : withinLimit));
    ASSERT_EQ(flooders.back()->ask("flood 1"), "flooding");
  }
  // Under way: every flooder has been turned away at least twice.
  const auto attempts = [](Child& flooder) {
    int total = 0, answered = 0;
    const std::string line = flooder.ask("attempts").value_or("attempts 0 answered 0");
    std::sscanf(line.c_str(), "attempts %d answered %d", &total, &answered);
    return std::pair{total, answered};
  };
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (auto& flooder : flooders) {
          if (attempts(*flooder).first < 3) return false;
        }
        return true;
      },
      20s));

  const auto floodTotals = [&] {
    std::pair<int, int> sum{0, 0};
    for (auto& flooder : flooders) {
      const auto [total, answered] = attempts(*flooder);
      sum.first += total;
      sum.second += answered;
    }
    return sum;
  };
  const auto before = floodTotals();

  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(lookUpAnew(*honest, "during" + std::to_string(i), 1s), "nil") << i;
  }
  // The flood went on meanwhile, and not one of its lookups was answered.
  const auto after = floodTotals();
  EXPECT_GT(after.first, before.first);
  EXPECT_EQ(after.second, 0);
  RecordProperty("flood_attempts", after.first);
  EXPECT_TRUE(broker_->running());
}

TEST_F(BrokerAbuseTest, APeerThatNeverReadsCostsLittleMemoryAndGivesItBack) {
  // Served a few times first, so that what the broker allocates for serving
  // at all is in place before the measurement.
  auto honest = startPeer(helper_);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(lookUpAnew(*honest, "warm" + std::to_string(i), 10s), "nil");
  const std::uint64_t before = memoryKiB(broker_->pid());
  ASSERT_GT(before, 0u);

  auto unread = startPeer(helper_);
  unread->writeLine("unread");
  std::uint64_t peak = before;
  std::optional<std::string> outcome;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!outcome && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, memoryKiB(broker_->pid()));
    outcome = unread->readLine(2ms);
  }
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->starts_with("dropped after ")) << *outcome;
  // The bound: the messages allowed to wait for this peer, which the
  // broker's replies of a few bytes reach first through
  // kMaxUnsentMessages, with room for the allocator's own slack.
  constexpr std::uint64_t kBoundKiB = 4 * 1024;
  RecordProperty("rss_before_kib", static_cast<int>(before));
  RecordProperty("rss_peak_kib", static_cast<int>(peak));
  if (kMemoryIsMeasurable) {
    EXPECT_LE(peak - before, kBoundKiB) << "before " << before << " KiB, peak " << peak << " KiB";
  }

  unread.reset();
  if (kMemoryIsMeasurable) {
    EXPECT_TRUE(testing::waitUntil([&] { return memoryKiB(broker_->pid()) <= before + 1024; }))
        << "before " << before << " KiB, now " << memoryKiB(broker_->pid()) << " KiB";
  }
  EXPECT_EQ(lookUpAnew(*honest, "after", 10s), "nil");
}

// The holder takes every place on the lookup listener, each connection
// served once and then idle, and is stopped, as a process that holds
// connections without ever using them would be.
TEST_F(BrokerAbuseTest, AnHonestHelperIsServedWhileTheListenerIsFullOfIdleConnections) {
  const int limit = static_cast<int>(platform::xpc::kMaxConnectionsPerListener);
  auto holder = startPeer(helper_);
  ASSERT_EQ(holder->ask("hold " + std::to_string(limit), 60s), "held " + std::to_string(limit));
  holder->signal(SIGSTOP);

  auto honest = startPeer(helper_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lookUpAnew(*honest, "honest" + std::to_string(i), 5s), "nil") << i;
  }
  EXPECT_TRUE(broker_->running());
}

}  // namespace
}  // namespace orvo
