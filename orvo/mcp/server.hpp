// Server: the MCP server's message handling, both protocol generations.
//
// It takes one line at a time (handle), from one reader thread, and writes
// every answer and notification through a MessageSink. How a request is
// served depends on the request (revision.hpp):
//   - `initialize` opens the handshake generation: the answer names the
//     client's revision when the server speaks it, else the newest handshake
//     revision; later requests without a revision in their _meta are served
//     under it. Before it, only `ping` is answered.
//   - a request whose params._meta names io.modelcontextprotocol/
//     protocolVersion is served on its own under that revision (2026-07-28),
//     with the client's capabilities from the same _meta; an unknown revision
//     gets UnsupportedProtocolVersionError (-32022) listing those served.
//     `server/discover` belongs to this generation; `ping` does not.
//   Both generations may be served by one process at once.
//
// tools/call runs on a thread of its own, so that the reader goes on: a
// request that arrives during a call is answered at once, and answers come
// out in the order the calls end, each with its id. notifications/cancelled
// stops a call (its CallContext::stop) and drops its answer. A call whose
// request asked for progress (params._meta.progressToken) sends
// notifications/progress each keepAliveInterval while it runs, and when the
// backend says what it waits for; no call is ever timed out by the server.
//
// Concurrency: `mutex_` guards the session, the calls and the sink; the
// sink is written only with it held, so lines never interleave. The backend
// is called without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvo/mcp/backend.hpp"
#include "orvo/mcp/limits.hpp"
#include "orvo/mcp/message.hpp"
#include "orvo/mcp/revision.hpp"

namespace orvo::mcp {

// Where the server's lines go, one message each, without a line end.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void send(std::string_view line) = 0;
};

struct ServerOptions {
  // The version in serverInfo.
  std::string version = {};
  // The folder of a call that names none.
  std::string defaultFolder = {};
  std::chrono::milliseconds keepAliveInterval = limits::keepAliveInterval;
  // Receives a line for the operator about what the server ignored or
  // could not do; never a key's text. May be empty.
  std::function<void(std::string_view)> diagnostic = {};
};

class Server {
 public:
  Server(Backend& backend, MessageSink& sink, ServerOptions options);
  // Stops the calls still running and waits for them (see finish).
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles the message on `line` (without its line end). Never throws.
  void handle(std::string_view line);

  // Answers a line that was longer than limits::messageBytes, of which the
  // reader kept nothing.
  void handleOversizedLine();

  // The end of input: stops every call still running, drops their answers,
  // and waits for their threads. Nothing is sent after it returns.
  void finish();

 private:
  struct Call;
  // What a request is served under.
  struct RequestContext {
    const Revision* revision = nullptr;
    ClientInfo client;
    Json progressToken;  // null when the request asked for no progress
  };

  void handleRequest(const Incoming& request);
  void handleNotification(const Incoming& notification);
  void answerInitialize(const Incoming& request);
  std::optional<RpcError> perRequestContext(const Incoming& request, RequestContext& context);
  void serve(const Incoming& request, const RequestContext& context);
  void startCall(const Incoming& request, const RequestContext& context);
  void runCall(Call& call, std::stop_token stop);
  void sendProgress(Call& call);
  void keepCallsAlive(std::stop_token stop);
  void reapEndedCalls();

  // `result` with what its generation adds to every result (resultType and
  // the server's identity, for the per-request generation).
  Json withResultFields(const RequestContext& context, Json result) const;
  void sendResult(const Json& id, const RequestContext& context, Json result);
  void sendError(const Json& id, const RpcError& error);
  void sendLocked(const std::string& line);
  void note(std::string_view text) const;
  Json serverInfo() const;

  Backend& backend_;
  MessageSink& sink_;
  const ServerOptions options_;

  std::mutex mutex_;
  std::condition_variable_any keepAliveWake_;
  std::condition_variable_any callEnded_;
  // The revision the handshake agreed on; nullptr before `initialize`.
  const Revision* handshake_ = nullptr;
  std::string handshakeClientName_;
  // The calls running, by their id's JSON text.
  std::map<std::string, std::unique_ptr<Call>> calls_;
  // Calls that ended, whose threads the reader joins.
  std::vector<std::unique_ptr<Call>> ended_;
  // Calls the agent cancelled that have not ended yet: their ids are free
  // for new calls at once, as the agent may reuse one as soon as it has
  // cancelled it, and their answers are dropped.
  std::vector<std::unique_ptr<Call>> cancelled_;
  bool finished_ = false;
  std::jthread keeper_;
};

}  // namespace orvo::mcp
