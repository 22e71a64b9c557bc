// Value forms: ValueForms::exactForms and windows on any bytes.
//
// The forms must be what masking relies on: distinct, never shorter than
// minimumLength, the value itself first when it is long enough; padded
// Base64 that decodes to the value; for every alignment k in 0..2, a form
// found in the Base64 of any blob that holds the value at an offset 3m + k,
// whatever the bytes around it (checked with two blobs that differ in every
// other byte); for valid UTF-8, a percent-encoded form that decodes to the
// value and, unless the value holds control characters, a JSON-escaped form
// that a JSON reader turns back into the value. The windows cover the value
// in order, each the value's bytes at its position.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/base64.hpp"
#include "orvo/base/percent.hpp"
#include "orvo/base/text.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace {

using orvo::Bytes;
using orvo::BytesView;
namespace ValueForms = orvo::ValueForms;

bool contains(const std::string& text, const Bytes& form) {
  return text.find(orvo::asChars(form)) != std::string::npos;
}

std::string urlSafe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The Base64 (standard or URL-safe) of `value` between `before` bytes of
// `fill` and three more of them.
std::string blob(BytesView value, std::size_t before, std::uint8_t fill, bool safe) {
  Bytes bytes(before, fill);
  bytes.insert(bytes.end(), value.begin(), value.end());
  bytes.insert(bytes.end(), 3, fill);
  const std::string text = orvo::base64::encode(bytes);
  return safe ? urlSafe(text) : text;
}

void checkAlignedFragments(BytesView value, const std::vector<Bytes>& forms) {
  // From nine bytes on, every alignment leaves two whole Base64 groups, the
  // eight characters of the shortest form.
  if (value.size() < 9) return;
  for (const bool safe : {false, true}) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string zeros = blob(value, 3 + k, 0x00, safe);
      const std::string ones = blob(value, 6 + k, 0xFF, safe);
      ORVO_FUZZ_CHECK(std::any_of(forms.begin(), forms.end(), [&](const Bytes& form) {
        return contains(zeros, form) && contains(ones, form);
      }));
    }
  }
}

void checkTextForms(BytesView value, const std::vector<Bytes>& forms) {
  const std::string text(orvo::asChars(value));
  if (!orvo::text::isValidUtf8(text)) return;

  std::size_t encodedLength = 0;
  for (const std::uint8_t byte : value) encodedLength += orvo::percent::isUnreserved(byte) ? 1 : 3;
  if (encodedLength >= ValueForms::minimumLength) {
    ORVO_FUZZ_CHECK(std::any_of(forms.begin(), forms.end(), [&](const Bytes& form) {
      const bool encodedOnly = std::all_of(form.begin(), form.end(), [](std::uint8_t c) {
        return orvo::percent::isUnreserved(c) || c == '%';
      });
      return encodedOnly && orvo::percent::decode(orvo::asChars(form)) == text;
    }));
  }

  const bool control =
      std::any_of(value.begin(), value.end(), [](std::uint8_t c) { return c < 0x20; });
  if (control) return;
  const std::size_t escapes =
      static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](std::uint8_t c) {
        return c == '\\' || c == '"' || c == '/';
      }));
  if (value.size() + escapes < ValueForms::minimumLength) return;
  ORVO_FUZZ_CHECK(std::any_of(forms.begin(), forms.end(), [&](const Bytes& form) {
    const auto parsed = nlohmann::json::parse("\"" + orvo::toString(form) + "\"", nullptr, false);
    return parsed.is_string() && parsed.get<std::string>() == text;
  }));
}

void checkWindows(BytesView value) {
  const std::vector<ValueForms::Window> windows = ValueForms::windows(value);
  if (value.size() <= ValueForms::windowSize) {
    ORVO_FUZZ_CHECK(windows.size() == 1);
    ORVO_FUZZ_CHECK(windows[0].position == 0);
    ORVO_FUZZ_CHECK(
        std::equal(value.begin(), value.end(), windows[0].bytes.begin(), windows[0].bytes.end()));
    return;
  }
  ORVO_FUZZ_CHECK(windows.size() == value.size() - ValueForms::windowSize + 1);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    ORVO_FUZZ_CHECK(windows[i].position == i);
    const BytesView piece = value.subspan(i, ValueForms::windowSize);
    ORVO_FUZZ_CHECK(
        std::equal(piece.begin(), piece.end(), windows[i].bytes.begin(), windows[i].bytes.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView value(data, size);
  const std::vector<Bytes> forms = ValueForms::exactForms(value);

  if (value.empty()) ORVO_FUZZ_CHECK(forms.empty());
  ORVO_FUZZ_CHECK(std::set<Bytes>(forms.begin(), forms.end()).size() == forms.size());
  for (const Bytes& form : forms) ORVO_FUZZ_CHECK(form.size() >= ValueForms::minimumLength);
  if (value.size() >= ValueForms::minimumLength) {
    ORVO_FUZZ_CHECK(std::equal(value.begin(), value.end(), forms[0].begin(), forms[0].end()));
  }

  const std::string padded = orvo::base64::encode(value);
  if (padded.size() >= ValueForms::minimumLength) {
    ORVO_FUZZ_CHECK(std::find(forms.begin(), forms.end(), orvo::toBytes(padded)) != forms.end());
    ORVO_FUZZ_CHECK(orvo::base64::decode(padded) == Bytes(value.begin(), value.end()));
  }

  checkAlignedFragments(value, forms);
  checkTextForms(value, forms);
  checkWindows(value);
  return 0;
}
