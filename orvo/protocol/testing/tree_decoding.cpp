/*
 * The text becomes a JSON tree first, and a Reader then walks that tree into a default-built
 * value, with overload resolution on the target type picking the `read` for each level. Records,
 * lists, maps and the two message types call back into `read` for what they hold. A failure sets
 * one cause at the deepest point, and the callers above it add their own place names as they
 * return false. treeDecode then turns the cause and places into the reason text, so one Reader
 * serves one decode.
 */
#include "orvo/protocol/testing/tree_decoding.hpp"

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
#include "orvo/protocol/internal/json_parser.hpp"
#include "orvo/protocol/internal/protocol_values.hpp"
#include "orvo/protocol/internal/record_fields.hpp"

namespace orvo::AgentCoding::testing {
namespace {

using Json = nlohmann::json;

// Reported both when no known case name is present and when several are.
constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// Reads a parsed JSON value as a protocol value. Each `read` returns whether
// the JSON held the form of the expected type; on failure the reader keeps
// the cause and the members and elements it was inside.
class Reader {
 public:
  // Where and why reading failed: "list._0.client: missing or null".
  std::string reason() const {
    // Places were added from the inside out, so walking them backwards puts the outermost first:
    // {"client", "_0", "list"} becomes "list._0.client".
    std::string place;
    for (auto name = places_.rbegin(); name != places_.rend(); ++name) {
      if (!place.empty()) place += '.';
      place += *name;
    }
    // With no place recorded, the failure was at the root value, and the cause stands alone.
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
    // Integers and fractions both count as numbers here, so 5 and 5.0 read as the same date.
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
    // This test has to come first, because nlohmann also reports unsigned numbers as integers.
    // Read as int64, 18446744073709551615 would wrap to -1 and pass the range check below.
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
      // The range is checked before the cast, since converting a double that int32 cannot hold is
      // undefined behaviour. An infinity passes the whole-number test above and is stopped here.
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
      // Only elements that were read are in `out`, so its size is the index of the failing one:
      // with two read, the place is "2".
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
      // nlohmann's default objects iterate in ascending key order, the order of the target map, so
      // each new key belongs at the end and the hint spares a search.
      out.emplace_hint(out.end(), key, std::move(value));
    }
    return true;
  }

  // A record: each field's member looked up in turn, in field order.
  template <orvo::internal::ProtocolRecord Record>
  bool read(const Json& json, Record& out) {
    // Whether a field may be absent is settled at compile time by its descriptor. Members that no
    // field names are never looked up, so they cannot make the reading fail.
    return isObject(json) && orvo::internal::allFields<Record>([&](const auto& field) {
             if constexpr (std::decay_t<decltype(field)>::isOptional) {
               return optional(json, field.name, out.*field.member);
             } else {
               return required(json, field.name, out.*field.member);
             }
           });
  }

  bool read(const Json& json, AgentRequest& out) {
    const auto& names = orvo::internal::agentRequestCaseNames;
    std::size_t index = 0;
    const Json* value = soleCase(json, names, index);
    if (value == nullptr) return false;
    // The index found among the names also selects the variant alternative, so the name list and
    // the payload variant must keep the same order.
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
    // The cast relies on the response names standing in the order of the Case enumerators, counted
    // from zero.
    return readResponseCase(*value, static_cast<AgentResponse::Case>(index), out) ||
           failWithin(names[index]);
  }

 private:
  // Returns false so that a check can record its cause and leave in one expression.
  bool fail(std::string_view cause) {
    cause_ = cause;
    return false;
  }

  // Must be called after the inner failure has been recorded, as the order of calls is what makes
  // `places_` run from the inside out. The name is copied because it may view a temporary, such as
  // an element's index.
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
    // Reading into a local first means that `out` is never given a half-read value.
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
    // The loop runs over the known names and not over the members, which is why an unknown member
    // has no effect on the count. A known name whose value is null still counts, and casePayload
    // then refuses it as not an object.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto member = json.find(names[i]);
      if (member == json.end()) continue;
      // Points into the caller's tree, so it is valid only while that tree lives.
      found = &*member;
      index = i;
      ++count;
    }
    // With several matches `index` holds the last one, so callers must not use it when the result
    // is null.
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
    // If the case's value is not an object, the reason ends at the case name; if the payload is
    // missing or bad, `required` adds "_0" after it.
    return isObject(json) && required(json, "_0", out);
  }

  // Turns the run-time index into a compile-time one: the fold compares it with each alternative's
  // index and reads only the one that matches. An index beyond the last alternative leaves `ok`
  // false.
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
    // The variant is changed only once the payload has been read whole.
    out.emplace<Index>(std::move(payload));
    return true;
  }

  // Each case hands over its factory function, whose parameter type tells readResponse what
  // payload to read.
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
    // Reached only by a value that is none of the enumerators above.
    return false;
  }

  // T is deduced from `make`, so changing a factory's parameter type changes what is read from the
  // JSON.
  template <class T>
  bool readResponse(const Json& json, AgentResponse& out, AgentResponse (*make)(T)) {
    T payload{};
    if (!casePayload(json, payload)) return false;
    out = make(std::move(payload));
    return true;
  }

  // Set by `fail` and never cleared, so a Reader should not be reused after a failure.
  std::string cause_;
  // The members and elements that the failure was inside, innermost first.
  std::vector<std::string> places_;
};

}  // namespace

// Being noexcept, it turns any exception, such as one from a failed allocation, into an empty
// result. `reason` is cleared at the start, so it is empty after a success and also when parsing
// or reading throws.
template <ProtocolValue T>
std::optional<T> treeDecode(BytesView bytes, std::string& reason) noexcept {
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
    return std::nullopt;
  }
}

// The header only declares the template, so every type that callers decode must be instantiated
// here; one left out would fail at link time.
#define ORVO_TREE_DECODING_INSTANTIATE(Type) \
  template std::optional<Type> treeDecode<Type>(BytesView, std::string&) noexcept;

// Applies the macro to the protocol's own list of value types, so no second list has to be kept in
// step.
ORVO_PROTOCOL_VALUES(ORVO_TREE_DECODING_INSTANTIATE)

#undef ORVO_TREE_DECODING_INSTANTIATE

}  // namespace orvo::AgentCoding::testing
