/*
 * Reads one line as a JSON-RPC message and writes the lines that go back. readMessage checks the
 * length, parses through StrictBuilder, and then checks the message's shape, giving either an
 * Incoming or a ReadFailure with the error to report. The order of its checks decides which id and
 * which error code an answer carries. The three line builders share dumpLine, which keeps a
 * message on one line.
 */
#include "orvo/mcp/message.hpp"

#include <set>
#include <utility>
#include <vector>

#include "orvo/mcp/limits.hpp"

namespace orvo::mcp {
namespace {

// nlohmann's tree builder, with the checks that make the reader strict: the
// depth of nesting and the uniqueness of each object's member names.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `false` turns off the tree builder's own exceptions, so errors come back as return values. The
  // tree is built in place, so `root` must outlive the builder.
  explicit StrictBuilder(Json& root) : tree_(root, false) {}

  // The scalar events go straight to the tree. A handler that returns false stops the parse.
  bool null() { return tree_.null(); }
  bool boolean(bool value) { return tree_.boolean(value); }
  bool number_integer(number_integer_t value) { return tree_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return tree_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return tree_.number_float(value, text);
  }
  bool string(string_t& value) { return tree_.string(value); }
  bool binary(binary_t& value) { return tree_.binary(value); }

  bool start_object(std::size_t size) {
    if (!enter()) return false;
    names_.emplace_back(std::set<std::string>{});
    return tree_.start_object(size);
  }
  bool key(string_t& name) {
    // The set belongs to the innermost object: {"a":{"a":1}} passes, while {"a":1,"a":2} stops
    // here. Names arrive with their escapes already decoded, so two spellings of one name also
    // collide.
    if (!names_.back()->insert(name).second) return false;
    return tree_.key(name);
  }
  bool end_object() {
    names_.pop_back();
    return tree_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!enter()) return false;
    // The empty entry makes an array count towards the depth, and keeps the pops in step with the
    // containers.
    names_.emplace_back(std::nullopt);
    return tree_.start_array(size);
  }
  bool end_array() {
    names_.pop_back();
    return tree_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Asked before the new container is added: with the limit at 64, the 64th level opens and the
  // 65th is refused.
  bool enter() const { return names_.size() < limits::nestingDepth; }

  nlohmann::detail::json_sax_dom_parser<Json> tree_;
  // For each open container, outermost first: an object's member names so
  // far, or nothing for an array.
  std::vector<std::optional<std::set<std::string>>> names_;
};

// Null and fractional ids are refused; 1.0 counts as fractional, because it is parsed as a
// floating-point number.
bool isValidId(const Json& id) { return id.is_string() || id.is_number_integer(); }

ReadFailure invalidRequest(Json id, std::string message) {
  return ReadFailure{std::move(id), RpcError{errc::invalidRequest, std::move(message)}};
}

std::string dumpLine(const Json& message) {
  // An indent of -1 writes no line breaks, and those inside strings are escaped, so one message
  // stays one line. `replace` puts U+FFFD for invalid UTF-8, where the default would throw.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<Json> parseStrictJson(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  try {
    // The last argument demands that the text ends after the value, so "{} {}" fails.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

std::variant<Incoming, ReadFailure> readMessage(std::string_view line) {
  // Checked before parsing, so an overlong line costs no tree. A line of exactly the limit is
  // read.
  if (line.size() > limits::messageBytes) {
    return invalidRequest(nullptr, "The message is longer than the server reads.");
  }
  std::optional<Json> parsed = parseStrictJson(line);
  if (!parsed) {
    return ReadFailure{nullptr, RpcError{errc::parseError, "The line is not one JSON value, or names a member twice, or nests too deep."}};
  }
  Json& message = *parsed;
  if (message.is_array()) {
    return invalidRequest(nullptr, "Batches are not accepted: send one message a line.");
  }
  if (!message.is_object()) return invalidRequest(nullptr, "A message is a JSON object.");

  const auto id = message.find("id");
  const bool hasId = id != message.end();
  // Settled before the checks that answer with it: an id of 7 is echoed, while a missing one or
  // 1.5 gives null.
  Json answerId = hasId && isValidId(*id) ? *id : Json(nullptr);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return invalidRequest(answerId, "The message is not JSON-RPC 2.0 (\"jsonrpc\": \"2.0\").");
  }
  const auto method = message.find("method");
  // With a method present the message counts as a call even if it also carries a result.
  if (method == message.end() && (message.contains("result") || message.contains("error"))) {
    // A response is never answered, whatever its id, so that two peers
    // cannot keep answering each other's errors.
    return Incoming{Incoming::Kind::response, answerId, {}, Json::object()};
  }
  if (hasId && !isValidId(*id)) {
    return invalidRequest(nullptr, "An id is a string or an integer.");
  }
  if (method == message.end()) return invalidRequest(answerId, "A request names its method.");
  const bool isRequest = hasId;
  if (!method->is_string()) {
    ReadFailure failure = invalidRequest(answerId, "A method is a string.");
    // Without an id this is a notification, and JSON-RPC does not answer those, even when they are
    // wrong.
    failure.answer = isRequest;
    return failure;
  }

  // Missing params become an empty object, so the caller gets an object either way.
  Json params = Json::object();
  if (const auto found = message.find("params"); found != message.end()) {
    if (!found->is_object()) {
      return ReadFailure{answerId, RpcError{errc::invalidParams, "The params are an object."},
                         isRequest};
    }
    params = std::move(*found);
  }
  return Incoming{isRequest ? Incoming::Kind::request : Incoming::Kind::notification,
                  isRequest ? std::move(*id) : Json(nullptr), method->get<std::string>(),
                  std::move(params)};
}

std::string resultLine(const Json& id, Json result) {
  return dumpLine(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string errorLine(const Json& id, const RpcError& error) {
  Json body{{"code", error.code}, {"message", error.message}};
  // The member is left out when there is no data, rather than written as null.
  if (error.data) body["data"] = *error.data;
  return dumpLine(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}});
}

// Carries no id, which tells the receiver not to answer.
std::string notificationLine(std::string_view method, Json params) {
  return dumpLine(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

}  // namespace orvo::mcp
