// JSON-RPC 2.0 messages as the MCP server reads and writes them: one
// message a line, UTF-8 (the stdio transport of MCP).
//
// readMessage is the one reader of what an agent sends. It accepts exactly
// one JSON value per line and holds it to JSON-RPC 2.0 and to MCP's stricter
// rules: an id is a string or an integer, never null; params, when present,
// are an object. The JSON itself is read strictly (RFC 8259): valid UTF-8
// only, no duplicate member names (a message with two "name" members means
// different things to different readers), at most limits::nestingDepth
// levels. A line that breaks a rule gives the error response that JSON-RPC
// defines for it, or nothing for a broken notification, which JSON-RPC
// never answers.
//
//   auto read = readMessage(line);
//   if (auto* failure = std::get_if<ReadFailure>(&read)) {
//     if (failure->answer) send(errorLine(failure->id, failure->error));
//   } else {
//     const Incoming& message = std::get<Incoming>(read);
//     …
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace orvo::mcp {

using Json = nlohmann::json;

// The error codes of JSON-RPC 2.0 and those MCP adds.
namespace errc {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
// MCP: the request names a protocol version the server does not serve.
inline constexpr int unsupportedProtocolVersion = -32022;
}  // namespace errc

struct RpcError {
  int code = errc::internalError;
  std::string message;
  std::optional<Json> data = std::nullopt;
};

struct Incoming {
  enum class Kind { request, notification, response };

  Kind kind = Kind::request;
  Json id;             // a request's or response's id; null for a notification
  std::string method;  // empty for a response
  Json params = Json::object();  // the params object; empty when absent
};

// A line that is no acceptable message: the error to answer with, and the
// id to answer to (null when it could not be read). `answer` is false for a
// broken notification, which gets no answer.
struct ReadFailure {
  Json id;
  RpcError error;
  bool answer = true;
};

// The message on `line` (without its line end). Never throws.
std::variant<Incoming, ReadFailure> readMessage(std::string_view line);

// Parses `text` as one JSON value under the rules above; nothing when it
// breaks one. Never throws.
std::optional<Json> parseStrictJson(std::string_view text);

// The lines of a result, an error and a notification, without a line end.
// Texts that are not valid UTF-8 are written with U+FFFD in place of the
// bad bytes, so every line is valid UTF-8. Never throw.
std::string resultLine(const Json& id, Json result);
std::string errorLine(const Json& id, const RpcError& error);
std::string notificationLine(std::string_view method, Json params);

}  // namespace orvo::mcp
