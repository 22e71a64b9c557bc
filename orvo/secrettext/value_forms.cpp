#include "orvo/secrettext/value_forms.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "orvo/base/base64.hpp"
#include "orvo/base/text.hpp"

namespace orvo::ValueForms {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The unreserved characters of RFC 3986: letters, digits and "-._~".
bool isUnreserved(unsigned char c) {
  return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Collects candidate forms in order, keeping each distinct one that is long
// enough. A value has at most 18 candidates, so comparing a new one with the
// few already taken costs less than hashing it.
class FormList {
 public:
  void offer(std::string_view candidate) {
    if (candidate.size() < minimumLength) return;
    const BytesView bytes = asBytes(candidate);
    const bool seen = std::any_of(forms_.begin(), forms_.end(), [&](const Bytes& form) {
      return std::equal(form.begin(), form.end(), bytes.begin(), bytes.end());
    });
    if (!seen) forms_.emplace_back(bytes.begin(), bytes.end());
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

std::string urlSafe(std::string_view base64) {
  std::string out(base64);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Offers the padded, unpadded and URL-safe unpadded Base64 of `bytes`.
void offerBase64Spellings(BytesView bytes, FormList& forms) {
  const std::string padded = base64::encode(bytes);
  const std::string_view unpadded = withoutPaddingAtEnds(padded);
  forms.offer(padded);
  forms.offer(unpadded);
  forms.offer(urlSafe(unpadded));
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
    const std::string encoded = base64::encode(BytesView(shifted.data(), value.size() + k));
    const std::size_t start = (8 * k + 4) / 6;
    const std::size_t end = 8 * (value.size() + k) / 6;
    if (end <= start) continue;
    const std::string_view fragment = std::string_view(encoded).substr(start, end - start);
    forms.offer(fragment);
    forms.offer(urlSafe(fragment));
  }
}

template <class KeepsCharacter>
std::string percentEncoded(std::string_view text, KeepsCharacter keeps) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keeps(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[byte >> 4]);
      out.push_back(kUpperHex[byte & 0x0F]);
    }
  }
  return out;
}

// The text as it stands inside a JSON string written by an encoder that
// escapes "/" as well; other characters, control characters included, are
// left as they are, as such encoders leave them.
std::string jsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\\' || c == '"' || c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string hexadecimal(BytesView bytes, const char (&digits)[17]) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

}  // namespace

std::vector<Bytes> exactForms(BytesView value) {
  FormList forms;
  const std::string_view raw = asChars(value);
  forms.offer(raw);
  offerBase64Spellings(value, forms);

  Bytes withLineFeed(value.begin(), value.end());
  withLineFeed.push_back('\n');
  offerBase64Spellings(withLineFeed, forms);

  offerAlignedFragments(value, forms);

  if (text::isValidUtf8(raw)) {
    forms.offer(percentEncoded(raw, isUnreserved));
    forms.offer(percentEncoded(raw, isAsciiAlphanumeric));
    forms.offer(jsonEscaped(raw));
  }
  forms.offer(hexadecimal(value, kLowerHex));
  forms.offer(hexadecimal(value, kUpperHex));
  return forms.take();
}

std::vector<Window> windows(BytesView value) {
  if (value.size() <= windowSize) return {Window{0, Bytes(value.begin(), value.end())}};
  std::vector<Window> result;
  result.reserve(value.size() - windowSize + 1);
  for (std::size_t position = 0; position + windowSize <= value.size(); ++position) {
    const BytesView piece = value.subspan(position, windowSize);
    result.push_back(Window{position, Bytes(piece.begin(), piece.end())});
  }
  return result;
}

}  // namespace orvo::ValueForms
