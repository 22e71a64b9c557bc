#include "orvo/protocol/agent_coding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvo/base/base64.hpp"
#include "orvo/protocol/internal/case_names.hpp"
#include "orvo/protocol/internal/decoding.hpp"
#include "orvo/protocol/internal/json_reader.hpp"
#include "orvo/protocol/internal/json_writer.hpp"
#include "orvo/protocol/internal/protocol_values.hpp"
#include "orvo/protocol/internal/record_fields.hpp"

namespace orvo::AgentCoding {
namespace {

using internal::JsonWriter;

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

  // A record: its fields in field order, an absent optional one left out.
  // Out of line, one function per record: inlined into the writers of
  // lists, it left the writing of each text out of line instead, and
  // slower.
  template <orvo::internal::ProtocolRecord Record>
  [[gnu::noinline]] void write(const Record& value) {
    out_.beginObject();
    orvo::internal::forEachField<Record>(
        [&](const auto& field) { member(field.name, value.*field.member); });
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

using internal::JsonNumber;
using internal::JsonReader;
using JsonKind = JsonReader::Kind;

constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// Why a value was refused: the cause, and the members and elements it was
// inside, innermost first.
struct Refusal {
  std::string_view cause;
  std::vector<std::string> places;
};

// A record's member, to be read into `out`: one that must be there and not
// null, or one that may be missing or null, either of which reads as absent.
template <class T>
struct Required {
  std::string_view name;
  T& out;
};

template <class T>
struct Optional {
  std::string_view name;
  std::optional<T>& out;
};

template <class T>
Required<T> required(std::string_view name, T& out) {
  return {name, out};
}

// The member of `record` that `field` (an internal::FieldAt) describes.
template <class Field, class Record>
auto memberOf(Field field, Record& record) {
  if constexpr (Field::isOptional) {
    return Optional<typename Field::Type>{field.name, record.*field.member};
  } else {
    return Required<typename Field::Type>{field.name, record.*field.member};
  }
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && internal::json_tokens::sameBytes(a.data(), b.data(), a.size());
}

// The index of `name` among `names`, or the number of names.
template <std::size_t N>
std::size_t indexOf(std::string_view name, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  while (index < N && !sameName(names[index], name)) ++index;
  return index;
}

// What the last occurrence of a record's member held.
enum class MemberState : std::uint8_t { absent, null, read, refused };

// The refusals of a record's members, by member index; empty, and without
// an allocation, unless some member was refused. The list is made only
// then, so that the many records read whole only test a pointer, here and
// when they are done.
class MemberRefusals {
 public:
  void keep(std::size_t index, Refusal&& refusal) {
    forget(index);
    if (!refusals_) refusals_ = std::make_unique<List>();
    refusals_->emplace_back(index, std::move(refusal));
  }

  void forget(std::size_t index) {
    if (!refusals_) return;
    std::erase_if(*refusals_, [index](const auto& entry) { return entry.first == index; });
  }

  Refusal take(std::size_t index) {
    if (!refusals_) return {};
    for (auto& [member, refusal] : *refusals_) {
      if (member == index) return std::move(refusal);
    }
    return {};
  }

 private:
  using List = std::vector<std::pair<std::size_t, Refusal>>;
  std::unique_ptr<List> refusals_;
};

// Reads a JSON text straight into a protocol value, one JSON value at a
// time, without building a tree. Each `read` consumes one whole value and
// returns whether it held the form of the expected type. A value of another
// form is still checked to its end, as the whole text must be one JSON text
// whatever it holds; the decoder then keeps the cause and the members and
// elements it was inside. A text that is not JSON breaks the JsonReader,
// which makes every read false.
//
// Members come in any order, and of a name that comes twice the last
// occurrence counts. So a record's members are read as they come and judged
// once its object has ended, in field order: the first field that is
// missing, null though required, or whose value was refused, is what the
// record is refused for, as when the fields are looked up one by one.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : json_(text) {}

  // Whether the text held nothing after the value read; false too when it
  // was not JSON at all.
  bool finish() { return json_.finish(); }

  // Where and why reading failed: "list._0.client: missing or null".
  std::string reason() const {
    std::string place;
    for (auto name = refusal_.places.rbegin(); name != refusal_.places.rend(); ++name) {
      if (!place.empty()) place += '.';
      place += *name;
    }
    return place.empty() ? std::string(refusal_.cause) : place + ": " + std::string(refusal_.cause);
  }

  bool read(std::string& out) {
    if (json_.peek() != JsonKind::string) return refuse("expected a string");
    return json_.readString(out);
  }

  bool read(Bytes& out) {
    if (json_.peek() != JsonKind::string) return refuse("expected a Base64 string");
    std::string_view text;
    if (!json_.readString(text)) return false;
    auto bytes = base64::decode(text);
    if (!bytes) return fail("not Base64");
    out = std::move(*bytes);
    return true;
  }

  bool read(Date& out) {
    if (json_.peek() != JsonKind::number) return refuse("expected a number");
    JsonNumber number;
    if (!json_.readNumber(number)) return false;
    out = Date{number.asDouble()};
    return true;
  }

  bool read(Uuid& out) {
    if (json_.peek() != JsonKind::string) return refuse("expected a UUID string");
    std::string_view text;
    if (!json_.readString(text)) return false;
    const auto uuid = Uuid::parse(text);
    if (!uuid) return fail("not a UUID");
    out = *uuid;
    return true;
  }

  // An integer in the range of int32. A number written with a fraction or an
  // exponent counts when its value is a whole number ("1.0", "1e2"), as any
  // JSON number is just its value.
  bool read(std::int32_t& out) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    if (json_.peek() != JsonKind::number) return refuse("expected an integer");
    JsonNumber number;
    if (!json_.readNumber(number)) return false;
    switch (number.kind) {
      case JsonNumber::Kind::unsignedInteger:
        if (number.unsignedValue > static_cast<std::uint64_t>(highest)) {
          return fail("out of the range of int32");
        }
        out = static_cast<std::int32_t>(number.unsignedValue);
        return true;
      case JsonNumber::Kind::signedInteger:
        if (number.signedValue < lowest || number.signedValue > highest) {
          return fail("out of the range of int32");
        }
        out = static_cast<std::int32_t>(number.signedValue);
        return true;
      case JsonNumber::Kind::floating:
        break;
    }
    const double value = number.floatingValue;
    if (value != std::trunc(value)) return fail("not an integer");
    if (value < lowest || value > highest) return fail("out of the range of int32");
    out = static_cast<std::int32_t>(value);
    return true;
  }

  bool read(bool& out) {
    if (json_.peek() != JsonKind::boolean) return refuse("expected true or false");
    return json_.readBoolean(out);
  }

  bool read(ScanRequest::Kind& out) {
    if (json_.peek() != JsonKind::string) return refuse("expected a string");
    std::string_view text;
    if (!json_.readString(text)) return false;
    const auto kind = fromRawValue<ScanRequest::Kind>(text);
    if (!kind) return fail("not a kind of scan");
    out = *kind;
    return true;
  }

  // Elements are read up to the first one refused; the rest are only
  // checked.
  template <class T>
  bool read(std::vector<T>& out) {
    if (json_.peek() != JsonKind::array) return refuse("expected an array");
    out.clear();
    if (!json_.enterArray()) return false;
    bool refused = false;
    bool first = true;
    while (json_.nextElement(first)) {
      if (refused) {
        if (!json_.skipValue()) return false;
        continue;
      }
      const std::size_t before = json_.remaining();
      if (read(out.emplace_back())) {
        if constexpr (!std::is_same_v<T, Bytes> && !std::is_same_v<T, std::string>) {
          if (out.size() == 1) reserveLike(out, before - json_.remaining());
        }
        continue;
      }
      out.pop_back();
      if (json_.broken()) return false;
      refused = true;
    }
    if (json_.broken()) return false;
    return !refused || failWithin(std::to_string(out.size()));
  }

  // Room for the records of the array, once its first one is read: a
  // record is large and its text short, so growing the vector would move
  // every record, and for a long list take and touch fresh memory more than
  // once. The records left are taken to be as long as the first, with a
  // quarter to spare. (Lists of texts and byte strings grow as they come:
  // their text is long, and their elements cheap to move.) As the first
  // record was read whole, its text is at least as long as the shortest
  // record of its kind, so the room stays in proportion to the text.
  template <class T>
  void reserveLike(std::vector<T>& out, std::size_t firstText) {
    const std::size_t ahead = json_.remaining() / firstText;
    out.reserve(1 + ahead + ahead / 4);
  }

  // A map is refused for the refused entry whose key sorts first, as its
  // entries are looked at in key order; of a key that comes twice the last
  // value counts.
  template <class T>
  bool read(std::map<std::string, T>& out) {
    if (json_.peek() != JsonKind::object) return refuse("expected an object");
    if (!json_.enterObject()) return false;
    out.clear();
    std::map<std::string, Refusal> refused;
    bool first = true;
    std::string_view name;
    while (json_.nextMember(first, name)) {
      std::string key(name);
      T value{};
      if (read(value)) {
        refused.erase(key);
        out.insert_or_assign(std::move(key), std::move(value));
      } else if (json_.broken()) {
        return false;
      } else {
        refused.insert_or_assign(std::move(key), std::move(refusal_));
      }
    }
    if (json_.broken()) return false;
    if (refused.empty()) return true;
    auto& [key, refusal] = *refused.begin();
    refusal_ = std::move(refusal);
    return failWithin(key);
  }

  // A record: its members as readRecord finds them, one for each field.
  // Out of line, one function per record, as the writer's are: inlined
  // into the readers of lists, it made them slower.
  template <orvo::internal::ProtocolRecord Record>
  [[gnu::noinline]] bool read(Record& out) {
    return orvo::internal::applyFields<Record>(
        [&](const auto&... fields) { return readRecord(memberOf(fields, out)...); });
  }

  bool read(AgentRequest& out) {
    return readEnumeration(orvo::internal::agentRequestCaseNames, [&](std::size_t index) {
      return readRequestCase(
          index, out.payload,
          std::make_index_sequence<std::variant_size_v<AgentRequest::Payload>>{});
    });
  }

  bool read(AgentResponse& out) {
    return readEnumeration(orvo::internal::agentResponseCaseNames, [&](std::size_t index) {
      return readResponseCase(static_cast<AgentResponse::Case>(index), out);
    });
  }

 private:
  bool fail(std::string_view cause) {
    refusal_.cause = cause;
    refusal_.places.clear();
    return false;
  }

  bool failWithin(std::string_view place) {
    refusal_.places.emplace_back(place);
    return false;
  }

  // Refuses the value that comes next, once it is checked to its end.
  bool refuse(std::string_view cause) { return json_.skipValue() && fail(cause); }

  template <class... Members>
  bool readRecord(Members... members) {
    if (json_.peek() != JsonKind::object) return refuse("expected an object");
    if (!json_.enterObject()) return false;
    const std::tuple<Members...> list(members...);
    const std::array<std::string_view, sizeof...(Members)> names = {members.name...};
    constexpr auto indices = std::index_sequence_for<Members...>{};
    std::array<MemberState, sizeof...(Members)> states{};
    MemberRefusals refusals;
    // Members mostly come in field order, so the field after the last one
    // read is tried first.
    std::size_t next = 0;
    bool first = true;
    std::string_view name;
    bool expected = false;
    while (next < names.size() ? json_.nextMember(first, name, names[next], expected)
                               : json_.nextMember(first, name)) {
      const std::size_t index = expected ? next : indexOf(name, names);
      expected = false;
      if (index == names.size()) {
        if (!json_.skipValue()) return false;
        continue;
      }
      readMember(index, list, states, refusals, indices);
      if (json_.broken()) return false;
      next = index + 1;
    }
    if (json_.broken()) return false;
    return judgeMembers(list, states, refusals, indices);
  }

  // Reads the value of the member of the given index into its field.
  template <class List, class States, std::size_t... Index>
  void readMember(std::size_t index, const List& list, States& states, MemberRefusals& refusals,
                  std::index_sequence<Index...>) {
    ((index == Index ? readField(std::get<Index>(list), states[Index], Index, refusals) : void()),
     ...);
  }

  template <class T>
  void readField(const Required<T>& member, MemberState& state, std::size_t index,
                 MemberRefusals& refusals) {
    if (json_.peek() == JsonKind::null) {
      if (json_.readNull()) state = MemberState::null;
      refusals.forget(index);
      return;
    }
    noteRead(read(member.out), state, index, refusals);
  }

  template <class T>
  void readField(const Optional<T>& member, MemberState& state, std::size_t index,
                 MemberRefusals& refusals) {
    if (json_.peek() == JsonKind::null) {
      if (json_.readNull()) state = MemberState::null;
      member.out.reset();
      refusals.forget(index);
      return;
    }
    noteRead(read(member.out.emplace()), state, index, refusals);
  }

  // Taken for every member read; inlined always, as the compiler would
  // leave it out of line in the large functions that read records.
  [[gnu::always_inline]] void noteRead(bool read, MemberState& state, std::size_t index,
                                       MemberRefusals& refusals) {
    if (read) {
      state = MemberState::read;
      refusals.forget(index);
    } else if (!json_.broken()) {
      state = MemberState::refused;
      refusals.keep(index, std::move(refusal_));
    }
  }

  // The record as its fields, looked at in order, make it: refused for the
  // first one that is missing, null though required, or refused.
  template <class List, class States, std::size_t... Index>
  bool judgeMembers(const List& list, const States& states, MemberRefusals& refusals,
                    std::index_sequence<Index...>) {
    return (judge(std::get<Index>(list), states[Index], Index, refusals) && ...);
  }

  // Inlined always, as every member of every record is judged, and the
  // members mostly were read.
  template <class T>
  [[gnu::always_inline]] bool judge(const Required<T>& member, MemberState state, std::size_t index,
                                    MemberRefusals& refusals) {
    return state == MemberState::read || refuseFor(member.name, state, index, refusals);
  }

  template <class T>
  [[gnu::always_inline]] bool judge(const Optional<T>& member, MemberState state, std::size_t index,
                                    MemberRefusals& refusals) {
    if (state == MemberState::absent || state == MemberState::null) {
      member.out.reset();
      return true;
    }
    return state == MemberState::read || refuseFor(member.name, state, index, refusals);
  }

  // Refuses the record for a member that was not read: refused, or else
  // required and missing or null.
  [[gnu::noinline]] bool refuseFor(std::string_view name, MemberState state, std::size_t index,
                                   MemberRefusals& refusals) {
    if (state == MemberState::refused) {
      refusal_ = refusals.take(index);
    } else {
      fail("missing or null");
    }
    return failWithin(name);
  }

  // An enumeration: an object of which exactly one member is named after a
  // case, whatever other members it has; `readCase` reads that member's
  // value as the case of the given index. A case name that comes twice is
  // one member, whose last value counts.
  template <std::size_t N, class ReadCase>
  bool readEnumeration(const std::array<std::string_view, N>& names, ReadCase readCase) {
    if (json_.peek() != JsonKind::object) return refuse("expected an object");
    if (!json_.enterObject()) return false;
    std::array<bool, N> named{};
    std::size_t distinct = 0;
    std::size_t index = 0;
    std::optional<Refusal> refused;
    bool first = true;
    std::string_view name;
    while (json_.nextMember(first, name)) {
      const std::size_t at = indexOf(name, names);
      if (at == N) {
        if (!json_.skipValue()) return false;
        continue;
      }
      if (!named[at]) {
        named[at] = true;
        ++distinct;
      }
      // A second case makes the object refused, whatever the values hold.
      if (distinct > 1) {
        if (!json_.skipValue()) return false;
        continue;
      }
      index = at;
      if (readCase(index)) {
        refused.reset();
      } else if (json_.broken()) {
        return false;
      } else {
        refused = std::move(refusal_);
      }
    }
    if (json_.broken()) return false;
    if (distinct != 1) return fail(kInvalidNumberOfKeys);
    if (!refused) return true;
    refusal_ = std::move(*refused);
    return failWithin(names[index]);
  }

  // A case's value: an object whose member "_0" holds the payload; its other
  // members are ignored.
  template <class T>
  bool casePayload(T& out) {
    return readRecord(required("_0", out));
  }

  template <std::size_t... Index>
  bool readRequestCase(std::size_t index, AgentRequest::Payload& out,
                       std::index_sequence<Index...>) {
    bool ok = false;
    ((index == Index ? (ok = readRequestAlternative<Index>(out)) : false), ...);
    return ok;
  }

  template <std::size_t Index>
  bool readRequestAlternative(AgentRequest::Payload& out) {
    std::variant_alternative_t<Index, AgentRequest::Payload> payload{};
    if (!casePayload(payload)) return false;
    out.emplace<Index>(std::move(payload));
    return true;
  }

  bool readResponseCase(AgentResponse::Case kind, AgentResponse& out) {
    using Case = AgentResponse::Case;
    switch (kind) {
      case Case::keys:
        return readResponse(out, &AgentResponse::keys);
      case Case::grant:
        return readResponse(out, &AgentResponse::grant);
      case Case::scanned:
        return readResponse(out, &AgentResponse::scanned);
      case Case::done:
        return readResponse(out, &AgentResponse::done);
      case Case::refused:
        return readResponse(out, &AgentResponse::refused);
      case Case::denied:
        return readResponse(out, &AgentResponse::denied);
      case Case::failure:
        return readResponse(out, &AgentResponse::failure);
    }
    return false;
  }

  template <class T>
  bool readResponse(AgentResponse& out, AgentResponse (*make)(T)) {
    T payload{};
    if (!casePayload(payload)) return false;
    out = make(std::move(payload));
    return true;
  }

  JsonReader json_;
  Refusal refusal_;
};

}  // namespace

namespace internal {

template <ProtocolValue T>
std::optional<T> decodeExplaining(BytesView bytes, std::string& reason) noexcept {
  try {
    reason.clear();
    Decoder decoder(asChars(bytes));
    T value{};
    const bool read = decoder.read(value);
    // A text that is not one JSON text is refused as such, whatever else
    // was wrong with it.
    if (!decoder.finish()) {
      reason = "not one JSON text";
      return std::nullopt;
    }
    if (!read) {
      reason = decoder.reason();
      return std::nullopt;
    }
    return value;
  } catch (...) {
    // Only memory running out can throw here: malformed input breaks the
    // reader, and every value's type is checked before it is read.
    return std::nullopt;
  }
}

}  // namespace internal

template <ProtocolValue T>
std::optional<T> decode(BytesView bytes) noexcept {
  std::string reason;
  return internal::decodeExplaining<T>(bytes, reason);
}

#define ORVO_AGENT_CODING_INSTANTIATE(Type)                                            \
  Bytes encode(internal::EncodeParameter<Type> value) noexcept { return encodeValue(value); } \
  template std::optional<Type> decode<Type>(BytesView) noexcept;                       \
  template std::optional<Type> internal::decodeExplaining<Type>(BytesView, std::string&) noexcept;

ORVO_PROTOCOL_VALUES(ORVO_AGENT_CODING_INSTANTIATE)

#undef ORVO_AGENT_CODING_INSTANTIATE

}  // namespace orvo::AgentCoding
