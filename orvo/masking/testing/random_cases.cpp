/*
 * Makes the inputs of the property tests: secrets that overlap one another, texts built from
 * pieces of them, and the sizes of the writes that cut a text. The generator the caller passes in
 * supplies the randomness, so its state fixes the whole case, and adding or moving one draw
 * changes the cases after it. The helpers draw through uniform, whose bounds are both included.
 */
#include "orvo/masking/testing/random_cases.hpp"

#include <algorithm>
#include <string>

#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking::testing {
namespace {

// `low` must not exceed `high`, so callers rule out empty lists before they pass a size less one.
std::size_t uniform(std::mt19937_64& random, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// Three draws in six go to the boundary lengths and to lengths below the minimum, which a plain
// draw from 1 to 200 would seldom hit. Zero does not occur.
std::size_t secretLength(std::mt19937_64& random) {
  switch (uniform(random, 0, 5)) {
    case 0: return ValueForms::minimumLength;
    case 1: return ValueForms::windowSize;
    case 2: return uniform(random, 1, ValueForms::minimumLength - 1);
    default: return uniform(random, 1, 200);
  }
}

// Adds one of five kinds of piece, equally likely. The two kinds that need a form add nothing when
// the secret has none.
void appendPiece(const Secret& secret, std::mt19937_64& random, Bytes& text) {
  const Bytes& value = secret.value;
  const std::vector<Bytes> forms = ValueForms::exactForms(value);
  switch (uniform(random, 0, 4)) {
    case 0:
      if (!forms.empty()) {
        const Bytes& form = forms[uniform(random, 0, forms.size() - 1)];
        text.insert(text.end(), form.begin(), form.end());
      }
      break;
    case 1: {  // a window or a longer piece of the raw value
      // Capped at the value's size, so the subtraction below cannot wrap: a value of 10 bytes is
      // taken whole from 0, and 25 bytes of a 40-byte value start anywhere from 0 to 15.
      const std::size_t length = std::min(value.size(), uniform(random, ValueForms::windowSize, 60));
      const std::size_t at = uniform(random, 0, value.size() - length);
      text.insert(text.end(), value.begin() + static_cast<std::ptrdiff_t>(at),
                  value.begin() + static_cast<std::ptrdiff_t>(at + length));
      break;
    }
    case 2:
      if (!forms.empty()) {  // a form cut short
        const Bytes& form = forms[uniform(random, 0, forms.size() - 1)];
        // Keeps at least the first byte and drops at least the last, which needs a form of two
        // bytes or more.
        text.insert(text.end(), form.begin(),
                    form.begin() + static_cast<std::ptrdiff_t>(uniform(random, 1, form.size() - 1)));
      }
      break;
    case 3:
      // Two copies end to end, so that ranges that touch come up.
      text.insert(text.end(), value.begin(), value.end());
      text.insert(text.end(), value.begin(), value.end());
      break;
    default:
      text.insert(text.end(), value.begin(), value.end());
  }
}

}  // namespace

Bytes randomBytes(std::size_t size, std::mt19937_64& random) {
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

std::vector<Secret> randomSecrets(std::mt19937_64& random) {
  std::vector<Secret> secrets;
  const std::size_t count = uniform(random, 1, 5);
  for (std::size_t i = 0; i < count; ++i) {
    Bytes value = randomBytes(secretLength(random), random);
    const std::vector<Bytes> earlierForms =
        i > 0 ? ValueForms::exactForms(secrets[uniform(random, 0, i - 1)].value) : std::vector<Bytes>{};
    if (!earlierForms.empty() && uniform(random, 0, 3) == 0) {
      // A piece of an earlier key's encoding, which then stands inside it.
      const Bytes& form = earlierForms[uniform(random, 0, earlierForms.size() - 1)];
      // Relies on forms being no shorter than minimumLength; otherwise the bounds would be
      // reversed.
      const std::size_t length = uniform(random, ValueForms::minimumLength, form.size());
      const std::size_t at = uniform(random, 0, form.size() - length);
      value.assign(form.begin() + static_cast<std::ptrdiff_t>(at),
                   form.begin() + static_cast<std::ptrdiff_t>(at + length));
    } else if (i > 0 && uniform(random, 0, 2) == 0) {
      const Bytes& earlier = secrets[uniform(random, 0, i - 1)].value;
      // Limited by the shorter value: with 30 earlier bytes and 12 here, 1 to 12 are shared and
      // the length stays 12.
      const std::size_t shared = uniform(random, 1, std::min(earlier.size(), value.size()));
      std::copy_n(earlier.begin(), shared, value.begin());
    }
    secrets.push_back(Secret{"key" + std::to_string(i), std::move(value)});
  }
  return secrets;
}

Bytes randomText(const std::vector<Secret>& secrets, std::mt19937_64& random) {
  Bytes text;
  const std::size_t pieces = uniform(random, 0, 12);
  for (std::size_t i = 0; i < pieces; ++i) {
    // A quarter of the fillers are empty, so that pieces also stand directly next to each other.
    const Bytes filler = randomBytes(uniform(random, 0, 3) == 0 ? 0 : uniform(random, 1, 120), random);
    text.insert(text.end(), filler.begin(), filler.end());
    // Needs at least one secret, since the size less one would wrap for an empty list.
    appendPiece(secrets[uniform(random, 0, secrets.size() - 1)], random, text);
  }
  const Bytes last = randomBytes(uniform(random, 0, 40), random);
  text.insert(text.end(), last.begin(), last.end());
  return text;
}

std::vector<StreamStep> randomSteps(std::size_t textSize, std::mt19937_64& random) {
  std::vector<StreamStep> steps;
  // The sizes may pass the end of the text, as 64 and 50 do for 100 bytes; runStream cuts the last
  // write. An empty text gets no steps.
  for (std::size_t covered = 0; covered < textSize;) {
    const std::size_t size = uniform(random, 0, 9) == 0 ? uniform(random, 1, 1000) : uniform(random, 1, 64);
    steps.push_back(StreamStep{size, uniform(random, 0, 3) == 0});
    covered += size;
  }
  return steps;
}

}  // namespace orvo::masking::testing
