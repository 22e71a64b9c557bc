#include "orvo/protocol/agent_coding.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvo/base/base64.hpp"
#include "orvo/protocol/internal/case_names.hpp"
#include "orvo/protocol/internal/decoding.hpp"
#include "orvo/protocol/internal/json_parser.hpp"
#include "orvo/protocol/internal/json_writer.hpp"

namespace orvo::AgentCoding {
namespace {

using internal::JsonWriter;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Writing

// Writes each value in its JSON form, members of a record in field order.
class Encoder {
 public:
  bool failed() const { return out_.failed(); }
  Bytes take() { return out_.take(); }

  void write(const std::string& value) { out_.string(value); }
  void write(const Bytes& value) { out_.bytes(value); }
  void write(const Date& value) { out_.number(value.secondsSinceReferenceDate); }
  void write(const Uuid& value) { out_.string(value.string()); }
  void write(std::int32_t value) { out_.integer(value); }
  void write(bool value) { out_.boolean(value); }
  void write(ScanRequest::Kind value) { out_.string(rawValue(value)); }

  template <class T>
  void write(const std::vector<T>& list) {
    if constexpr (std::is_same_v<T, Bytes>) out_.reserve(base64Length(list));
    out_.beginArray();
    for (const T& element : list) write(element);
    out_.endArray();
  }

  template <class T>
  void write(const std::map<std::string, T>& map) {
    out_.beginObject();
    for (const auto& [key, value] : map) {
      out_.key(key);
      write(value);
    }
    out_.endObject();
  }

  void write(const CallerApp& value) {
    out_.beginObject();
    member("teamID", value.teamID);
    member("identifier", value.identifier);
    member("name", value.name);
    member("path", value.path);
    out_.endObject();
  }

  void write(const ClientInfo& value) {
    out_.beginObject();
    member("via", value.via);
    member("requestedBy", value.requestedBy);
    member("caller", value.caller);
    out_.endObject();
  }

  void write(const ListRequest& value) {
    out_.beginObject();
    member("cwd", value.cwd);
    member("client", value.client);
    out_.endObject();
  }

  void write(const RunRequest& value) {
    out_.beginObject();
    member("command", value.command);
    member("cwd", value.cwd);
    member("env", value.env);
    member("client", value.client);
    out_.endObject();
  }

  void write(const AddRequest& value) {
    out_.beginObject();
    member("project", value.project);
    member("name", value.name);
    member("value", value.value);
    member("path", value.path);
    member("client", value.client);
    out_.endObject();
  }

  void write(const ReplaceRequest& value) {
    out_.beginObject();
    member("reference", value.reference);
    member("value", value.value);
    member("client", value.client);
    out_.endObject();
  }

  void write(const DeleteRequest& value) {
    out_.beginObject();
    member("reference", value.reference);
    member("client", value.client);
    out_.endObject();
  }

  void write(const RunFinished& value) {
    out_.beginObject();
    member("runID", value.runID);
    member("exitCode", value.exitCode);
    member("timedOut", value.timedOut);
    out_.endObject();
  }

  void write(const ExposureReport& value) {
    out_.beginObject();
    member("text", value.text);
    member("note", value.note);
    member("cwd", value.cwd);
    member("client", value.client);
    out_.endObject();
  }

  void write(const ScanRequest& value) {
    out_.beginObject();
    member("kind", value.kind);
    member("tool", value.tool);
    member("texts", value.texts);
    member("cwd", value.cwd);
    member("client", value.client);
    out_.endObject();
  }

  void write(const ImportEnvRequest& value) {
    out_.beginObject();
    member("paths", value.paths);
    member("project", value.project);
    member("client", value.client);
    out_.endObject();
  }

  void write(const LeakScanCommand& value) {
    out_.beginObject();
    member("paths", value.paths);
    member("client", value.client);
    out_.endObject();
  }

  void write(const KeyListing& value) {
    out_.beginObject();
    member("reference", value.reference);
    member("project", value.project);
    member("name", value.name);
    member("path", value.path);
    member("updated", value.updated);
    member("matchesCwd", value.matchesCwd);
    member("exposed", value.exposed);
    out_.endObject();
  }

  void write(const RunGrant& value) {
    out_.beginObject();
    member("runID", value.runID);
    member("env", value.env);
    member("secrets", value.secrets);
    member("notes", value.notes);
    out_.endObject();
  }

  void write(const ScanResult& value) {
    out_.beginObject();
    member("masked", value.masked);
    member("blockedBy", value.blockedBy);
    out_.endObject();
  }

  void write(const AgentRequest& value) {
    std::visit([&](const auto& payload) { writeCase(value.caseName(), payload); }, value.payload);
  }

  void write(const AgentResponse& value) {
    const auto name =
        orvo::internal::agentResponseCaseNames[static_cast<std::size_t>(value.kind())];
    std::visit([&](const auto& payload) { writeCase(name, payload); }, value.payload);
  }

 private:
  template <class T>
  void member(std::string_view name, const T& value) {
    out_.member(name);
    write(value);
  }

  // An absent optional field has no member at all.
  template <class T>
  void member(std::string_view name, const std::optional<T>& value) {
    if (value) member(name, *value);
  }

  // An enumeration value: {"<case>":{"_0":<payload>}}.
  template <class T>
  void writeCase(std::string_view name, const T& payload) {
    out_.beginObject();
    out_.member(name);
    out_.beginObject();
    member("_0", payload);
    out_.endObject();
    out_.endObject();
  }

  // Room for a list of byte strings: their Base64, quotes and commas, with a
  // little to spare for the backslashes before "/" (one character in 64).
  static std::size_t base64Length(const std::vector<Bytes>& list) {
    std::size_t length = 2;
    for (const Bytes& bytes : list) length += (bytes.size() + 2) / 3 * 4 + 3;
    return length + length / 32;
  }

  JsonWriter out_;
};

template <class T>
Bytes encodeValue(const T& value) noexcept {
  try {
    Encoder encoder;
    encoder.write(value);
    if (encoder.failed()) return {};
    return encoder.take();
  } catch (...) {
    // Running out of memory is the one exception here; encode never fails
    // towards its caller, so it too gives empty bytes.
    return {};
  }
}

// ---------------------------------------------------------------------------
// Reading

constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// Reads a parsed JSON value as a protocol value. Each `read` returns whether
// the JSON held the form of the expected type; on failure the reader keeps
// the cause and the members and elements it was inside.
class Reader {
 public:
  // Where and why reading failed: "list._0.client: missing or null".
  std::string reason() const {
    std::string place;
    for (auto name = places_.rbegin(); name != places_.rend(); ++name) {
      if (!place.empty()) place += '.';
      place += *name;
    }
    return place.empty() ? cause_ : place + ": " + cause_;
  }

  bool read(const Json& json, std::string& out) {
    if (!json.is_string()) return fail("expected a string");
    out = json.get_ref<const std::string&>();
    return true;
  }

  bool read(const Json& json, Bytes& out) {
    if (!json.is_string()) return fail("expected a Base64 string");
    auto bytes = base64::decode(json.get_ref<const std::string&>());
    if (!bytes) return fail("not Base64");
    out = std::move(*bytes);
    return true;
  }

  bool read(const Json& json, Date& out) {
    if (!json.is_number()) return fail("expected a number");
    out = Date{json.get<double>()};
    return true;
  }

  bool read(const Json& json, Uuid& out) {
    if (!json.is_string()) return fail("expected a UUID string");
    const auto uuid = Uuid::parse(json.get_ref<const std::string&>());
    if (!uuid) return fail("not a UUID");
    out = *uuid;
    return true;
  }

  // An integer in the range of int32. A number written with a fraction or an
  // exponent counts when its value is a whole number ("1.0", "1e2"), as any
  // JSON number is just its value.
  bool read(const Json& json, std::int32_t& out) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    if (json.is_number_unsigned()) {
      const auto value = json.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(highest)) return fail("out of the range of int32");
      out = static_cast<std::int32_t>(value);
    } else if (json.is_number_integer()) {
      const auto value = json.get<std::int64_t>();
      if (value < lowest || value > highest) return fail("out of the range of int32");
      out = static_cast<std::int32_t>(value);
    } else if (json.is_number_float()) {
      const auto value = json.get<double>();
      if (value != std::trunc(value)) return fail("not an integer");
      if (value < lowest || value > highest) return fail("out of the range of int32");
      out = static_cast<std::int32_t>(value);
    } else {
      return fail("expected an integer");
    }
    return true;
  }

  bool read(const Json& json, bool& out) {
    if (!json.is_boolean()) return fail("expected true or false");
    out = json.get<bool>();
    return true;
  }

  bool read(const Json& json, ScanRequest::Kind& out) {
    if (!json.is_string()) return fail("expected a string");
    const auto kind = fromRawValue<ScanRequest::Kind>(json.get_ref<const std::string&>());
    if (!kind) return fail("not a kind of scan");
    out = *kind;
    return true;
  }

  template <class T>
  bool read(const Json& json, std::vector<T>& out) {
    if (!json.is_array()) return fail("expected an array");
    out.clear();
    out.reserve(json.size());
    for (const Json& element : json) {
      T value{};
      if (!read(element, value)) return failWithin(std::to_string(out.size()));
      out.push_back(std::move(value));
    }
    return true;
  }

  template <class T>
  bool read(const Json& json, std::map<std::string, T>& out) {
    if (!json.is_object()) return fail("expected an object");
    out.clear();
    for (const auto& [key, element] : json.items()) {
      T value{};
      if (!read(element, value)) return failWithin(key);
      out.emplace_hint(out.end(), key, std::move(value));
    }
    return true;
  }

  bool read(const Json& json, CallerApp& out) {
    return isObject(json) && required(json, "teamID", out.teamID) &&
           required(json, "identifier", out.identifier) && required(json, "name", out.name) &&
           required(json, "path", out.path);
  }

  bool read(const Json& json, ClientInfo& out) {
    return isObject(json) && required(json, "via", out.via) &&
           optional(json, "requestedBy", out.requestedBy) && optional(json, "caller", out.caller);
  }

  bool read(const Json& json, ListRequest& out) {
    return isObject(json) && optional(json, "cwd", out.cwd) && required(json, "client", out.client);
  }

  bool read(const Json& json, RunRequest& out) {
    return isObject(json) && required(json, "command", out.command) &&
           required(json, "cwd", out.cwd) && required(json, "env", out.env) &&
           required(json, "client", out.client);
  }

  bool read(const Json& json, AddRequest& out) {
    return isObject(json) && required(json, "project", out.project) &&
           required(json, "name", out.name) && required(json, "value", out.value) &&
           optional(json, "path", out.path) && required(json, "client", out.client);
  }

  bool read(const Json& json, ReplaceRequest& out) {
    return isObject(json) && required(json, "reference", out.reference) &&
           required(json, "value", out.value) && required(json, "client", out.client);
  }

  bool read(const Json& json, DeleteRequest& out) {
    return isObject(json) && required(json, "reference", out.reference) &&
           required(json, "client", out.client);
  }

  bool read(const Json& json, RunFinished& out) {
    return isObject(json) && required(json, "runID", out.runID) &&
           required(json, "exitCode", out.exitCode) && required(json, "timedOut", out.timedOut);
  }

  bool read(const Json& json, ExposureReport& out) {
    return isObject(json) && required(json, "text", out.text) && optional(json, "note", out.note) &&
           optional(json, "cwd", out.cwd) && required(json, "client", out.client);
  }

  bool read(const Json& json, ScanRequest& out) {
    return isObject(json) && required(json, "kind", out.kind) && optional(json, "tool", out.tool) &&
           required(json, "texts", out.texts) && optional(json, "cwd", out.cwd) &&
           required(json, "client", out.client);
  }

  bool read(const Json& json, ImportEnvRequest& out) {
    return isObject(json) && required(json, "paths", out.paths) &&
           optional(json, "project", out.project) && required(json, "client", out.client);
  }

  bool read(const Json& json, LeakScanCommand& out) {
    return isObject(json) && required(json, "paths", out.paths) &&
           required(json, "client", out.client);
  }

  bool read(const Json& json, KeyListing& out) {
    return isObject(json) && required(json, "reference", out.reference) &&
           required(json, "project", out.project) && required(json, "name", out.name) &&
           optional(json, "path", out.path) && optional(json, "updated", out.updated) &&
           required(json, "matchesCwd", out.matchesCwd) && required(json, "exposed", out.exposed);
  }

  bool read(const Json& json, RunGrant& out) {
    return isObject(json) && required(json, "runID", out.runID) && required(json, "env", out.env) &&
           required(json, "secrets", out.secrets) && required(json, "notes", out.notes);
  }

  bool read(const Json& json, ScanResult& out) {
    return isObject(json) && optional(json, "masked", out.masked) &&
           required(json, "blockedBy", out.blockedBy);
  }

  bool read(const Json& json, AgentRequest& out) {
    const auto& names = orvo::internal::agentRequestCaseNames;
    std::size_t index = 0;
    const Json* value = soleCase(json, names, index);
    if (value == nullptr) return false;
    return readRequestCase(
               *value, index, out.payload,
               std::make_index_sequence<std::variant_size_v<AgentRequest::Payload>>{}) ||
           failWithin(names[index]);
  }

  bool read(const Json& json, AgentResponse& out) {
    const auto& names = orvo::internal::agentResponseCaseNames;
    std::size_t index = 0;
    const Json* value = soleCase(json, names, index);
    if (value == nullptr) return false;
    return readResponseCase(*value, static_cast<AgentResponse::Case>(index), out) ||
           failWithin(names[index]);
  }

 private:
  bool fail(std::string_view cause) {
    cause_ = cause;
    return false;
  }

  bool failWithin(std::string_view place) {
    places_.emplace_back(place);
    return false;
  }

  bool isObject(const Json& json) { return json.is_object() || fail("expected an object"); }

  // A member that must be there, and not null.
  template <class T>
  bool required(const Json& object, std::string_view name, T& out) {
    const auto member = object.find(name);
    if (member == object.end() || member->is_null()) {
      fail("missing or null");
      return failWithin(name);
    }
    return read(*member, out) || failWithin(name);
  }

  // A member that may be missing or null, either of which reads as absent.
  template <class T>
  bool optional(const Json& object, std::string_view name, std::optional<T>& out) {
    const auto member = object.find(name);
    if (member == object.end() || member->is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!read(*member, value)) return failWithin(name);
    out = std::move(value);
    return true;
  }

  // The value of the one member of `json` that is named after a case, with
  // the case's index; members of other names do not count. Nothing when there
  // is no such member or more than one.
  const Json* soleCase(const Json& json, std::span<const std::string_view> names,
                       std::size_t& index) {
    if (!isObject(json)) return nullptr;
    const Json* found = nullptr;
    std::size_t count = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto member = json.find(names[i]);
      if (member == json.end()) continue;
      found = &*member;
      index = i;
      ++count;
    }
    if (count != 1) {
      fail(kInvalidNumberOfKeys);
      return nullptr;
    }
    return found;
  }

  // A case's value: an object whose member "_0" holds the payload; its other
  // members are ignored.
  template <class T>
  bool casePayload(const Json& json, T& out) {
    return isObject(json) && required(json, "_0", out);
  }

  template <std::size_t... Index>
  bool readRequestCase(const Json& json, std::size_t index, AgentRequest::Payload& out,
                       std::index_sequence<Index...>) {
    bool ok = false;
    ((index == Index ? (ok = readRequestAlternative<Index>(json, out)) : false), ...);
    return ok;
  }

  template <std::size_t Index>
  bool readRequestAlternative(const Json& json, AgentRequest::Payload& out) {
    std::variant_alternative_t<Index, AgentRequest::Payload> payload{};
    if (!casePayload(json, payload)) return false;
    out.emplace<Index>(std::move(payload));
    return true;
  }

  bool readResponseCase(const Json& json, AgentResponse::Case kind, AgentResponse& out) {
    using Case = AgentResponse::Case;
    switch (kind) {
      case Case::keys:
        return readResponse(json, out, &AgentResponse::keys);
      case Case::grant:
        return readResponse(json, out, &AgentResponse::grant);
      case Case::scanned:
        return readResponse(json, out, &AgentResponse::scanned);
      case Case::done:
        return readResponse(json, out, &AgentResponse::done);
      case Case::refused:
        return readResponse(json, out, &AgentResponse::refused);
      case Case::denied:
        return readResponse(json, out, &AgentResponse::denied);
      case Case::failure:
        return readResponse(json, out, &AgentResponse::failure);
    }
    return false;
  }

  template <class T>
  bool readResponse(const Json& json, AgentResponse& out, AgentResponse (*make)(T)) {
    T payload{};
    if (!casePayload(json, payload)) return false;
    out = make(std::move(payload));
    return true;
  }

  std::string cause_;
  // The members and elements that the failure was inside, innermost first.
  std::vector<std::string> places_;
};

}  // namespace

namespace internal {

template <ProtocolValue T>
std::optional<T> decodeExplaining(BytesView bytes, std::string& reason) noexcept {
  try {
    reason.clear();
    const auto json = internal::JsonParser::parse(asChars(bytes));
    if (!json) {
      reason = "not one JSON text";
      return std::nullopt;
    }
    Reader reader;
    T value{};
    if (!reader.read(*json, value)) {
      reason = reader.reason();
      return std::nullopt;
    }
    return value;
  } catch (...) {
    // Only memory running out can throw here: the parser reports malformed
    // input as nothing, and the reader checks every type before access.
    return std::nullopt;
  }
}

}  // namespace internal

template <ProtocolValue T>
std::optional<T> decode(BytesView bytes) noexcept {
  std::string reason;
  return internal::decodeExplaining<T>(bytes, reason);
}

#define ORVO_AGENT_CODING_INSTANTIATE(Type)                               \
  Bytes encode(const Type& value) noexcept { return encodeValue(value); } \
  template std::optional<Type> decode<Type>(BytesView) noexcept;          \
  template std::optional<Type> internal::decodeExplaining<Type>(BytesView, std::string&) noexcept;

ORVO_AGENT_CODING_INSTANTIATE(CallerApp)
ORVO_AGENT_CODING_INSTANTIATE(ClientInfo)
ORVO_AGENT_CODING_INSTANTIATE(ListRequest)
ORVO_AGENT_CODING_INSTANTIATE(RunRequest)
ORVO_AGENT_CODING_INSTANTIATE(AddRequest)
ORVO_AGENT_CODING_INSTANTIATE(ReplaceRequest)
ORVO_AGENT_CODING_INSTANTIATE(DeleteRequest)
ORVO_AGENT_CODING_INSTANTIATE(RunFinished)
ORVO_AGENT_CODING_INSTANTIATE(ExposureReport)
ORVO_AGENT_CODING_INSTANTIATE(ScanRequest)
ORVO_AGENT_CODING_INSTANTIATE(ImportEnvRequest)
ORVO_AGENT_CODING_INSTANTIATE(LeakScanCommand)
ORVO_AGENT_CODING_INSTANTIATE(AgentRequest)
ORVO_AGENT_CODING_INSTANTIATE(KeyListing)
ORVO_AGENT_CODING_INSTANTIATE(RunGrant)
ORVO_AGENT_CODING_INSTANTIATE(ScanResult)
ORVO_AGENT_CODING_INSTANTIATE(AgentResponse)

#undef ORVO_AGENT_CODING_INSTANTIATE

Bytes encode(ScanRequest::Kind value) noexcept { return encodeValue(value); }
template std::optional<ScanRequest::Kind> decode<ScanRequest::Kind>(BytesView) noexcept;
template std::optional<ScanRequest::Kind> internal::decodeExplaining<ScanRequest::Kind>(
    BytesView, std::string&) noexcept;

}  // namespace orvo::AgentCoding
