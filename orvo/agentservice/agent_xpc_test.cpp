#include "orvo/agentservice/agent_xpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvo {
namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;

// Answers each request with its bytes reversed, so that a test sees both
// that the request arrived whole and that the answer came from here.
class ReversingAgent final : public OrvoAgentXPC {
 public:
  void perform(Bytes request, std::function<void(Bytes)> reply) override {
    reply(Bytes(request.rbegin(), request.rend()));
  }
};

class AgentDelegate final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener&,
                                 const std::shared_ptr<xpc::Connection>& connection) override {
    connection->setExportedInterface(OrvoAgentXPC::interface());
    connection->setExportedObject(std::make_shared<ReversingAgent>());
    connection->resume();
    return true;
  }
};

// What one call brought back, waited for with a bound.
class Answer {
 public:
  void set(std::optional<Bytes> bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
    ended_ = !answer_;
    done_.notify_all();
  }
  // The answer's bytes, or nothing when the connection ended or time ran out.
  std::optional<Bytes> wait() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, 5s, [&] { return answer_.has_value() || ended_; });
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Bytes> answer_;
  bool ended_ = false;
};

class OrvoAgentXPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_->setDelegate(delegate_);
    listener_->resume();
    connection_->setRemoteObjectInterface(OrvoAgentXPC::interface());
    connection_->resume();
  }
  void TearDown() override { connection_->invalidate(); }

  std::optional<Bytes> perform(Bytes request) {
    auto answer = std::make_shared<Answer>();
    OrvoAgentXPCProxy agent(
        connection_->remoteObjectProxy([answer] { answer->set(std::nullopt); }));
    agent.perform(std::move(request), [answer](Bytes bytes) { answer->set(std::move(bytes)); });
    return answer->wait();
  }

  std::shared_ptr<AgentDelegate> delegate_ = std::make_shared<AgentDelegate>();
  std::shared_ptr<xpc::Listener> listener_ = xpc::Listener::anonymous();
  std::shared_ptr<xpc::Connection> connection_ = xpc::Connection::make(listener_->endpoint());
};

TEST_F(OrvoAgentXPCTest, CarriesOneRequestAndOneAnswerAsBytes) {
  const std::vector<Bytes> requests = {
      toBytes(R"({"list":{"_0":{"client":{"via":"test"}}}})"),
      {},                              // empty bytes are bytes too
      {0x00, 0xFF, 0xC3, 0x28, 0x0A},  // not text at all
      Bytes(200 * 1024, 0x5A),         // more than one fragment on the wire
  };
  for (const Bytes& request : requests) {
    auto answer = perform(request);
    ASSERT_TRUE(answer) << request.size();
    EXPECT_EQ(*answer, Bytes(request.rbegin(), request.rend()));
  }
}

TEST_F(OrvoAgentXPCTest, ARequestBeyondTheMessageSizeIsNotSent) {
  OrvoAgentXPCProxy agent(connection_->remoteObjectProxy());
  EXPECT_THROW(agent.perform(Bytes(xpc::kMaxMessageBytes + 1), [](Bytes) {}),
               std::invalid_argument);
  // The connection is still good for the next request.
  EXPECT_EQ(perform({1, 2, 3}), (Bytes{3, 2, 1}));
}

TEST_F(OrvoAgentXPCTest, AnEndedConnectionReportsToTheProxysErrorHandler) {
  listener_->invalidate();
  connection_->invalidate();
  EXPECT_EQ(perform({1}), std::nullopt);
}

TEST(OrvoAgentXPCInterface, HasOnePerformMethodFromBytesToBytes) {
  const auto& methods = OrvoAgentXPC::interface().methods();
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_EQ(methods[0].selector, "perform:reply:");
  EXPECT_EQ(methods[0].arguments, std::vector<xpc::Kind>{xpc::Kind::bytes});
  EXPECT_EQ(methods[0].replyArguments, std::vector<xpc::Kind>{xpc::Kind::bytes});
}

}  // namespace
}  // namespace orvo
