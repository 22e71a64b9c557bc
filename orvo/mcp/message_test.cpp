/*
 * Holds the reader and the writers of JSON-RPC lines to their rules by running tables of examples
 * through them. The strict parser comes first, then readMessage on broken lines and on good ones.
 * The last test closes the circle: it writes lines from awkward text and parses them back with
 * parseStrictJson, so writers and reader must agree on what a valid line is.
 */
#include "orvo/mcp/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvo/base/text.hpp"
#include "orvo/mcp/limits.hpp"

namespace orvo::mcp {
namespace {

// Arrays inside each other, one level for each unit of depth: nested(2) is [[]].
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseStrictJson, AcceptsWhatRfc8259AcceptsAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The two cases around limits::nestingDepth fix the limit as inclusive: that depth is still
  // read, one more is not. The bytes ED A0 80 would decode to U+D800, a surrogate, which valid
  // UTF-8 may not encode.
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,"é"]})", true},
      {R"({"a":1,"a":2})", false},              // a member named twice
      {R"({"a":{"b":1},"c":{"b":2}})", true},   // one name in two objects
      {R"([{"a":1},{"a":1}])", true},
      {"{\"a\":\"\xff\"}", false},              // not UTF-8
      {"{\"a\":\"\xed\xa0\x80\"}", false},      // a surrogate written as UTF-8
      {R"({"a":1} x)", false},                  // something after the value
      {"", false},
      {R"({"a":)", false},
      {nested(limits::nestingDepth), true},
      {nested(limits::nestingDepth + 1), false},
      {nested(100000), false},                  // deep enough to break a recursive reader
  };
  for (const Case& c : cases) {
    // Only the first 80 bytes go into a failure's text, since the deepest case is 200000
    // characters long.
    EXPECT_EQ(parseStrictJson(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
  }
}

TEST(ReadMessage, GivesTheErrorJsonRpcDefinesForEachBrokenLine) {
  struct Case {
    std::string line;
    int code;
    Json id;
    bool answered;
  };
  // The id expected is the one the agent can match to its request. It survives when the JSON
  // parses and the id itself is acceptable, so a missing jsonrpc still gives id 1, while 1.5 or an
  // object gives null. A second id breaks the parse as a whole, so neither 1 nor 2 is used. The
  // last line is blank, yet it expects invalidRequest and not parseError: its length decides
  // before its content does.
  const Case cases[] = {
      {"not json", errc::parseError, nullptr, true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2})", errc::parseError, nullptr, true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", errc::invalidRequest, nullptr, true},
      {R"("ping")", errc::invalidRequest, nullptr, true},
      {R"({"id":1,"method":"ping"})", errc::invalidRequest, 1, true},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", errc::invalidRequest, "a", true},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", errc::invalidRequest, nullptr, true},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", errc::invalidRequest, nullptr, true},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", errc::invalidRequest, nullptr, true},
      {R"({"jsonrpc":"2.0","id":7})", errc::invalidRequest, 7, true},
      {R"({"jsonrpc":"2.0","id":7,"method":3})", errc::invalidRequest, 7, true},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})", errc::invalidParams, 7, true},
      // A broken notification is never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":3})", errc::invalidParams,
       nullptr, false},
      {R"({"jsonrpc":"2.0","method":false})", errc::invalidRequest, nullptr, false},
      {std::string(limits::messageBytes + 1, ' '), errc::invalidRequest, nullptr, true},
  };
  for (const Case& c : cases) {
    const auto read = readMessage(c.line);
    const auto* failure = std::get_if<ReadFailure>(&read);
    // An assertion that ends the test, because the lines below dereference the pointer.
    ASSERT_NE(failure, nullptr) << c.line.substr(0, 80);
    EXPECT_EQ(failure->error.code, c.code) << c.line.substr(0, 80);
    EXPECT_EQ(failure->id, c.id) << c.line.substr(0, 80);
    EXPECT_EQ(failure->answer, c.answered) << c.line.substr(0, 80);
  }
}

TEST(ReadMessage, TellsRequestsNotificationsAndResponsesApart) {
  struct Case {
    std::string line;
    Incoming::Kind kind;
    Json id;
    std::string method;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Incoming::Kind::request, 1, "ping"},
      {R"({"jsonrpc":"2.0","id":"x-1","method":"tools/list","params":{}})",
       Incoming::Kind::request, "x-1", "tools/list"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       Incoming::Kind::notification, nullptr, "notifications/initialized"},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", Incoming::Kind::response, 4, ""},
      // An error answer to a line the client could not read has a null id;
      // it is a response all the same, and never answered.
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})",
       Incoming::Kind::response, nullptr, ""},
  };
  for (const Case& c : cases) {
    const auto read = readMessage(c.line);
    const auto* message = std::get_if<Incoming>(&read);
    ASSERT_NE(message, nullptr) << c.line;
    EXPECT_EQ(message->kind, c.kind) << c.line;
    EXPECT_EQ(message->id, c.id) << c.line;
    EXPECT_EQ(message->method, c.method) << c.line;
    // Holds for the cases without params too, so handlers can search params without first asking
    // whether it was sent.
    EXPECT_TRUE(message->params.is_object()) << c.line;
  }
}

TEST(MessageLines, AreOneLineOfValidUtf8WhateverTheTextsHold) {
  // A line feed would split the message in two on a transport of one message a line, and FF and FE
  // occur nowhere in valid UTF-8. The text goes into a result, an error's message and data, and a
  // notification's params.
  const std::string text = "line one\nline two \xff\xfe end\r";
  const std::string lines[] = {
      resultLine(1, Json{{"text", text}}),
      errorLine("a", RpcError{errc::internalError, text, Json{{"more", text}}}),
      notificationLine("notifications/progress", Json{{"message", text}}),
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(text::isValidUtf8(line)) << line;
    const auto read = parseStrictJson(line);
    ASSERT_TRUE(read.has_value()) << line;
    EXPECT_EQ((*read)["jsonrpc"], "2.0");
  }
}

}  // namespace
}  // namespace orvo::mcp
