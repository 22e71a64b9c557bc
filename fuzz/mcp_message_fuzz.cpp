// The MCP server's reader of agents' messages, and the server behind it.
//
// Any bytes, read as one line, give either a message or the error that
// JSON-RPC defines, without a crash; and a line the strict reader accepts
// is one that nlohmann's own parser reads to the same value (strict reading
// only refuses more).
//
// The same bytes, split into lines and fed to a server over the fake
// backend (two fake keys) and then ended, give only lines that are one
// JSON-RPC 2.0 message each, in valid UTF-8: a response with an id and
// either a result or an error, or a progress notification. No part of a
// fake key's value stands in them unless the input itself held that part:
// what the backend gives (a run's output, its answers) is always masked.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/text.hpp"
#include "orvo/mcp/message.hpp"
#include "orvo/mcp/server.hpp"
#include "orvo/mcp/testing/fake_backend.hpp"

namespace {

using orvo::mcp::Json;

// Enough lines for a handshake and a few calls; more only slows the fuzzer.
constexpr std::size_t kMaxLines = 16;

class CollectingSink final : public orvo::mcp::MessageSink {
 public:
  void send(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

void checkReader(std::string_view line) {
  const auto read = orvo::mcp::readMessage(line);
  if (const auto* failure = std::get_if<orvo::mcp::ReadFailure>(&read)) {
    ORVO_FUZZ_CHECK(failure->id.is_null() || failure->id.is_string() ||
                    failure->id.is_number_integer());
    ORVO_FUZZ_CHECK(failure->error.code <= -32600 || failure->error.code == -32700);
  }
  if (const auto strict = orvo::mcp::parseStrictJson(line)) {
    const Json loose = Json::parse(line, nullptr, false);
    ORVO_FUZZ_CHECK(!loose.is_discarded());
    ORVO_FUZZ_CHECK(loose == *strict);
  }
}

void checkAnswer(const std::string& line, std::string_view input) {
  ORVO_FUZZ_CHECK(line.find('\n') == std::string::npos);
  ORVO_FUZZ_CHECK(orvo::text::isValidUtf8(line));
  const auto message = orvo::mcp::parseStrictJson(line);
  ORVO_FUZZ_CHECK(message.has_value() && message->is_object());
  ORVO_FUZZ_CHECK(message->value("jsonrpc", "") == "2.0");
  if (message->contains("method")) {
    ORVO_FUZZ_CHECK((*message)["method"] == "notifications/progress");
  } else {
    ORVO_FUZZ_CHECK(message->contains("id"));
    ORVO_FUZZ_CHECK(message->contains("result") != message->contains("error"));
  }
  for (const std::string_view value :
       {orvo::mcp::testing::kStripeValue, orvo::mcp::testing::kGithubValue}) {
    using orvo::mcp::testing::holdsPartOf;
    ORVO_FUZZ_CHECK(!holdsPartOf(line, value) || holdsPartOf(input, value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkReader(input);

  orvo::mcp::testing::FakeBackend backend;
  CollectingSink sink;
  {
    orvo::mcp::Server server(backend, sink, orvo::mcp::ServerOptions{});
    std::size_t lines = 0;
    for (std::size_t begin = 0; begin <= input.size() && lines < kMaxLines; ++lines) {
      std::size_t end = input.find('\n', begin);
      if (end == std::string_view::npos) end = input.size();
      server.handle(input.substr(begin, end - begin));
      begin = end + 1;
    }
    server.finish();
  }
  for (const std::string& line : sink.lines()) checkAnswer(line, input);
  return 0;
}
