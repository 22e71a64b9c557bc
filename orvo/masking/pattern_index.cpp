#include "orvo/masking/pattern_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking {
namespace {

// Samples are this many bytes apart, and the patterns' pieces are taken at
// this many offsets: a pattern of minimumLength bytes holds a whole piece at
// each of them, so every occurrence covers one sample.
constexpr std::size_t kPieceSize = 4;
constexpr std::size_t kSampleStep = ValueForms::minimumLength - kPieceSize + 1;
constexpr std::size_t kPrefixSize = 8;
static_assert(kPrefixSize <= ValueForms::minimumLength);

// The bit set of pieces has about 64 bits per piece, so that a sample of
// text that holds none of them finds its bit set once in 60 times or so;
// at most 4 Mbit (512 KiB), which 100 keys of 200 bytes do not reach; and
// at least 64 Kbit (8 KiB, well within a first-level cache), as text
// repeats a few pieces very often (the words of a log), and one of those
// that shares a bit with a key's piece would cost a comparison each time.
constexpr unsigned kMinPieceBitsLog2 = 16;
constexpr unsigned kMaxPieceBitsLog2 = 22;
constexpr unsigned kBitsPerPieceLog2 = 6;

std::uint32_t load32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::uint64_t load64(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::uint64_t shortBeginning(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, length);
  return value | (std::uint64_t{length} << 56);
}

unsigned log2Ceil(std::size_t value) {
  return value <= 1 ? 0 : static_cast<unsigned>(std::bit_width(value - 1));
}

std::size_t pieceSlot(std::uint32_t piece, unsigned shift) {
  return (piece * 0x9E3779B1u) >> shift;
}

std::size_t wordSlot(std::uint64_t word, unsigned shift) {
  return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ull) >> shift);
}

// A table of 2^k slots, k chosen so that at most half of them are taken.
unsigned tableShift(std::size_t entries) {
  const unsigned log2 = std::max(1u, log2Ceil(2 * entries));
  return 64 - log2;
}

}  // namespace

std::vector<PatternIndex::Candidate> PatternIndex::candidatesOf(std::span<const Secret> secrets) {
  std::vector<Candidate> candidates;
  for (std::uint32_t owner = 0; owner < secrets.size(); ++owner) {
    const BytesView value = secrets[owner].value;
    for (Bytes& form : ValueForms::exactForms(value)) {
      candidates.push_back({std::move(form), owner});
    }
    std::vector<ValueForms::Window> windows = ValueForms::windows(value);
    for (const ValueForms::Window& window : windows) {
      if (window.bytes.size() < ValueForms::minimumLength) continue;
      candidates.push_back({Bytes(window.bytes.begin(), window.bytes.end()), owner});
    }
    static_assert(std::is_trivially_copyable_v<ValueForms::Window>);
    orvo::wipe(
        {reinterpret_cast<std::uint8_t*>(windows.data()), windows.size() * sizeof(windows[0])});
  }
  // Compared as characters, which order as unsigned bytes do.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const int order = asChars(a.bytes).compare(asChars(b.bytes));
    return order != 0 ? order < 0 : a.owner < b.owner;
  });
  return candidates;
}

// The patterns are the keys' values and their encodings: the index keeps
// them once, in bytes_ (which is given its size at once, so that growing
// leaves no copy behind), and wipes every other copy before it is freed.
void PatternIndex::wipe(std::vector<Candidate>& candidates) {
  for (Candidate& candidate : candidates) orvo::wipe(candidate.bytes);
}

PatternIndex::PatternIndex(std::span<const Secret> secrets) {
  std::vector<Candidate> candidates = candidatesOf(secrets);
  std::size_t total = 0;
  for (const Candidate& candidate : candidates) total += candidate.bytes.size();
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    wipe(candidates);
    throw std::length_error("the keys' patterns hold more than 4 GiB");
  }
  takePatterns(candidates);
  wipe(candidates);
  fillBuckets();
  fillPieceBits();
  fillShortBeginnings();
}

PatternIndex::~PatternIndex() {
  orvo::wipe(bytes_);
  static_assert(std::is_trivially_copyable_v<Bucket>);
  orvo::wipe({reinterpret_cast<std::uint8_t*>(buckets_.data()), buckets_.size() * sizeof(Bucket)});
  orvo::wipe({reinterpret_cast<std::uint8_t*>(shortBeginnings_.data()),
              shortBeginnings_.size() * sizeof(std::uint64_t)});
}

// Keeps each distinct candidate once, with all its owners; the candidates
// are sorted, so equal ones are consecutive.
void PatternIndex::takePatterns(const std::vector<Candidate>& candidates) {
  const auto repeats = [&](std::size_t i) {
    return i > 0 && candidates[i - 1].bytes == candidates[i].bytes;
  };
  std::size_t distinctBytes = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!repeats(i)) distinctBytes += candidates[i].bytes.size();
  }
  bytes_.reserve(distinctBytes);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    if (repeats(i)) {
      if (owners_.back() != candidate.owner) {
        owners_.push_back(candidate.owner);
        ++patterns_.back().ownerCount;
      }
      continue;
    }
    patterns_.push_back({static_cast<std::uint32_t>(bytes_.size()),
                         static_cast<std::uint32_t>(candidate.bytes.size()),
                         static_cast<std::uint32_t>(owners_.size()), 1});
    owners_.push_back(candidate.owner);
    bytes_.insert(bytes_.end(), candidate.bytes.begin(), candidate.bytes.end());
    longest_ = std::max(longest_, candidate.bytes.size());
  }
}

// Sorted patterns that share their first eight bytes are consecutive.
void PatternIndex::fillBuckets() {
  std::size_t bucketCount = 0;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (i == 0 || load64(&bytes_[patterns_[i].offset]) != load64(&bytes_[patterns_[i - 1].offset])) {
      ++bucketCount;
    }
  }
  bucketShift_ = tableShift(bucketCount);
  buckets_.assign(std::size_t{1} << (64 - bucketShift_), Bucket{0, 0, 0});
  const std::size_t bucketMask = buckets_.size() - 1;
  for (std::uint32_t i = 0; i < patterns_.size();) {
    const std::uint64_t prefix = load64(&bytes_[patterns_[i].offset]);
    std::uint32_t last = i + 1;
    while (last < patterns_.size() && load64(&bytes_[patterns_[last].offset]) == prefix) ++last;
    std::size_t slot = wordSlot(prefix, bucketShift_);
    while (buckets_[slot].count != 0) slot = (slot + 1) & bucketMask;
    buckets_[slot] = Bucket{prefix, i, last - i};
    i = last;
  }
}

void PatternIndex::fillPieceBits() {
  const std::size_t pieceCount = patterns_.size() * kSampleStep;
  const unsigned bitsLog2 = std::clamp(log2Ceil(pieceCount) + kBitsPerPieceLog2,
                                       kMinPieceBitsLog2, kMaxPieceBitsLog2);
  pieceShift_ = 32 - bitsLog2;
  pieceBits_.assign((std::size_t{1} << bitsLog2) / 64, 0);
  for (const Pattern& pattern : patterns_) {
    for (std::size_t offset = 0; offset < kSampleStep; ++offset) {
      const std::size_t bit = pieceSlot(load32(&bytes_[pattern.offset + offset]), pieceShift_);
      pieceBits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
}

void PatternIndex::fillShortBeginnings() {
  std::vector<std::uint64_t> beginnings;
  for (const Pattern& pattern : patterns_) {
    for (std::size_t length = 1; length < kPrefixSize; ++length) {
      beginnings.push_back(shortBeginning(&bytes_[pattern.offset], length));
    }
  }
  std::sort(beginnings.begin(), beginnings.end());
  beginnings.erase(std::unique(beginnings.begin(), beginnings.end()), beginnings.end());
  beginningShift_ = tableShift(beginnings.size());
  shortBeginnings_.assign(std::size_t{1} << (64 - beginningShift_), 0);
  const std::size_t beginningMask = shortBeginnings_.size() - 1;
  for (const std::uint64_t beginning : beginnings) {
    std::size_t slot = wordSlot(beginning, beginningShift_);
    while (shortBeginnings_[slot] != 0) slot = (slot + 1) & beginningMask;
    shortBeginnings_[slot] = beginning;
  }
}

BytesView PatternIndex::pattern(std::uint32_t index) const {
  const Pattern& pattern = patterns_[index];
  return BytesView(bytes_).subspan(pattern.offset, pattern.length);
}

std::span<const std::uint32_t> PatternIndex::owners(std::uint32_t index) const {
  const Pattern& pattern = patterns_[index];
  return std::span<const std::uint32_t>(owners_).subspan(pattern.firstOwner, pattern.ownerCount);
}

const PatternIndex::Bucket* PatternIndex::bucketOf(std::uint64_t prefix) const {
  if (patterns_.empty()) return nullptr;
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t slot = wordSlot(prefix, bucketShift_);; slot = (slot + 1) & mask) {
    const Bucket& bucket = buckets_[slot];
    if (bucket.count == 0) return nullptr;
    if (bucket.prefix == prefix) return &bucket;
  }
}

void PatternIndex::verify(BytesView text, std::size_t start, std::vector<Match>& matches) const {
  const std::uint8_t* at = text.data() + start;
  const Bucket* bucket = bucketOf(load64(at));
  if (bucket == nullptr) return;
  const std::size_t room = text.size() - start;
  for (std::uint32_t i = bucket->first; i < bucket->first + bucket->count; ++i) {
    const Pattern& pattern = patterns_[i];
    if (pattern.length > room) continue;
    if (std::memcmp(at + kPrefixSize, &bytes_[pattern.offset + kPrefixSize],
                    pattern.length - kPrefixSize) == 0) {
      matches.push_back(Match{start, start + pattern.length, i});
    }
  }
}

void PatternIndex::scan(BytesView text, std::size_t from, std::size_t to,
                        std::vector<Match>& matches) const {
  if (patterns_.empty() || text.size() < kPrefixSize) return;
  // Starts from which a whole prefix, and so a whole piece at every offset
  // a sample can take, lies within the text.
  const std::size_t startLimit = std::min(to, text.size() - kPrefixSize + 1);
  if (from >= startLimit) return;
  const std::uint8_t* bytes = text.data();
  const std::uint64_t* bits = pieceBits_.data();
  const unsigned shift = pieceShift_;
  // The sample at t stands for the starts t - 4 to t; the last one needed
  // is the first at or after startLimit - 1.
  const std::size_t lastSample = startLimit - 1 + kSampleStep - 1;
  for (std::size_t sample = from; sample <= lastSample; sample += kSampleStep) {
    if (sample + kPieceSize > text.size()) break;
    const std::size_t bit = pieceSlot(load32(bytes + sample), shift);
    if ((bits[bit / 64] >> (bit % 64) & 1) == 0) continue;
    const std::size_t first = sample < from + kSampleStep - 1 ? from : sample - (kSampleStep - 1);
    const std::size_t last = std::min(sample + 1, startLimit);
    for (std::size_t start = first; start < last; ++start) verify(text, start, matches);
  }
}

bool PatternIndex::beginsLongerPattern(const std::uint8_t* tail, std::size_t length) const {
  if (length < kPrefixSize) {
    const std::uint64_t beginning = shortBeginning(tail, length);
    const std::size_t mask = shortBeginnings_.size() - 1;
    for (std::size_t slot = wordSlot(beginning, beginningShift_);; slot = (slot + 1) & mask) {
      if (shortBeginnings_[slot] == 0) return false;
      if (shortBeginnings_[slot] == beginning) return true;
    }
  }
  const Bucket* bucket = bucketOf(load64(tail));
  if (bucket == nullptr) return false;
  for (std::uint32_t i = bucket->first; i < bucket->first + bucket->count; ++i) {
    const Pattern& pattern = patterns_[i];
    if (pattern.length > length &&
        std::memcmp(tail + kPrefixSize, &bytes_[pattern.offset + kPrefixSize],
                    length - kPrefixSize) == 0) {
      return true;
    }
  }
  return false;
}

std::size_t PatternIndex::tailStart(BytesView text) const {
  if (patterns_.empty()) return text.size();
  const std::size_t longestTail = longest_ - 1;
  const std::size_t first = text.size() > longestTail ? text.size() - longestTail : 0;
  for (std::size_t start = first; start < text.size(); ++start) {
    if (beginsLongerPattern(text.data() + start, text.size() - start)) return start;
  }
  return text.size();
}

std::size_t PatternIndex::memoryUsage() const {
  return bytes_.capacity() + patterns_.capacity() * sizeof(Pattern) +
         owners_.capacity() * sizeof(std::uint32_t) + buckets_.capacity() * sizeof(Bucket) +
         pieceBits_.capacity() * sizeof(std::uint64_t) +
         shortBeginnings_.capacity() * sizeof(std::uint64_t);
}

}  // namespace orvo::masking
