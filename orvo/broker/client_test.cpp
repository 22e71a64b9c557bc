/*
 * Exercises the blocking calls against agents listening in this same process and against broker
 * services that nobody serves. `Served` joins an anonymous listener to a delegate that gives each
 * connection its own `Agent`, which answers or stays silent. The private runtime folder keeps a
 * real broker's sockets out of reach. Together the tests bring about a successful answer and every
 * `CallFailure` value.
 */
#include "orvo/broker/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvo/broker/testing/harness.hpp"
#include "orvo/agentservice/agent_xpc.hpp"

namespace orvo {
namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;

// A private runtime folder for the whole program, set before any service.
class PrivateRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<testing::TemporaryFolder>("orvo-client-runtime");
    ::setenv("XDG_RUNTIME_DIR", folder->path().c_str(), 1);
  }
  void TearDown() override { folder.reset(); }
  static inline std::unique_ptr<testing::TemporaryFolder> folder;
};

// Registered during static initialization, before any test runs; GoogleTest takes ownership of the
// object.
const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new PrivateRuntime);

// Answers with a fixed text, or keeps every reply unanswered.
class Agent final : public OrvoAgentXPC {
 public:
  explicit Agent(bool answers) : answers_(answers) {}
  void perform(Bytes request, std::function<void(Bytes)> reply) override {
    if (answers_) return reply(toBytes("answer to " + toString(request)));
    std::lock_guard lock(mutex_);
    // The reply is kept, neither called nor destroyed while the agent lives, so the client's own
    // timeout decides the outcome.
    held_.push_back(std::move(reply));
  }

 private:
  bool answers_;
  std::mutex mutex_;
  std::vector<std::function<void(Bytes)>> held_;
};

class AgentDelegate final : public xpc::ListenerDelegate {
 public:
  explicit AgentDelegate(bool answers) : answers_(answers) {}
  bool shouldAcceptNewConnection(xpc::Listener&,
                                 const std::shared_ptr<xpc::Connection>& connection) override {
    connection->setExportedInterface(OrvoAgentXPC::interface());
    connection->setExportedObject(std::make_shared<Agent>(answers_));
    connection->resume();
    return true;
  }

 private:
  bool answers_;
};

struct Served {
  // `listener` already exists here, as its default initializer runs before this body. Members are
  // destroyed in reverse order, so this reference to the listener goes before the one to the
  // delegate.
  explicit Served(bool answers) : delegate(std::make_shared<AgentDelegate>(answers)) {
    listener->setDelegate(delegate);
    listener->resume();
  }
  std::shared_ptr<AgentDelegate> delegate;
  std::shared_ptr<xpc::Listener> listener = xpc::Listener::anonymous();
};

// The agents of these tests are served by this unsigned test program.
const std::optional<std::string> kAnyServer = std::nullopt;

TEST(PerformAgentRequest, GivesTheAnswersBytes) {
  Served agent(true);
  auto answer = performAgentRequest(agent.listener->endpoint(), kAnyServer, toBytes("list"), 5s);
  ASSERT_TRUE(std::holds_alternative<Bytes>(answer));
  EXPECT_EQ(toString(std::get<Bytes>(answer)), "answer to list");
}

TEST(PerformAgentRequest, TimesOutWhenNoAnswerComes) {
  Served agent(false);
  auto answer = performAgentRequest(agent.listener->endpoint(), kAnyServer, toBytes("list"), 100ms);
  ASSERT_TRUE(std::holds_alternative<CallFailure>(answer));
  EXPECT_EQ(std::get<CallFailure>(answer), CallFailure::timedOut);
}

TEST(PerformAgentRequest, FailsWhenTheListenerIsGone) {
  Served agent(true);
  // Taken while the listener still runs, so the call gets a real endpoint with nobody behind it.
  // An endpoint has no service name to probe, hence `connectionEnded` below and not
  // `notListening`.
  const xpc::Endpoint endpoint = agent.listener->endpoint();
  agent.listener->invalidate();
  auto answer = performAgentRequest(endpoint, kAnyServer, toBytes("list"), 5s);
  ASSERT_TRUE(std::holds_alternative<CallFailure>(answer));
  EXPECT_EQ(std::get<CallFailure>(answer), CallFailure::connectionEnded);
}

TEST(PerformAgentRequest, SendsNothingToAServerThatFailsTheRequirement) {
  Served agent(true);
  // The agent would answer, so the failure comes from this requirement, which the unsigned test
  // program cannot meet.
  const std::optional<std::string> app =
      OrvoIdentity{"NOTEAM", "no.such.app"}.requirement("no.such.app");
  auto answer = performAgentRequest(agent.listener->endpoint(), app, toBytes("list"), 5s);
  ASSERT_TRUE(std::holds_alternative<CallFailure>(answer));
  EXPECT_EQ(std::get<CallFailure>(answer), CallFailure::untrustedService);
}

TEST(BrokerLookupClient, FailsAtOnceWhenNoBrokerServes) {
  BrokerLookupClient client(OrvoIdentity{"NOTEAM", "no.such.app"});
  // The five seconds are only an upper bound: waiting them out would give `timedOut` instead.
  auto found = client.lookup(5s);
  ASSERT_TRUE(std::holds_alternative<CallFailure>(found));
  EXPECT_EQ(std::get<CallFailure>(found), CallFailure::notListening);
}

TEST(BrokerPublishClient, ReportsTheEndOfItsConnectionOnce) {
  // Declared before `client`, whose destructor silences the callback that refers to this counter.
  std::atomic<int> ended{0};
  // Only lends an endpoint to publish; nothing connects to this agent.
  Served agent(true);
  BrokerPublishClient client(OrvoIdentity{"NOTEAM", "no.such.app"}, [&] { ++ended; });
  auto stored = client.publish(agent.listener->endpoint(), 5s);
  ASSERT_TRUE(std::holds_alternative<CallFailure>(stored));
  EXPECT_EQ(std::get<CallFailure>(stored), CallFailure::notListening);
  // The callback runs on another thread, possibly after `publish` has returned, so the count is
  // waited for.
  EXPECT_TRUE(testing::waitUntil([&] { return ended == 1; }));
  // The connection has already ended, so ending it again must not add a second report.
  client.invalidate();
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace orvo
