/*
 * Takes in MCP messages, decides which revision each request is served under, and writes the
 * answers. handle passes a request to handleRequest, which builds a RequestContext from the
 * request's own _meta or from the earlier handshake; serve then picks the method. A tool call goes
 * on to startCall, which gives it a thread running runCall, while other requests are answered on
 * the reader's thread. mutex_ is not recursive: code that holds it sends with sendLocked, because
 * sendResult and sendError lock it themselves.
 */
#include "orvo/mcp/server.hpp"

#include <algorithm>

#include <exception>
#include <utility>

#include "orvo/mcp/tools.hpp"

namespace orvo::mcp {
namespace {

constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

constexpr std::string_view kInstructions =
    "Orvo keeps the user's API keys. Name keys by reference (list_keys), never by value: "
    "run_with_keys runs a command with them once the user agrees, and masks them in its "
    "output. Hand any key the user gives you to add_key, and report one you saw unmasked "
    "with report_exposure.";

// The agent protocol's name for requests that come through this server.
constexpr std::string_view kVia = "mcp";

// The pointer leads into params, so it holds only as long as the message does. A _meta that is no
// object counts as absent, which puts the request on the handshake path.
const Json* metaOf(const Json& params) {
  const auto meta = params.find("_meta");
  return meta != params.end() && meta->is_object() ? &*meta : nullptr;
}

Json perRequestRevisionNames() {
  Json names = Json::array();
  for (const Revision& revision : revisions()) {
    if (revision.perRequest) names.push_back(revision.name);
  }
  return names;
}

Json serverCapabilities() { return Json{{"tools", Json{{"listChanged", false}}}}; }

// The caching hints of the per-request generation's cacheable results (the
// discovery and the tool list). Both are the same for every user and change
// only with a new version of Orvo, which starts a new server, so any client
// may keep them; an hour bounds how long a client that outlives an upgrade
// keeps an old list.
void addCachingHints(Json& result) {
  result["ttlMs"] = 3'600'000;
  result["cacheScope"] = "public";
}

std::optional<std::string> clientName(const Json* info) {
  if (!info || !info->is_object()) return std::nullopt;
  const auto name = info->find("name");
  if (name == info->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace

// A Call moves from calls_, sometimes by way of cancelled_, to ended_. unique_ptr keeps its
// address the same through these moves, which matters because runCall holds a reference to it.
// dropped, ended, progress and waitingFor are read and written with mutex_ held.
struct Server::Call {
  Json id;
  ToolCall tool;
  RequestContext context;
  // Cancelled, or input ended: it sends nothing more.
  bool dropped = false;
  bool ended = false;
  double progress = 0;
  std::string waitingFor;
  // Declared last, so it is destroyed first: the jthread's destructor joins while the fields its
  // thread uses still exist.
  std::jthread thread;
};

Server::Server(Backend& backend, MessageSink& sink, ServerOptions options)
    : backend_(backend), sink_(sink), options_(std::move(options)) {
  keeper_ = std::jthread([this](std::stop_token stop) { keepCallsAlive(std::move(stop)); });
}

Server::~Server() { finish(); }

void Server::handle(std::string_view line) {
  reapEndedCalls();
  auto read = readMessage(line);
  if (auto* failure = std::get_if<ReadFailure>(&read)) {
    if (failure->answer) sendError(failure->id, failure->error);
    return;
  }
  const Incoming& message = std::get<Incoming>(read);
  try {
    switch (message.kind) {
      case Incoming::Kind::request: handleRequest(message); break;
      case Incoming::Kind::notification: handleNotification(message); break;
      case Incoming::Kind::response: note("Ignored a response: the server sends no requests."); break;
    }
  } catch (const std::exception&) {
    note("A message could not be handled.");
    if (message.kind == Incoming::Kind::request) {
      sendError(message.id, RpcError{errc::internalError, "The server could not handle the request."});
    }
  }
}

void Server::handleOversizedLine() {
  sendError(nullptr, RpcError{errc::invalidRequest, "The message is longer than the server reads."});
}

void Server::handleNotification(const Incoming& notification) {
  if (notification.method == "notifications/initialized") return;
  if (notification.method != "notifications/cancelled") return;
  const auto requestId = notification.params.find("requestId");
  if (requestId == notification.params.end()) return;
  std::lock_guard lock(mutex_);
  // Ids are compared by their JSON text, as startCall stores them. The number 1 and the string
  // "1", whose text includes the quotes, are therefore different calls.
  const auto found = calls_.find(requestId->dump());
  if (found == calls_.end()) return;  // ended already, or never known
  Call& call = *found->second;
  call.dropped = true;
  // request_stop runs the callbacks registered for this stop on the present thread, with mutex_
  // held. Such a callback must not report through CallContext, which locks mutex_ too.
  call.thread.request_stop();
  // The Call must outlive its thread, so it is kept. Destroying it here would join the thread
  // under mutex_, which runCall needs in order to end.
  cancelled_.push_back(std::move(found->second));
  calls_.erase(found);
}

void Server::handleRequest(const Incoming& request) {
  if (request.method == "initialize") return answerInitialize(request);

  RequestContext context;
  const Json* meta = metaOf(request.params);
  // The presence of this key alone picks the generation, and for this request only; a handshake
  // made earlier stays as it is.
  if (meta && meta->contains(kProtocolVersionKey)) {
    if (auto error = perRequestContext(request, context)) return sendError(request.id, *error);
  } else {
    if (request.method == "server/discover") {
      return sendError(request.id, RpcError{errc::invalidParams,
                                            "server/discover names the protocol version in "
                                            "params._meta (io.modelcontextprotocol/protocolVersion)."});
    }
    {
      std::lock_guard lock(mutex_);
      context.revision = handshake_;
      context.client = ClientInfo{std::string(kVia), handshakeClientName_.empty()
                                                         ? std::nullopt
                                                         : std::optional(handshakeClientName_)};
    }
    if (!context.revision) {
      if (request.method == "ping") return sendResult(request.id, context, Json::object());
      return sendError(request.id,
                       RpcError{errc::invalidRequest,
                                "Send initialize first, or name the protocol version in "
                                "params._meta (io.modelcontextprotocol/protocolVersion)."});
    }
  }
  if (meta) {
    const auto token = meta->find("progressToken");
    // A token of another type is ignored: it stays null in the context, and the request is served
    // without progress.
    if (token != meta->end() && (token->is_string() || token->is_number_integer())) {
      context.progressToken = *token;
    }
  }
  serve(request, context);
}

std::optional<RpcError> Server::perRequestContext(const Incoming& request,
                                                  RequestContext& context) {
  const Json& meta = *metaOf(request.params);
  const Json& version = meta.at(kProtocolVersionKey);
  if (!version.is_string()) {
    return RpcError{errc::invalidParams, "The protocol version in _meta is a text."};
  }
  const Revision* revision = findRevision(version.get<std::string>());
  // A handshake revision is refused here just as an unknown one is. 2025-11-25 in _meta gets this
  // error, whose data lists the names that would work.
  if (!revision || !revision->perRequest) {
    return RpcError{errc::unsupportedProtocolVersion, "Unsupported protocol version",
                    Json{{"supported", perRequestRevisionNames()}, {"requested", version}}};
  }
  const auto capabilities = meta.find(kClientCapabilitiesKey);
  if (capabilities == meta.end() || !capabilities->is_object()) {
    return RpcError{errc::invalidParams,
                    "The request's _meta lacks the client's capabilities "
                    "(io.modelcontextprotocol/clientCapabilities)."};
  }
  const auto info = meta.find(kClientInfoKey);
  context.revision = revision;
  context.client = ClientInfo{std::string(kVia), clientName(info == meta.end() ? nullptr : &*info)};
  return std::nullopt;
}

void Server::answerInitialize(const Incoming& request) {
  const auto asked = request.params.find("protocolVersion");
  if (asked == request.params.end() || !asked->is_string()) {
    return sendError(request.id, RpcError{errc::invalidParams,
                                          "initialize names the client's protocol version."});
  }
  const Revision* revision = findRevision(asked->get<std::string>());
  // A client that asks for 2025-03-26 gets it. One that asks for an unknown revision, or for
  // 2026-07-28, which has no handshake, is offered 2025-11-25.
  if (!revision || revision->perRequest) revision = &newestHandshakeRevision();
  const auto info = request.params.find("clientInfo");
  {
    std::lock_guard lock(mutex_);
    if (handshake_) {
      return sendLocked(errorLine(request.id, RpcError{errc::invalidRequest,
                                                       "The session is initialized already."}));
    }
    handshake_ = revision;
    handshakeClientName_ =
        clientName(info == request.params.end() ? nullptr : &*info).value_or(std::string());
  }
  RequestContext context{revision, {}, nullptr};
  sendResult(request.id, context,
             Json{{"protocolVersion", revision->name},
                  {"capabilities", serverCapabilities()},
                  {"serverInfo", serverInfo()},
                  {"instructions", kInstructions}});
}

void Server::serve(const Incoming& request, const RequestContext& context) {
  const Revision& revision = *context.revision;
  if (request.method == "ping" && !revision.perRequest) {
    return sendResult(request.id, context, Json::object());
  }
  if (request.method == "server/discover" && revision.perRequest) {
    Json discovered{{"supportedVersions", perRequestRevisionNames()},
                    {"capabilities", serverCapabilities()},
                    {"serverInfo", serverInfo()},
                    {"instructions", kInstructions}};
    addCachingHints(discovered);
    return sendResult(request.id, context, std::move(discovered));
  }
  if (request.method == "tools/list") {
    if (request.params.contains("cursor")) {
      return sendError(request.id, RpcError{errc::invalidParams,
                                            "No such cursor: the tools come in one page."});
    }
    Json listed{{"tools", toolDefinitions(revision)}};
    if (revision.perRequest) addCachingHints(listed);
    return sendResult(request.id, context, std::move(listed));
  }
  if (request.method == "tools/call") return startCall(request, context);
  // The name is not repeated: an answer never echoes what the agent wrote,
  // which might be a key pasted in the wrong place.
  sendError(request.id, RpcError{errc::methodNotFound, "Unknown method."});
}

void Server::startCall(const Incoming& request, const RequestContext& context) {
  const auto name = request.params.find("name");
  if (name == request.params.end() || !name->is_string()) {
    return sendError(request.id, RpcError{errc::invalidParams, "tools/call names its tool."});
  }
  if (!isToolName(name->get<std::string>())) {
    return sendError(request.id,
                     RpcError{errc::invalidParams, "Unknown tool; tools/list names the tools."});
  }
  auto call = std::make_unique<Call>();
  call->id = request.id;
  call->context = context;
  call->tool = ToolCall{name->get<std::string>(), request.params.value("arguments", Json::object()),
                        context.revision, context.client, options_.defaultFolder};

  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Cancelled calls count too, because their threads run until the backend returns. Without them,
  // an agent that calls and cancels in turn could pile up threads past the limit.
  if (calls_.size() + cancelled_.size() >= limits::callsInFlight) {
    return sendLocked(errorLine(request.id, RpcError{errc::internalError,
                                                     "Too many tool calls are running; try again "
                                                     "when one has ended."}));
  }
  const std::string key = request.id.dump();
  if (calls_.contains(key)) {
    return sendLocked(errorLine(request.id, RpcError{errc::invalidRequest,
                                                     "A call with this id is still running."}));
  }
  Call& started = *call;
  calls_.emplace(key, std::move(call));
  // mutex_ stays held while the thread is stored. A call that ends at once has to wait for it in
  // runCall before moving to ended_, so the Call is not reaped before its thread member is set.
  started.thread = std::jthread([this, &started](std::stop_token stop) { runCall(started, stop); });
}

// callTool runs with mutex_ free, so the reader and other calls go on. Everything from setting
// ended to the move into ended_ is one locked section: a cancellation either comes before it and
// drops the answer, or comes after it and no longer finds the call.
void Server::runCall(Call& call, std::stop_token stop) {
  CallContext context{stop, [this, &call](std::string_view waitingFor) {
                        std::lock_guard lock(mutex_);
                        if (call.ended || call.dropped) return;
                        call.waitingFor = waitingFor;
                        sendProgress(call);
                      }};
  std::variant<Json, RpcError> outcome;
  try {
    outcome = callTool(backend_, call.tool, context);
  } catch (const std::exception&) {
    note("A tool call failed inside the backend.");
    // An exception becomes a tool result marked isError, not a JSON-RPC error, and its own text is
    // left out of the answer.
    outcome = Json{{"content", Json::array({Json{{"type", "text"},
                                                 {"text", "The call failed inside Orvo."}}})},
                   {"isError", true}};
  }

  std::lock_guard lock(mutex_);
  call.ended = true;
  if (call.dropped) {
    note("Dropped the answer of a cancelled call.");
  } else if (auto* result = std::get_if<Json>(&outcome)) {
    sendLocked(resultLine(call.id, withResultFields(call.context, std::move(*result))));
  } else {
    sendLocked(errorLine(call.id, std::get<RpcError>(outcome)));
  }
  // The id alone is not enough. Say call 7 is cancelled and the agent starts another call 7: when
  // the first one ends, key 7 leads to the second. Comparing the pointers shows this, and the
  // first is then taken from cancelled_.
  if (const auto found = calls_.find(call.id.dump());
      found != calls_.end() && found->second.get() == &call) {
    // This thread cannot destroy its own Call, since the jthread inside would have to join itself.
    // It leaves the Call for reapEndedCalls.
    ended_.push_back(std::move(found->second));
    calls_.erase(found);
  } else {
    const auto cancelled = std::find_if(cancelled_.begin(), cancelled_.end(),
                                        [&](const auto& held) { return held.get() == &call; });
    ended_.push_back(std::move(*cancelled));
    cancelled_.erase(cancelled);
  }
  callEnded_.notify_all();
}

// Needs mutex_ held. Keep-alives and the backend's reports share one count, so it rises with each
// notification: a report after two keep-alives carries 3.
void Server::sendProgress(Call& call) {
  if (call.context.progressToken.is_null()) return;
  call.progress += 1;
  Json params{{"progressToken", call.context.progressToken}, {"progress", call.progress}};
  if (call.context.revision->progressMessage) {
    params["message"] = call.waitingFor.empty() ? std::string("Still running.") : call.waitingFor;
  }
  sendLocked(notificationLine("notifications/progress", std::move(params)));
}

void Server::keepCallsAlive(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so a spurious wake-up does not end the wait; the interval
    // or a stop request does. The interval is not tied to the start of a call, so a call's first
    // keep-alive can come sooner than a full interval.
    keepAliveWake_.wait_for(lock, stop, options_.keepAliveInterval, [] { return false; });
    if (stop.stop_requested()) break;
    for (auto& [key, call] : calls_) {
      if (!call->dropped && !call->ended) sendProgress(*call);
    }
  }
}

void Server::reapEndedCalls() {
  std::vector<std::unique_ptr<Call>> ended;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined after it, so that a join holds up no other call's
    // answer.
    ended.swap(ended_);
  }
  ended.clear();  // joins each thread, which has left runCall or is about to
}

void Server::finish() {
  {
    std::unique_lock lock(mutex_);
    finished_ = true;
    for (auto& [key, call] : calls_) {
      call->dropped = true;
      call->thread.request_stop();
    }
    // Cancelled calls are waited for as well, since their threads still use this object. The wait
    // has no time limit: a backend that is slow to heed the stop keeps finish here.
    callEnded_.wait(lock, [this] { return calls_.empty() && cancelled_.empty(); });
  }
  // Joined only after the lock is released, because the keeper must take mutex_ again to leave its
  // wait.
  keeper_.request_stop();
  if (keeper_.joinable()) keeper_.join();
  reapEndedCalls();
}

Json Server::withResultFields(const RequestContext& context, Json result) const {
  if (context.revision && context.revision->perRequest) {
    result["resultType"] = "complete";
    result["_meta"] = Json{{kServerInfoKey, serverInfo()}};
  }
  return result;
}

void Server::sendResult(const Json& id, const RequestContext& context, Json result) {
  Json complete = withResultFields(context, std::move(result));
  std::lock_guard lock(mutex_);
  sendLocked(resultLine(id, std::move(complete)));
}

void Server::sendError(const Json& id, const RpcError& error) {
  std::lock_guard lock(mutex_);
  sendLocked(errorLine(id, error));
}

// The caller holds mutex_. Every line to the sink passes through here, so this one test of
// finished_ silences the server after finish has begun.
void Server::sendLocked(const std::string& line) {
  if (finished_) return;
  sink_.send(line);
}

// Can run on the reader's thread or a call's, and in runCall also with mutex_ held, so diagnostic
// must cope with concurrent calls and must not call back into the server.
void Server::note(std::string_view text) const {
  if (options_.diagnostic) options_.diagnostic(text);
}

Json Server::serverInfo() const {
  return Json{{"name", "orvo"}, {"title", "Orvo"}, {"version", options_.version}};
}

}  // namespace orvo::mcp
