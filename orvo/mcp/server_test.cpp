#include "orvo/mcp/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvo/mcp/stdio.hpp"
#include "orvo/mcp/testing/fake_backend.hpp"

namespace orvo::mcp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// Keeps every line the server sends, and lets a test wait for one.
class RecordingSink final : public MessageSink {
 public:
  void send(std::string_view line) override {
    std::lock_guard lock(mutex_);
    const auto parsed = parseStrictJson(line);
    messages_.push_back(parsed ? *parsed : Json("not JSON: " + std::string(line)));
    arrived_.notify_all();
  }

  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // The answer to `id`, waiting for it up to a bound that only a hung
  // server reaches.
  Json answerTo(const Json& id) {
    std::unique_lock lock(mutex_);
    Json found;
    arrived_.wait_for(lock, 20s, [&] {
      for (const Json& message : messages_) {
        if (message.contains("id") && message["id"] == id) {
          found = message;
          return true;
        }
      }
      return false;
    });
    if (found.is_null()) ADD_FAILURE() << "no answer to " << id.dump();
    return found;
  }

  std::vector<Json> progressOf(const Json& token) {
    std::vector<Json> progress;
    for (const Json& message : messages()) {
      if (message.value("method", "") == "notifications/progress" &&
          message["params"]["progressToken"] == token) {
        progress.push_back(message["params"]);
      }
    }
    return progress;
  }

  void waitForProgress(const Json& token, std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 20s, [&] {
      std::size_t seen = 0;
      for (const Json& message : messages_) {
        seen += message.value("method", "") == "notifications/progress" &&
                message["params"]["progressToken"] == token;
      }
      return seen >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> messages_;
};

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::chrono::milliseconds keepAlive = 1h)
      : server_(backend_, sink_,
                ServerOptions{.version = "1.2.3",
                              .defaultFolder = "/work/shop",
                              .keepAliveInterval = keepAlive}) {}

  Json request(const Json& id, std::string_view method, std::string_view params = "{}") {
    server_.handle(R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"method":")" +
                   std::string(method) + R"(","params":)" + std::string(params) + "}");
    return sink_.answerTo(id);
  }

  void initialize(std::string_view version) {
    const Json answer = request(0, "initialize",
                                R"({"protocolVersion":")" + std::string(version) +
                                    R"(","capabilities":{},"clientInfo":{"name":"tester","version":"1"}})");
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    server_.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  void sendCall(const Json& id, std::string_view arguments, std::string_view meta = "") {
    server_.handle(R"({"jsonrpc":"2.0","id":)" + id.dump() +
                   R"(,"method":"tools/call","params":{"name":"run_with_keys","arguments":)" +
                   std::string(arguments) + (meta.empty() ? "" : ",") + std::string(meta) + "}}");
  }

  void waitUntilHolding() {
    for (int tries = 0; tries < 20000 && !backend_.holding(); ++tries) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(backend_.holding());
  }

  testing::FakeBackend backend_;
  RecordingSink sink_;
  Server server_;
};

TEST_F(ServerTest, InitializeAgreesOnTheClientsRevisionOrTheNewestOneItSpeaks) {
  struct Case {
    std::string asked;
    std::string agreed;
  };
  const Case cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2026-07-28", "2025-11-25"},  // per-request: never through the handshake
      {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    testing::FakeBackend backend;
    RecordingSink sink;
    Server server(backend, sink, ServerOptions{.version = "1.2.3"});
    server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                  c.asked + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    const Json result = sink.answerTo(1)["result"];
    EXPECT_EQ(result["protocolVersion"], c.agreed) << c.asked;
    EXPECT_EQ(result["serverInfo"]["name"], "orvo");
    EXPECT_EQ(result["serverInfo"]["version"], "1.2.3");
    EXPECT_TRUE(result["capabilities"].contains("tools"));
    EXPECT_FALSE(result.contains("resultType")) << "the handshake generation has none";
  }
}

TEST_F(ServerTest, BeforeInitializeOnlyPingIsAnswered) {
  EXPECT_EQ(request(1, "ping")["result"], Json::object());
  EXPECT_EQ(request(2, "tools/list")["error"]["code"], errc::invalidRequest);
  EXPECT_EQ(request(3, "tools/call", R"({"name":"list_keys"})")["error"]["code"],
            errc::invalidRequest);
  // A modern method without the modern _meta is malformed, not unknown.
  EXPECT_EQ(request(4, "server/discover")["error"]["code"], errc::invalidParams);
}

TEST_F(ServerTest, HandshakeSessionAnswersPingToolsAndUnknownMethods) {
  initialize("2025-06-18");
  EXPECT_EQ(request(1, "ping")["result"], Json::object());
  const Json list = request(2, "tools/list")["result"];
  EXPECT_EQ(list["tools"].size(), 5u);
  EXPECT_FALSE(list.contains("resultType"));
  EXPECT_EQ(request(3, "resources/list")["error"]["code"], errc::methodNotFound);
  EXPECT_EQ(request(4, "initialize", R"({"protocolVersion":"2025-06-18"})")["error"]["code"],
            errc::invalidRequest);
  EXPECT_EQ(request(5, "tools/list", R"({"cursor":"x"})")["error"]["code"], errc::invalidParams);
}

TEST_F(ServerTest, PerRequestRevisionIsServedWithoutHandshake) {
  const Json discovered = request("d", "server/discover", "{" + std::string(kModernMeta) + "}");
  const Json& result = discovered["result"];
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["supportedVersions"], Json::array({"2026-07-28"}));
  EXPECT_TRUE(result["capabilities"].contains("tools"));
  EXPECT_EQ(result["serverInfo"]["name"], "orvo");
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["version"], "1.2.3");
  EXPECT_EQ(result["cacheScope"], "public");
  EXPECT_GE(result["ttlMs"].get<std::int64_t>(), 0);

  const Json list = request(2, "tools/list", "{" + std::string(kModernMeta) + "}")["result"];
  EXPECT_EQ(list["resultType"], "complete");
  EXPECT_EQ(list["tools"].size(), 5u);
  EXPECT_EQ(list["cacheScope"], "public");

  const Json call = request(3, "tools/call",
                            R"({"name":"list_keys","arguments":{},)" + std::string(kModernMeta) + "}");
  EXPECT_EQ(call["result"]["resultType"], "complete");
  EXPECT_EQ(call["result"]["isError"], false);
}

TEST_F(ServerTest, PerRequestErrorsFollowTheRevision) {
  struct Case {
    std::string method;
    std::string meta;
    int code;
  };
  const Case cases[] = {
      {"tools/list",
       R"({"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}})",
       errc::unsupportedProtocolVersion},
      // A handshake revision cannot be named per request.
      {"tools/list",
       R"({"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}})",
       errc::unsupportedProtocolVersion},
      {"tools/list", R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})",
       errc::invalidParams},
      {"tools/list",
       R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]})",
       errc::invalidParams},
      {"tools/list",
       R"({"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}})",
       errc::invalidParams},
      // The per-request revision has no ping.
      {"ping",
       R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})",
       errc::methodNotFound},
      {"prompts/list",
       R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})",
       errc::methodNotFound},
  };
  int id = 100;
  for (const Case& c : cases) {
    const Json answer = request(++id, c.method, R"({"_meta":)" + c.meta + "}");
    EXPECT_EQ(answer["error"]["code"], c.code) << c.meta;
  }
  const Json unsupported = request("u", "tools/list",
                                   R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}})");
  EXPECT_EQ(unsupported["error"]["data"]["supported"], Json::array({"2026-07-28"}));
  EXPECT_EQ(unsupported["error"]["data"]["requested"], "1900-01-01");
}

TEST_F(ServerTest, BothGenerationsAreServedSideBySide) {
  initialize("2024-11-05");
  const Json legacy = request(1, "tools/list")["result"];
  const Json modern = request(2, "tools/list", "{" + std::string(kModernMeta) + "}")["result"];
  EXPECT_FALSE(legacy.contains("resultType"));
  EXPECT_FALSE(legacy.contains("ttlMs"));
  EXPECT_EQ(modern["resultType"], "complete");
  // Each under its own revision: 2024-11-05 tools have no annotations.
  EXPECT_FALSE(legacy["tools"][0].contains("annotations"));
  EXPECT_TRUE(modern["tools"][0].contains("annotations"));
}

TEST_F(ServerTest, MalformedLinesGetJsonRpcErrorsAndNotificationsNone) {
  server_.handle("{oops");
  server_.handle(R"({"jsonrpc":"2.0","method":"notifications/unknown"})");
  server_.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  server_.handle(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  server_.handleOversizedLine();
  server_.finish();
  const std::vector<Json> messages = sink_.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["error"]["code"], errc::parseError);
  EXPECT_EQ(messages[0]["id"], nullptr);
  EXPECT_EQ(messages[1]["error"]["code"], errc::invalidRequest);
}

TEST_F(ServerTest, RequestsAreAnsweredWhileACallRunsAndAnswersComeOutOfOrder) {
  initialize("2025-11-25");
  sendCall(10, R"({"command":"hold","env":{}})");
  waitUntilHolding();
  EXPECT_TRUE(request(11, "tools/list").contains("result"));
  EXPECT_TRUE(request(12, "ping").contains("result"));
  sendCall("fast", R"({"command":"print-env","env":{"K":"demo/github"}})");
  EXPECT_EQ(sink_.answerTo("fast")["result"]["isError"], false);
  backend_.release();
  const Json held = sink_.answerTo(10);
  EXPECT_EQ(held["result"]["structuredContent"]["output"], "held\n");

  std::vector<Json> order;
  for (const Json& message : sink_.messages()) {
    if (message.contains("id")) order.push_back(message["id"]);
  }
  EXPECT_EQ(order, (std::vector<Json>{0, 11, 12, "fast", 10}));
}

TEST_F(ServerTest, CancelledCallStopsAndIsNeverAnswered) {
  initialize("2025-06-18");
  sendCall(20, R"({"command":"hold","env":{}})");
  waitUntilHolding();
  server_.handle(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":20,"reason":"user"}})");
  // The call's stop reaches the backend, which gives up waiting.
  for (int tries = 0; tries < 20000 && backend_.holding(); ++tries) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(backend_.holding());
  // The id is free again once the call ended.
  sendCall(20, R"({"command":"print-env","env":{}})");
  EXPECT_TRUE(sink_.answerTo(20).contains("result"));
  server_.finish();
  int answers = 0;
  for (const Json& message : sink_.messages()) answers += message.value("id", Json()) == 20;
  EXPECT_EQ(answers, 1);
}

TEST_F(ServerTest, CancellingAnotherIdLeavesTheCallRunning) {
  initialize("2025-06-18");
  sendCall(30, R"({"command":"hold","env":{}})");
  waitUntilHolding();
  server_.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"30"}})");
  EXPECT_TRUE(request(31, "ping").contains("result"));
  EXPECT_TRUE(backend_.holding());
  backend_.release();
  EXPECT_TRUE(sink_.answerTo(30).contains("result"));
}

TEST_F(ServerTest, EndOfInputStopsRunningCallsWithoutAnswers) {
  initialize("2025-06-18");
  sendCall(40, R"({"command":"hold","env":{}})");
  waitUntilHolding();
  server_.finish();
  EXPECT_FALSE(backend_.holding());
  for (const Json& message : sink_.messages()) EXPECT_NE(message.value("id", Json()), 40);
}

TEST_F(ServerTest, CallsBeyondTheLimitAndRepeatedIdsAreRefused) {
  initialize("2025-06-18");
  sendCall(1000, R"({"command":"hold","env":{}})");
  sendCall(1000, R"({"command":"hold","env":{}})");
  EXPECT_EQ(sink_.answerTo(1000)["error"]["code"], errc::invalidRequest);
  for (std::size_t call = 1; call < limits::callsInFlight; ++call) {
    sendCall(1000 + call, R"({"command":"hold","env":{}})");
  }
  sendCall(2000, R"({"command":"hold","env":{}})");
  EXPECT_EQ(sink_.answerTo(2000)["error"]["code"], errc::internalError);
  backend_.release();
  EXPECT_TRUE(sink_.answerTo(1000 + limits::callsInFlight - 1).contains("result"));
}

class KeepAliveTest : public ServerTest {
 protected:
  KeepAliveTest() : ServerTest(5ms) {}
};

TEST_F(KeepAliveTest, WaitingCallSendsRisingProgressUntilItEnds) {
  struct Case {
    std::string revision;
    bool hasMessage;
  };
  for (const Case& c : {Case{"2024-11-05", false}, Case{"2025-11-25", true}}) {
    testing::FakeBackend backend;
    RecordingSink sink;
    Server server(backend, sink, ServerOptions{.keepAliveInterval = 5ms});
    server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                  c.revision + R"(","capabilities":{}}})");
    server.handle(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_with_keys",)"
        R"("arguments":{"command":"hold","env":{}},"_meta":{"progressToken":"tok"}}})");
    sink.waitForProgress("tok", 3);
    backend.release();
    sink.answerTo(1);
    server.finish();

    const std::vector<Json> progress = sink.progressOf("tok");
    ASSERT_GE(progress.size(), 3u) << c.revision;
    for (std::size_t at = 1; at < progress.size(); ++at) {
      EXPECT_GT(progress[at]["progress"].get<double>(), progress[at - 1]["progress"].get<double>());
    }
    EXPECT_EQ(progress[0].contains("message"), c.hasMessage) << c.revision;
    if (c.hasMessage) {
      EXPECT_EQ(progress[0]["message"], "Waiting for your answer in Orvo.");
    }
    // Nothing about the call after its answer.
    const std::vector<Json> messages = sink.messages();
    bool answered = false;
    for (const Json& message : messages) {
      if (message.value("id", Json()) == 1) answered = true;
      if (answered) {
        EXPECT_NE(message.value("method", ""), "notifications/progress");
      }
    }
  }
}

TEST_F(KeepAliveTest, CallWithoutProgressTokenSendsNoProgress) {
  initialize("2025-11-25");
  sendCall(1, R"({"command":"hold","env":{}})");
  waitUntilHolding();
  std::this_thread::sleep_for(30ms);
  backend_.release();
  sink_.answerTo(1);
  for (const Json& message : sink_.messages()) {
    EXPECT_NE(message.value("method", ""), "notifications/progress");
  }
}

TEST(ServeLines, ReadsLinesUntilTheEndAndSkipsOversizedOnes) {
  testing::FakeBackend backend;
  std::ostringstream out;
  StreamSink sink(out);
  Server server(backend, sink, ServerOptions{});
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\n" +
      std::string(limits::messageBytes + 10, 'x') +
      "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
  serveLines(in, server);
  std::istringstream lines(out.str());
  std::vector<Json> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(*parseStrictJson(line));
  ASSERT_EQ(answers.size(), 3u) << out.str();
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["error"]["code"], errc::invalidRequest);
  EXPECT_EQ(answers[2]["id"], 2);
}

}  // namespace
}  // namespace orvo::mcp
