// Masker: finds the stored keys in a text and hides them.
//
// Built from the secrets of a grant (each a label and its bytes), it looks
// for every pattern of each (orvo/masking/pattern_index.hpp: the exact
// forms, and the windows of the raw value) and reports or masks where they
// stand. Occurrences that overlap or touch, of one key or of several, form
// one appearance, which the masked text replaces by one mask:
//
//   "[orvo:" + the labels of the appearance's keys, joined by "," + "]"
//
// for example "token=[orvo:stripe]". A mask is made of the labels alone and
// never holds a byte of the value; labels are names chosen by the caller,
// written as they are, so a label must not be a key's value.
//
// A key shorter than ValueForms::minimumLength bytes is not looked for
// itself, as such a short string stands in ordinary text by chance (a key of
// three letters would mask every word that holds them); it is found only by
// its longer encodings. `unreliable()` lists such keys so that callers can
// tell the user.
//
// For text that arrives in pieces (a command's output), MaskingStream
// (orvo/masking/masking_stream.hpp) gives the same result.
//
//   const std::vector<Secret> secrets{{"stripe", stripeKey}, {"github", githubToken}};
//   const Masker masker(secrets);
//   const MaskedText masked = masker.mask(output);
//   write(masked.text);
//   for (const Appearance& found : masked.found) note(found.begin, found.end, found.secrets);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/masking/pattern_index.hpp"

namespace orvo::masking {

// A byte range [begin, end) of a text where stored keys stand, and the
// positions of those keys in the masker's list, in increasing order.
struct Appearance {
  std::size_t begin;
  std::size_t end;
  std::vector<std::uint32_t> secrets;

  friend bool operator==(const Appearance&, const Appearance&) = default;
};

struct MaskedText {
  Bytes text;
  std::vector<Appearance> found;
};

class Masker {
 public:
  // Looks for the keys of `secrets`; the values are kept only as patterns.
  // An empty list finds nothing. Throws std::length_error only for keys
  // too large for the index (PatternIndex).
  explicit Masker(std::span<const Secret> secrets);

  // The positions in the list of the keys that cannot be masked reliably:
  // shorter than ValueForms::minimumLength bytes (an empty one included),
  // they are found only through encodings long enough to look for.
  const std::vector<std::uint32_t>& unreliable() const { return unreliable_; }

  // Every appearance in `text`, in increasing order of position; any text
  // size, nothing copied. Never fails.
  std::vector<Appearance> find(BytesView text) const;

  // `text` with each appearance replaced by its mask, and the appearances
  // (ranges of `text`). Never fails.
  MaskedText mask(BytesView text) const;

  // Appends the mask of `appearance` to `out`.
  void appendMask(const Appearance& appearance, Bytes& out) const;

  const PatternIndex& patterns() const { return patterns_; }

 private:
  PatternIndex patterns_;
  std::vector<std::string> labels_;
  std::vector<std::uint32_t> unreliable_;
};

}  // namespace orvo::masking
