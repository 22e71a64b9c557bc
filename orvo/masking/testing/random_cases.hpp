// Random secrets, texts that embed their patterns, and cuts of those texts
// into writes, from a seeded generator, for the property tests.
#pragma once

#include <random>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/masking/pattern_index.hpp"
#include "orvo/masking/testing/masking_properties.hpp"

namespace orvo::masking::testing {

// One to five secrets of 1 to 200 arbitrary bytes, lengths 8 and 16 and
// those below 8 often among them; some are a piece of an earlier one's
// encoding, and some begin with a piece of an earlier one. Labelled "key0",
// "key1", and so on.
std::vector<Secret> randomSecrets(std::mt19937_64& random);

// Random bytes between pieces of the secrets: exact forms, windows and
// longer pieces of a raw value, forms cut short, and values repeated without
// a gap.
Bytes randomText(const std::vector<Secret>& secrets, std::mt19937_64& random);

// Random bytes, of which no eight in a row are likely to be a pattern.
Bytes randomBytes(std::size_t size, std::mt19937_64& random);

// Writes of 1 to 64 bytes, and now and then of up to 1,000, a quarter of
// them followed by an idle release.
std::vector<StreamStep> randomSteps(std::size_t textSize, std::mt19937_64& random);

}  // namespace orvo::masking::testing
