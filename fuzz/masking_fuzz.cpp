// Masking: Masker and MaskingStream on any secrets, any text and any cuts.
//
// The input names one to four secrets of up to 200 bytes each, then the
// writes of a stream (each up to 128 bytes, each perhaps followed by an
// idle release), then a text built of literal bytes and of pieces of the
// secrets: exact forms, pieces of the raw value, forms cut short. For every
// such input the properties of orvo/masking/testing/masking_properties.hpp
// hold: the search finds what a plain search for each pattern finds, the
// masked text and every stream's output hide each appearance and change
// nothing else, a stream without releases writes the block's result, one
// with releases differs only by released tails shorter than a window, and
// no stream holds more than the longest pattern less one byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/masking/testing/masking_properties.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace {

using orvo::Bytes;
using orvo::masking::Secret;
using orvo::masking::testing::StreamStep;
namespace ValueForms = orvo::ValueForms;

// Longer texts only slow the plain search that the result is compared with;
// the stream's cuts and holds are all within a few hundred bytes.
constexpr std::size_t kMaxText = 8192;
constexpr std::size_t kMaxSecret = 200;

void appendPiece(const Secret& secret, orvo::fuzz::InputReader& input, Bytes& text) {
  const Bytes& value = secret.value;
  const std::vector<Bytes> forms = ValueForms::exactForms(value);
  const std::uint8_t kind = input.byte() % 4;
  const std::uint8_t choice = input.byte();
  if (kind == 0) {
    const std::string literal = input.piece(64);
    text.insert(text.end(), literal.begin(), literal.end());
  } else if (kind == 1 && !forms.empty()) {
    const Bytes& form = forms[choice % forms.size()];
    text.insert(text.end(), form.begin(), form.end());
  } else if (kind == 2 && !value.empty()) {
    const std::size_t length = std::min(value.size(), ValueForms::windowSize + input.byte() % 48);
    const std::size_t at = choice % (value.size() - length + 1);
    text.insert(text.end(), value.begin() + static_cast<std::ptrdiff_t>(at),
                value.begin() + static_cast<std::ptrdiff_t>(at + length));
  } else if (kind == 3 && !forms.empty()) {
    const Bytes& form = forms[choice % forms.size()];
    const std::size_t length = 1 + input.byte() % (form.size() - 1);
    text.insert(text.end(), form.begin(), form.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::InputReader input(data, size);
  std::vector<Secret> secrets(1 + input.byte() % 4);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string value = input.piece(kMaxSecret);
    secrets[i] = Secret{"s" + std::to_string(i), Bytes(value.begin(), value.end())};
  }
  std::vector<StreamStep> steps(input.byte());
  for (StreamStep& step : steps) {
    const std::uint8_t byte = input.byte();
    step = StreamStep{1u + (byte & 0x7F), (byte & 0x80) != 0};
  }
  Bytes text;
  while (!input.empty() && text.size() < kMaxText) {
    appendPiece(secrets[input.byte() % secrets.size()], input, text);
  }
  const auto broken = orvo::masking::testing::brokenProperty(secrets, text, steps, false);
  if (broken) std::fprintf(stderr, "%s\n", broken->c_str());
  ORVO_FUZZ_CHECK(!broken);
  return 0;
}
