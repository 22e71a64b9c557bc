// The protocol's strict JSON readers against nlohmann::json::parse.
//
// JsonReader, which the decoder walks token by token, accepts exactly the
// texts that JsonParser accepts, whatever the bytes, and reads the same
// values from them (walked here into a tree of the same kind), whether its
// caller reads every value or skips them.
//
// The strict parser promises to accept exactly the texts nlohmann accepts,
// with the same value, except where its header says otherwise: it refuses a
// zero byte (nlohmann stops reading there), nesting deeper than kMaxDepth,
// a number too large for any double (nlohmann reads it as infinity), and a
// number beyond even the range of long double, whose exponent runs to
// thousands (nlohmann reads it as zero or infinity). So for any input that is
// valid UTF-8 without a zero byte, both accept or both refuse, unless one of
// those differences applies, and the values they accept are the same, down
// to the kind of each number (unsigned, signed or floating point). Input that
// is not valid UTF-8 must only not crash the strict parser.
//
// Read as the inside of a string, from just after its opening quote, any
// input gives what the reader of strings that goes a byte at a time
// (protocol/testing) gives: the same text and the same length, or a fault
// for both, unescaped into a buffer that earlier inputs were unescaped into.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/text.hpp"
#include "orvo/protocol/internal/json_parser.hpp"
#include "orvo/protocol/internal/json_reader.hpp"
#include "orvo/protocol/internal/json_tokens.hpp"
#include "orvo/protocol/testing/bytewise_json_string.hpp"

namespace {

using Json = nlohmann::json;
using orvo::AgentCoding::internal::JsonNumber;
using orvo::AgentCoding::internal::JsonParser;
using orvo::AgentCoding::internal::JsonReader;

// The nesting of containers in `value` (a scalar has none), and whether it
// holds a number that is not finite.
struct Shape {
  std::size_t depth = 0;
  bool infinite = false;
};

Shape shapeOf(const Json& value) {
  Shape shape;
  if (value.is_number_float()) shape.infinite = !std::isfinite(value.get<double>());
  if (!value.is_structured()) return shape;
  for (const Json& element : value) {
    const Shape inner = shapeOf(element);
    if (inner.depth > shape.depth) shape.depth = inner.depth;
    shape.infinite = shape.infinite || inner.infinite;
  }
  shape.depth += 1;
  return shape;
}

// The value's text with every number written by its kind, so that equal
// texts mean equal values of equal kinds (1, 1.0 and -0.0 all differ).

// Whether a number token outside the strings of `text` is beyond the range
// of long double. Only a text that nlohmann accepted is looked at, so its
// strings are well formed.
bool holdsNumberBeyondLongDouble(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      const std::string_view token = text.substr(i, end - i);
      long double value = 0;
      const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
      if (result.ec == std::errc::result_out_of_range) return true;
      i += token.size() - 1;
    }
  }
  return false;
}

// The value at the reader's place, read into `out` as JsonParser would
// have it.
bool readValue(JsonReader& reader, Json& out) {
  switch (reader.peek()) {
    case JsonReader::Kind::object: {
      if (!reader.enterObject()) return false;
      out = Json::object();
      bool first = true;
      std::string_view name;
      while (reader.nextMember(first, name)) {
        const std::string key(name);
        Json value;
        if (!readValue(reader, value)) return false;
        out[key] = std::move(value);
      }
      return !reader.broken();
    }
    case JsonReader::Kind::array: {
      if (!reader.enterArray()) return false;
      out = Json::array();
      bool first = true;
      while (reader.nextElement(first)) {
        Json value;
        if (!readValue(reader, value)) return false;
        out.push_back(std::move(value));
      }
      return !reader.broken();
    }
    case JsonReader::Kind::string: {
      std::string text;
      if (!reader.readString(text)) return false;
      out = std::move(text);
      return true;
    }
    case JsonReader::Kind::number: {
      JsonNumber number;
      if (!reader.readNumber(number)) return false;
      out = JsonParser::valueOf(number);
      return true;
    }
    case JsonReader::Kind::boolean: {
      bool value = false;
      if (!reader.readBoolean(value)) return false;
      out = value;
      return true;
    }
    case JsonReader::Kind::null:
      out = nullptr;
      return reader.readNull();
    case JsonReader::Kind::invalid:
      break;
  }
  return false;
}

void checkReader(std::string_view text, const std::optional<Json>& strict) {
  JsonReader reader(text);
  Json value;
  const bool read = readValue(reader, value) && reader.finish();
  ORVO_FUZZ_CHECK(read == strict.has_value());
  if (read) ORVO_FUZZ_CHECK(value.dump() == strict->dump());

  JsonReader skipping(text);
  ORVO_FUZZ_CHECK((skipping.skipValue() && skipping.finish()) == strict.has_value());
}

void checkString(std::string_view input) {
  namespace json_tokens = orvo::AgentCoding::internal::json_tokens;
  const auto expected = orvo::AgentCoding::testing::readStringBytewise(input);
  const char* const end = input.data() + input.size();
  static std::string scratch;
  const char* at = input.data();
  std::string_view text;
  const bool read = json_tokens::readStringText(at, end, scratch, text);
  ORVO_FUZZ_CHECK(read == expected.has_value());
  if (read) {
    ORVO_FUZZ_CHECK(text == expected->text);
    ORVO_FUZZ_CHECK(static_cast<std::size_t>(at - input.data()) == expected->length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkString(text);
  const std::optional<Json> strict = JsonParser::parse(text);
  checkReader(text, strict);
  if (text.find('\0') != std::string_view::npos || !orvo::text::isValidUtf8(text)) return 0;

  const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (reference.is_discarded()) {
    ORVO_FUZZ_CHECK(!strict.has_value());
    return 0;
  }
  const Shape shape = shapeOf(reference);
  if (shape.infinite) {
    ORVO_FUZZ_CHECK(!strict.has_value());
    return 0;
  }
  if (shape.depth > JsonParser::kMaxDepth || holdsNumberBeyondLongDouble(text)) {
    ORVO_FUZZ_CHECK(!strict.has_value());
    return 0;
  }
  ORVO_FUZZ_CHECK(strict.has_value());
  ORVO_FUZZ_CHECK(strict->dump() == reference.dump());
  return 0;
}
