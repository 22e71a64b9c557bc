// The properties that masking must keep for any secrets, text and cuts,
// checked by the unit tests over random cases and by the fuzz target over
// the fuzzer's: the search finds exactly what a plain search for every
// pattern finds; the masked text hides every appearance and changes nothing
// else; a stream gives the block's result however the text is cut, and,
// with idle releases, differs from it only by released tails shorter than a
// window; a stream never holds back more than the longest pattern less one
// byte.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/masking/masker.hpp"

namespace orvo::masking::testing {

// One write to a stream, then an idle release when `idle` (ignored by the
// run without releases).
struct StreamStep {
  std::size_t size;
  bool idle;
};

// The appearances that a search for each exact form and each window of at
// least ValueForms::minimumLength bytes, one pattern after another, finds
// in `text`: the slow twin of Masker::find.
std::vector<Appearance> referenceAppearances(std::span<const Secret> secrets, BytesView text);

// Whether some exact form, or window of at least minimumLength bytes, of
// one of the secrets stands whole in `text`.
bool holdsPattern(std::span<const Secret> secrets, BytesView text);

// Masks `text` whole and through streams cut as `steps` say (what the steps
// leave is written at once), and describes the first property that does not
// hold, or gives nothing. With `wholeOutputs`, also checks that no pattern
// stands anywhere in the outputs, masks and their neighbours included; a
// fuzzer's secret may be made of a mask's own characters, so it checks only
// the text that goes out unmasked.
std::optional<std::string> brokenProperty(std::span<const Secret> secrets, BytesView text,
                                          std::span<const StreamStep> steps, bool wholeOutputs);

}  // namespace orvo::masking::testing
