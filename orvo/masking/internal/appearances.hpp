// How occurrences of patterns become appearances, one rule for the block
// search and the stream alike: an occurrence that overlaps or touches an
// appearance joins it, taking its keys along.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvo/masking/masker.hpp"

namespace orvo::masking::internal {

// Occurrences are collected for at most this many starts at a time, so
// that their list stays small however large the text and however many keys
// stand in it; only the appearances, already merged, grow with the text.
inline constexpr std::size_t kStartsPerBatch = 64 * 1024;

inline void addOwners(std::span<const std::uint32_t> owners, Appearance& appearance) {
  for (const std::uint32_t owner : owners) {
    const auto place = std::lower_bound(appearance.secrets.begin(), appearance.secrets.end(), owner);
    if (place == appearance.secrets.end() || *place != owner) appearance.secrets.insert(place, owner);
  }
}

inline bool touches(const Appearance& appearance, std::size_t begin, std::size_t end) {
  return begin <= appearance.end && appearance.begin <= end;
}

// Widens `appearance` to hold [begin, end) too, with `owners`.
inline void join(std::size_t begin, std::size_t end, std::span<const std::uint32_t> owners,
                 Appearance& appearance) {
  appearance.begin = std::min(appearance.begin, begin);
  appearance.end = std::max(appearance.end, end);
  addOwners(owners, appearance);
}

inline Appearance startAppearance(std::size_t begin, std::size_t end,
                                  std::span<const std::uint32_t> owners) {
  Appearance appearance{begin, end, {}};
  addOwners(owners, appearance);
  return appearance;
}

}  // namespace orvo::masking::internal
