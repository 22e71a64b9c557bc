#include "orvo/masking/masker.hpp"

#include <algorithm>

#include "orvo/masking/internal/appearances.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking {

Masker::Masker(std::span<const Secret> secrets) : patterns_(secrets) {
  labels_.reserve(secrets.size());
  for (std::uint32_t i = 0; i < secrets.size(); ++i) {
    labels_.push_back(secrets[i].label);
    if (secrets[i].value.size() < ValueForms::minimumLength) unreliable_.push_back(i);
  }
}

std::vector<Appearance> Masker::find(BytesView text) const {
  std::vector<PatternIndex::Match> matches;
  std::vector<Appearance> found;
  for (std::size_t from = 0; from < text.size(); from += internal::kStartsPerBatch) {
    matches.clear();
    patterns_.scan(text, from, std::min(text.size(), from + internal::kStartsPerBatch), matches);
    for (const PatternIndex::Match& match : matches) {
      const auto owners = patterns_.owners(match.pattern);
      if (!found.empty() && internal::touches(found.back(), match.begin, match.end)) {
        internal::join(match.begin, match.end, owners, found.back());
      } else {
        found.push_back(internal::startAppearance(match.begin, match.end, owners));
      }
    }
  }
  return found;
}

MaskedText Masker::mask(BytesView text) const {
  MaskedText masked{{}, find(text)};
  masked.text.reserve(text.size());
  std::size_t written = 0;
  for (const Appearance& appearance : masked.found) {
    masked.text.insert(masked.text.end(), text.begin() + static_cast<std::ptrdiff_t>(written),
                       text.begin() + static_cast<std::ptrdiff_t>(appearance.begin));
    appendMask(appearance, masked.text);
    written = appearance.end;
  }
  masked.text.insert(masked.text.end(), text.begin() + static_cast<std::ptrdiff_t>(written),
                     text.end());
  return masked;
}

void Masker::appendMask(const Appearance& appearance, Bytes& out) const {
  static constexpr std::string_view kOpening = "[orvo:";
  out.insert(out.end(), kOpening.begin(), kOpening.end());
  for (std::size_t i = 0; i < appearance.secrets.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& label = labels_[appearance.secrets[i]];
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(']');
}

}  // namespace orvo::masking
