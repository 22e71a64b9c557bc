/*
 * Masks one text as a block, through a stream, and through a stream with idle releases, and holds
 * the results against a plain string search and against each other. brokenProperty drives this and
 * returns a sentence for the first rule that fails. The order matters: the block's appearances are
 * first matched with the reference, and after that serve as the measure for both streams. Ranges
 * are half-open offsets into the unmasked text, ascending and apart from each other, and the
 * helpers rely on that.
 */
#include "orvo/masking/testing/masking_properties.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "orvo/masking/masking_stream.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking::testing {
namespace {

// The same bytes may come up twice, for instance when windows repeat. Callers cope: holdsPattern
// stops at the first hit, and referenceAppearances records an owner once per appearance.
std::vector<Bytes> patternsOf(const Secret& secret) {
  std::vector<Bytes> patterns = ValueForms::exactForms(secret.value);
  for (const ValueForms::Window& window : ValueForms::windows(secret.value)) {
    if (window.bytes.size() >= ValueForms::minimumLength) {
      patterns.emplace_back(window.bytes.begin(), window.bytes.end());
    }
  }
  return patterns;
}

// `text` with each of `found` replaced by its mask.
Bytes rendered(const Masker& masker, BytesView text, const std::vector<Appearance>& found) {
  Bytes out;
  // The offset up to which the text is already copied or masked. For 30 bytes with an appearance
  // at 10 to 26, bytes 0 to 9 are copied, the mask follows, and bytes 26 to 29 end the output.
  // Overlapping or unordered ranges would make the copied stretch run backwards.
  std::size_t written = 0;
  for (const Appearance& appearance : found) {
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(written),
               text.begin() + static_cast<std::ptrdiff_t>(appearance.begin));
    masker.appendMask(appearance, out);
    written = appearance.end;
  }
  out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(written), text.end());
  return out;
}

// Whether a pattern stands whole in a stretch of `text` that `found` leaves
// unmasked.
bool unmaskedHoldsPattern(std::span<const Secret> secrets, BytesView text,
                          const std::vector<Appearance>& found) {
  // The gaps are searched one at a time, so bytes on the two sides of a mask are not joined into a
  // pattern that the text does not hold.
  std::size_t from = 0;
  for (const Appearance& appearance : found) {
    if (holdsPattern(secrets, text.subspan(from, appearance.begin - from))) return true;
    from = appearance.end;
  }
  return holdsPattern(secrets, text.subspan(from));
}

// What one pass through a stream gave. `broken` keeps the first broken rule, and later ones do not
// replace it.
struct StreamRun {
  Bytes out;
  std::vector<Appearance> found;
  // Where each idle release happened that wrote something: the bytes
  // written to the stream until then.
  std::vector<std::size_t> releases;
  std::optional<std::string> broken;
};

// Writes the text in the steps' sizes, checking after each write how much the stream holds back,
// and collects output and appearances over the whole run.
StreamRun runStream(const Masker& masker, BytesView text, std::span<const StreamStep> steps,
                    bool withReleases) {
  StreamRun run;
  MaskingStream stream(masker);
  const std::size_t longest = masker.patterns().longestPattern();
  const auto checkHeld = [&](std::size_t written) {
    // With a longest pattern of 16 bytes, holding 15 passes and holding 16 does not: 16 bytes are
    // enough to decide on any pattern that starts at the first of them. The test for zero keeps
    // `longest - 1` from wrapping.
    if (longest > 0 && stream.held() > longest - 1 && !run.broken) {
      run.broken = "a stream held " + std::to_string(stream.held()) + " bytes after " +
                   std::to_string(written) + ", more than the longest pattern (" +
                   std::to_string(longest) + ") less one";
    }
  };
  std::size_t written = 0;
  for (const StreamStep& step : steps) {
    // Steps may add up to more than the text. The one that crosses the end is cut, and those after
    // it write nothing.
    const std::size_t size = std::min(step.size, text.size() - written);
    stream.write(text.subspan(written, size), run.out, &run.found);
    written += size;
    checkHeld(written);
    if (!withReleases || !step.idle) continue;
    // Both sizes are read before the release, which may change them.
    const std::size_t heldBefore = stream.held();
    const std::size_t outBefore = run.out.size();
    if (stream.releaseIdle(run.out, &run.found)) {
      run.releases.push_back(written);
      // A tail as long as a window could be a recognizable piece of a secret, so an idle release
      // must not let it out.
      if (heldBefore >= ValueForms::windowSize && !run.broken) {
        run.broken = "an idle release wrote a tail of " + std::to_string(heldBefore) + " bytes";
      }
    } else if (run.out.size() != outBefore && !run.broken) {
      run.broken = "an idle release that wrote nothing changed the output";
    }
  }
  // Whatever the steps left goes out in one write, which may be empty. finish comes last, so that
  // bytes still held reach the output before it is compared.
  stream.write(text.subspan(written), run.out, &run.found);
  checkHeld(text.size());
  stream.finish(run.out, &run.found);
  return run;
}

// One outer range has to cover the inner one alone; two that cover it between them do not count.
bool within(const Appearance& inner, const std::vector<Appearance>& outer) {
  return std::any_of(outer.begin(), outer.end(), [&](const Appearance& appearance) {
    return appearance.begin <= inner.begin && inner.end <= appearance.end;
  });
}

// With idle releases: every masked range lies in one of the block's, and
// every byte that the block masks and the stream does not lies in a run
// shorter than a window, released at a time when it was among the last
// bytes that a stream can hold.
std::optional<std::string> checkReleased(const std::vector<Appearance>& block,
                                         const StreamRun& run, std::size_t longest) {
  for (const Appearance& appearance : run.found) {
    if (!within(appearance, block)) return "a stream with idle releases masked more than the block";
  }
  for (const Appearance& appearance : block) {
    // Start of the current run of unmasked bytes; a masked byte moves it to the next position. The
    // loop includes `appearance.end`, so that a run reaching the end is judged too. If the block
    // masks 10 to 40 and the stream 20 to 40, the run 10 to 20 is judged at 20.
    std::size_t runStart = appearance.begin;
    for (std::size_t at = appearance.begin; at <= appearance.end; ++at) {
      const bool masked = at < appearance.end && within(Appearance{at, at + 1, {}}, run.found);
      if (at < appearance.end && !masked) continue;
      if (at > runStart) {
        if (at - runStart >= ValueForms::windowSize) {
          return "a stream with idle releases left " + std::to_string(at - runStart) +
                 " bytes of an appearance unmasked";
        }
        // After `written` bytes a stream holds at most the last `longest - 1`, so the run must
        // start no earlier than that and end by `written`. For the run 10 to 20 and a longest
        // pattern of 16, a release after 20 to 25 bytes explains it. The sum is arranged so that
        // no unsigned subtraction can wrap.
        const bool released = std::any_of(
            run.releases.begin(), run.releases.end(), [&](std::size_t written) {
              return runStart + longest >= written + 1 && at <= written;
            });
        if (!released) return "a stream with idle releases left bytes unmasked that it never released";
      }
      runStart = at + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Appearance> referenceAppearances(std::span<const Secret> secrets, BytesView text) {
  std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> occurrences;
  const std::string_view haystack = asChars(text);
  for (std::uint32_t owner = 0; owner < secrets.size(); ++owner) {
    for (const Bytes& pattern : patternsOf(secrets[owner])) {
      const std::string_view needle = asChars(pattern);
      // Searching on from the next byte finds overlapping occurrences: eight equal bytes stand
      // twice in nine.
      for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
           at = haystack.find(needle, at + 1)) {
        occurrences.emplace_back(at, at + needle.size(), owner);
      }
    }
  }
  // Ordered by start, so that merging needs to look at the last appearance alone.
  std::sort(occurrences.begin(), occurrences.end());
  std::vector<Appearance> found;
  for (const auto& [begin, end, owner] : occurrences) {
    // Touching ranges merge as well: 0 to 8 and 8 to 16 become one appearance, while one starting
    // at 9 would open another.
    if (found.empty() || begin > found.back().end) found.push_back(Appearance{begin, end, {}});
    Appearance& appearance = found.back();
    // A later occurrence may lie inside the appearance: after 0 to 40, one at 4 to 20 must not
    // shorten it.
    appearance.end = std::max(appearance.end, end);
    // Keeps the owners ascending and free of repeats, as the comparison with the block's
    // appearances needs.
    const auto place = std::lower_bound(appearance.secrets.begin(), appearance.secrets.end(), owner);
    if (place == appearance.secrets.end() || *place != owner) appearance.secrets.insert(place, owner);
  }
  return found;
}

bool holdsPattern(std::span<const Secret> secrets, BytesView text) {
  const std::string_view haystack = asChars(text);
  for (const Secret& secret : secrets) {
    for (const Bytes& pattern : patternsOf(secret)) {
      if (haystack.find(asChars(pattern)) != std::string_view::npos) return true;
    }
  }
  return false;
}

std::optional<std::string> brokenProperty(std::span<const Secret> secrets, BytesView text,
                                          std::span<const StreamStep> steps, bool wholeOutputs) {
  const Masker masker(secrets);
  const MaskedText block = masker.mask(text);
  const std::vector<Appearance> reference = referenceAppearances(secrets, text);
  if (block.found != reference) return "the search found other appearances than a plain search";
  if (block.text != rendered(masker, text, block.found)) {
    return "the masked text is not the text with each appearance replaced by its mask";
  }
  if (unmaskedHoldsPattern(secrets, text, block.found)) return "a pattern stands unmasked";
  if (wholeOutputs && holdsPattern(secrets, block.text)) return "a pattern stands in the masked text";

  const StreamRun plain = runStream(masker, text, steps, false);
  if (plain.broken) return plain.broken;
  if (plain.out != block.text) return "the stream's output differs from the block's";
  if (plain.found != block.found) return "the stream found other appearances than the block";

  const StreamRun idle = runStream(masker, text, steps, true);
  if (idle.broken) return idle.broken;
  // Releases may leave bytes unmasked that the block masks, so this output is measured by the
  // stream's own appearances; checkReleased then bounds how far those may differ from the block's.
  if (idle.out != rendered(masker, text, idle.found)) {
    return "a stream with idle releases wrote other than the text with its appearances masked";
  }
  if (unmaskedHoldsPattern(secrets, text, idle.found)) {
    return "a pattern stands unmasked in a stream with idle releases";
  }
  if (wholeOutputs && holdsPattern(secrets, idle.out)) {
    return "a pattern stands in the output of a stream with idle releases";
  }
  return checkReleased(block.found, idle, masker.patterns().longestPattern());
}

}  // namespace orvo::masking::testing
