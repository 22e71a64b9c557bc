// The broker in this process, with its peers in signed child processes: the
// app and the helper are copies of the test peer signed by a test team as the
// app's and the helper's identifiers, talking over real connections.
#include "orvo/broker/broker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "orvo/broker/client.hpp"
#include "orvo/broker/testing/harness.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
namespace xpc = platform::xpc;
using namespace std::chrono_literals;
using testing::Child;
using testing::TemporaryFolder;
using testing::TestTeam;

constexpr const char* kTeam = "ORVOTEST01";

// Invalidation reaches the broker asynchronously, so that a change that must
// not happen is watched for a while; the broker handles an ended connection
// within milliseconds.
constexpr auto kQuietWindow = 300ms;

// One runtime folder and one team for the whole test program: this process
// reads its trust anchors once, so the team's anchor must be in place before
// the first peer is checked, and stay.
class BrokerTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime = std::make_unique<TemporaryFolder>("orvo-broker-runtime");
    // Set before this process makes any service; the peers inherit it.
    ::setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    team = std::make_unique<TestTeam>(kTeam);
  }
  void TearDown() override {
    team.reset();
    runtime.reset();
  }

  static inline std::unique_ptr<TemporaryFolder> runtime;
  static inline std::unique_ptr<TestTeam> team;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerTestEnvironment);

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build signs this program as this identity's broker (see
    // orvo/broker/CMakeLists.txt), since the peers' clients check it.
    identity_ = OrvoIdentity{kTeam, "test.orvo.broker"};
    broker_ = Broker::make(identity_);
  }

  // A peer process signed as `identifier` by the test team.
  std::unique_ptr<Child> peer(const std::string& identifier) {
    const fs::path copy = folder_.path() / identifier;
    team_->sign(testing::builtTool("orvo_broker_test_peer"), copy, identifier);
    return startPeer(copy);
  }

  std::unique_ptr<Child> peerOfAnotherTeam(const std::string& identifier) {
    const fs::path copy = folder_.path() / ("other-" + identifier);
    team_->signAsOtherTeam(testing::builtTool("orvo_broker_test_peer"), copy, identifier,
                           "ORVOOTHER1");
    return startPeer(copy);
  }

  std::unique_ptr<Child> startPeer(const fs::path& executable) {
    return std::make_unique<Child>(
        executable, Child::Options{{executable.string(), identity_.teamID, identity_.appBundleID},
                                   testing::environmentWith({}),
                                   {}});
  }

  std::unique_ptr<Child> app() { return peer(identity_.appBundleID); }
  std::unique_ptr<Child> helper() { return peer(identity_.helperID()); }

  // Looks up over a fresh lookup connection.
  static std::string lookUp(Child& helper) {
    EXPECT_EQ(helper.ask("looker probe"), "ok");
    return helper.ask("lookup probe").value_or("no answer");
  }

  static bool becomes(Child& helper, const std::string& answer) {
    return testing::waitUntil([&] { return lookUp(helper) == answer; }, 2s);
  }

  static bool staysFor(Child& helper, const std::string& answer) {
    return !testing::waitUntil([&] { return lookUp(helper) != answer; }, kQuietWindow);
  }

  TestTeam* team_ = BrokerTestEnvironment::team.get();
  TemporaryFolder folder_;
  OrvoIdentity identity_;
  std::shared_ptr<Broker> broker_;
};

TEST_F(BrokerTest, LookupBeforeAnyPublishAnswersNil) {
  auto helperPeer = helper();
  EXPECT_EQ(lookUp(*helperPeer), "nil");
}

TEST_F(BrokerTest, LastPublisherWinsAndOnlyItsEndClearsTheEndpoint) {
  auto appPeer = app();
  auto helperPeer = helper();
  for (const char* line : {"listen E1", "listen E2", "publisher C1", "publisher C2"}) {
    ASSERT_EQ(appPeer->ask(line), "ok") << line;
  }
  ASSERT_EQ(appPeer->ask("publish C1 E1"), "reply YES");
  EXPECT_EQ(lookUp(*helperPeer), "endpoint E1");

  // C1 is still connected: the later publisher replaces it and hears YES.
  EXPECT_EQ(appPeer->ask("publish C2 E2"), "reply YES");
  EXPECT_EQ(lookUp(*helperPeer), "endpoint E2");

  ASSERT_EQ(appPeer->ask("end C1"), "ok");
  EXPECT_TRUE(staysFor(*helperPeer, "endpoint E2"));

  ASSERT_EQ(appPeer->ask("end C2"), "ok");
  EXPECT_TRUE(becomes(*helperPeer, "nil"));
}

TEST_F(BrokerTest, APublisherThatPublishesTwiceHoldsItsLatestEndpointUntilItEnds) {
  auto appPeer = app();
  auto helperPeer = helper();
  for (const char* line : {"listen E1", "listen E2", "publisher C1"}) {
    ASSERT_EQ(appPeer->ask(line), "ok") << line;
  }
  ASSERT_EQ(appPeer->ask("publish C1 E1"), "reply YES");
  ASSERT_EQ(appPeer->ask("publish C1 E2"), "reply YES");
  EXPECT_EQ(lookUp(*helperPeer), "endpoint E2");

  ASSERT_EQ(appPeer->ask("end C1"), "ok");
  EXPECT_TRUE(becomes(*helperPeer, "nil"));
}

TEST_F(BrokerTest, KillingThePublisherClearsTheEndpoint) {
  auto appPeer = app();
  auto helperPeer = helper();
  ASSERT_EQ(appPeer->ask("listen E1"), "ok");
  ASSERT_EQ(appPeer->ask("publisher C1"), "ok");
  ASSERT_EQ(appPeer->ask("publish C1 E1"), "reply YES");
  EXPECT_EQ(lookUp(*helperPeer), "endpoint E1");

  appPeer.reset();  // SIGKILL: its listener and C1 go with it
  EXPECT_TRUE(testing::waitUntil([&] { return lookUp(*helperPeer) == "nil"; }, 1s));
}

TEST_F(BrokerTest, EndingALookupConnectionChangesNothing) {
  auto appPeer = app();
  auto helperPeer = helper();
  ASSERT_EQ(appPeer->ask("listen E1"), "ok");
  ASSERT_EQ(appPeer->ask("publisher C1"), "ok");
  ASSERT_EQ(appPeer->ask("publish C1 E1"), "reply YES");

  ASSERT_EQ(helperPeer->ask("looker L1"), "ok");
  ASSERT_EQ(helperPeer->ask("lookup L1"), "endpoint E1");
  ASSERT_EQ(helperPeer->ask("end L1"), "ok");
  EXPECT_TRUE(staysFor(*helperPeer, "endpoint E1"));
}

TEST_F(BrokerTest, ALookupConnectionCannotPublish) {
  auto helperPeer = helper();
  ASSERT_EQ(helperPeer->ask("listen H1"), "ok");
  // The lookup interface has no publish request: the broker drops the
  // connection instead of answering, and stores nothing.
  EXPECT_EQ(helperPeer->ask("publish-on-lookup L1"), "failed ended");
  EXPECT_EQ(lookUp(*helperPeer), "nil");
}

TEST_F(BrokerTest, APublishAfterTheBrokerIsGoneAnswersNo) {
  auto appPeer = app();
  ASSERT_EQ(appPeer->ask("listen E1"), "ok");
  ASSERT_EQ(appPeer->ask("publisher C1"), "ok");
  ASSERT_EQ(appPeer->ask("publish C1 E1"), "reply YES");

  // The publish connection holds its handler, which holds the broker only
  // weakly; with the broker gone, a publish stores nothing.
  std::weak_ptr<Broker> gone = broker_;
  broker_.reset();
  ASSERT_TRUE(testing::waitUntil([&] { return gone.expired(); }));
  EXPECT_EQ(appPeer->ask("publish C1 E1"), "reply NO");
}

struct RoleCase {
  const char* name;
  bool asApp;          // signed with the app's identifier, else the helper's
  bool ofAnotherTeam;  // signed by another team
  const char* publishAnswer;
  const char* lookupAnswer;
};

void PrintTo(const RoleCase& value, std::ostream* out) { *out << value.name; }

class BrokerRoleTest : public BrokerTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(BrokerRoleTest, EachServiceAdmitsOnlyItsOwnPeer) {
  const RoleCase& role = GetParam();
  const std::string identifier = role.asApp ? identity_.appBundleID : identity_.helperID();
  auto subject = role.ofAnotherTeam ? peerOfAnotherTeam(identifier) : peer(identifier);
  ASSERT_EQ(subject->ask("listen E1"), "ok");
  ASSERT_EQ(subject->ask("publisher C1"), "ok");
  EXPECT_EQ(subject->ask("publish C1 E1"), role.publishAnswer);
  ASSERT_EQ(subject->ask("looker L1"), "ok");
  EXPECT_EQ(subject->ask("lookup L1"), role.lookupAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BrokerRoleTest,
    ::testing::Values(RoleCase{"App", true, false, "reply YES", "failed ended"},
                      RoleCase{"Helper", false, false, "failed ended", "nil"},
                      RoleCase{"AppOfAnotherTeam", true, true, "failed ended", "failed ended"},
                      RoleCase{"HelperOfAnotherTeam", false, true, "failed ended", "failed ended"}),
    [](const ::testing::TestParamInfo<RoleCase>& param) { return param.param.name; });

TEST(BrokerInterfaces, DeclareTheSelectorsAndKindsThePeersUse) {
  const auto* publish = BrokerPublishXPC::interface().method("publish:reply:");
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->arguments, std::vector<xpc::Kind>{xpc::Kind::endpoint});
  EXPECT_EQ(publish->replyArguments, std::vector<xpc::Kind>{xpc::Kind::boolean});
  EXPECT_EQ(BrokerPublishXPC::interface().methods().size(), 1u);

  const auto* lookup = BrokerLookupXPC::interface().method("lookupWithReply:");
  ASSERT_NE(lookup, nullptr);
  EXPECT_TRUE(lookup->arguments.empty());
  EXPECT_EQ(lookup->replyArguments, std::vector<xpc::Kind>{xpc::Kind::nullableEndpoint});
  EXPECT_EQ(BrokerLookupXPC::interface().method("publish:reply:"), nullptr);
  EXPECT_EQ(BrokerLookupXPC::interface().methods().size(), 1u);
}

}  // namespace
}  // namespace orvo
