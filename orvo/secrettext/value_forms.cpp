#include "orvo/secrettext/value_forms.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "orvo/base/base64.hpp"
#include "orvo/base/percent.hpp"
#include "orvo/base/text.hpp"

namespace orvo::ValueForms {
namespace {

using percent::isAsciiAlphanumeric;
using percent::isUnreserved;

using ByteSet = std::array<bool, 256>;

template <bool (*Keeps)(unsigned char)>
constexpr ByteSet byteSet() {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) {
    set[static_cast<std::size_t>(c)] = Keeps(static_cast<unsigned char>(c));
  }
  return set;
}

constexpr ByteSet kUnreserved = byteSet<isUnreserved>();
constexpr ByteSet kAlphanumeric = byteSet<isAsciiAlphanumeric>();

// Collects candidate forms in order, keeping each distinct one that is long
// enough. A value has at most 18 candidates, so comparing a new one with the
// few already taken costs less than hashing it. Every form is as good as the
// key, so what is not kept is wiped, as the temporaries below are.
class FormList {
 public:
  void offer(Bytes&& candidate) {
    if (candidate.size() < minimumLength ||
        std::find(forms_.begin(), forms_.end(), candidate) != forms_.end()) {
      wipe(candidate);
      return;
    }
    forms_.push_back(std::move(candidate));
  }

  std::vector<Bytes> take() { return std::move(forms_); }

 private:
  std::vector<Bytes> forms_;
};

std::string_view withoutPaddingAtEnds(std::string_view base64) {
  const std::size_t first = base64.find_first_not_of('=');
  if (first == std::string_view::npos) return {};
  const std::size_t last = base64.find_last_not_of('=');
  return base64.substr(first, last + 1 - first);
}

Bytes urlSafe(std::string_view base64) {
  Bytes out = toBytes(base64);
  for (std::uint8_t& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Offers the padded, unpadded and URL-safe unpadded Base64 of `bytes`.
void offerBase64Spellings(BytesView bytes, FormList& forms) {
  std::string padded = base64::encode(bytes);
  const std::string_view unpadded = withoutPaddingAtEnds(padded);
  forms.offer(toBytes(padded));
  forms.offer(toBytes(unpadded));
  forms.offer(urlSafe(unpadded));
  wipe(padded);
}

// Offers, for a value standing at a byte offset 3m + k inside a larger blob,
// the Base64 characters that depend on the value's bits alone: the first
// character after the k bytes before the value that no bit of theirs
// reaches, up to the last character whose bits all come from the value.
void offerAlignedFragments(BytesView value, FormList& forms) {
  Bytes shifted(value.size() + 2, 0);
  for (std::size_t k = 0; k < 3; ++k) {
    std::fill_n(shifted.begin(), k, std::uint8_t{0});
    std::copy(value.begin(), value.end(), shifted.begin() + static_cast<std::ptrdiff_t>(k));
    std::string encoded = base64::encode(BytesView(shifted.data(), value.size() + k));
    const std::size_t start = (8 * k + 4) / 6;
    const std::size_t end = 8 * (value.size() + k) / 6;
    if (end > start) {
      const std::string_view fragment = std::string_view(encoded).substr(start, end - start);
      forms.offer(toBytes(fragment));
      forms.offer(urlSafe(fragment));
    }
    wipe(encoded);
  }
  wipe(shifted);
}

// Every byte outside `kept` becomes "%" and two upper-case hexadecimal
// digits; a non-ASCII character is never kept, so it is encoded byte by
// byte.
Bytes percentEncoded(BytesView text, const ByteSet& kept) {
  Bytes out;
  out.reserve(text.size() * 3);
  percent::appendEncoded(
      text, [&kept](std::uint8_t byte) { return kept[byte]; }, out);
  return out;
}

// The text as it stands inside a JSON string written by an encoder that
// escapes "/" as well; other characters, control characters included, are
// left as they are, as such encoders leave them.
Bytes jsonEscaped(BytesView text) {
  Bytes out(text.size() * 2);
  std::size_t length = 0;
  for (const std::uint8_t byte : text) {
    if (byte == '\\' || byte == '"' || byte == '/') out[length++] = '\\';
    out[length++] = byte;
  }
  out.resize(length);
  return out;
}

Bytes hexadecimal(BytesView bytes, const char (&digits)[17]) {
  Bytes out(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(digits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(digits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::vector<Bytes> exactForms(BytesView value) {
  FormList forms;
  forms.offer(Bytes(value.begin(), value.end()));
  offerBase64Spellings(value, forms);

  Bytes withLineFeed;
  withLineFeed.reserve(value.size() + 1);  // growing would leave a copy behind
  withLineFeed.assign(value.begin(), value.end());
  withLineFeed.push_back('\n');
  offerBase64Spellings(withLineFeed, forms);
  wipe(withLineFeed);

  offerAlignedFragments(value, forms);

  if (text::isValidUtf8(asChars(value))) {
    forms.offer(percentEncoded(value, kUnreserved));
    forms.offer(percentEncoded(value, kAlphanumeric));
    forms.offer(jsonEscaped(value));
  }
  forms.offer(hexadecimal(value, percent::kLowerHexDigits));
  forms.offer(hexadecimal(value, percent::kUpperHexDigits));
  return forms.take();
}

std::vector<Window> windows(BytesView value) {
  if (value.size() <= windowSize) return {Window{0, WindowBytes(value)}};
  std::vector<Window> result;
  result.reserve(value.size() - windowSize + 1);
  for (std::size_t position = 0; position + windowSize <= value.size(); ++position) {
    result.push_back(Window{position, WindowBytes(value.subspan(position, windowSize))});
  }
  return result;
}

}  // namespace orvo::ValueForms
