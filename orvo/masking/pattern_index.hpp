// PatternIndex: every byte string that counts as an appearance of a set of
// secrets, and the search for them in text.
//
// The patterns of a secret are its exact forms (ValueForms::exactForms) and
// those of its windows (ValueForms::windows) that are at least
// ValueForms::minimumLength bytes long; a secret shorter than that has no
// window worth looking for. Equal patterns of different secrets are kept
// once, with every secret that owns them.
//
// Every pattern being at least eight bytes long is what makes the search
// fast: the text is sampled every five bytes, and a sample's four bytes are
// looked up in a bit set of the four-byte pieces that the patterns hold at
// their first five offsets. Every occurrence covers one sample at one of
// those offsets, so a clear bit rules out five starts at once, and only the
// few starts near a set bit are compared with the patterns, by a table keyed
// on a pattern's first eight bytes.
//
//   PatternIndex index(secrets);
//   std::vector<PatternIndex::Match> matches;
//   index.scan(text, 0, text.size(), matches);
//   for (const auto& match : matches) use(match.begin, match.end, index.owners(match.pattern));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvo/base/bytes.hpp"

namespace orvo::masking {

// A stored key as masking sees it: the name it is shown under, and its bytes.
struct Secret {
  std::string label;
  Bytes value;
};

class PatternIndex {
 public:
  // One occurrence of a pattern: the byte range [begin, end) of the text.
  struct Match {
    std::size_t begin;
    std::size_t end;
    std::uint32_t pattern;

    friend bool operator==(const Match&, const Match&) = default;
  };

  // The patterns of `secrets`; an empty list, or secrets without patterns,
  // give an index that finds nothing. Offsets are kept in 32 bits, which
  // keys of a few hundred bytes are very far from: throws
  // std::length_error when the patterns would hold more than 4 GiB (the
  // windows of keys of some 250 MiB in all).
  explicit PatternIndex(std::span<const Secret> secrets);
  PatternIndex(const PatternIndex&) = default;
  PatternIndex(PatternIndex&&) noexcept = default;
  PatternIndex& operator=(const PatternIndex&) = default;
  PatternIndex& operator=(PatternIndex&&) noexcept = default;
  // The patterns are as good as the keys: they are wiped, not only freed.
  ~PatternIndex();

  std::size_t patternCount() const { return patterns_.size(); }
  BytesView pattern(std::uint32_t index) const;
  // The positions, in the list the index was built from, of the secrets
  // that own the pattern, in increasing order.
  std::span<const std::uint32_t> owners(std::uint32_t index) const;
  // The length of the longest pattern; 0 when there is none.
  std::size_t longestPattern() const { return longest_; }

  // Appends to `matches` every occurrence of every pattern that starts at
  // an offset in [from, to) of `text` and ends within it, in increasing
  // order of start (patterns of one start in increasing byte order).
  void scan(BytesView text, std::size_t from, std::size_t to, std::vector<Match>& matches) const;

  // The offset of the longest suffix of `text`, no longer than
  // longestPattern() - 1 bytes, that is the beginning of a longer pattern:
  // the part of the text that further bytes could still turn into an
  // occurrence. text.size() when there is none.
  std::size_t tailStart(BytesView text) const;

  // The heap bytes the index holds.
  std::size_t memoryUsage() const;

 private:
  // A pattern of one secret, before equal ones are merged.
  struct Candidate {
    Bytes bytes;
    std::uint32_t owner;
  };
  struct Pattern {
    std::uint32_t offset;  // in bytes_
    std::uint32_t length;
    std::uint32_t firstOwner;  // in owners_
    std::uint32_t ownerCount;
  };
  // The patterns that share their first eight bytes, consecutive in
  // patterns_ (which is sorted); count 0 marks a free slot.
  struct Bucket {
    std::uint64_t prefix;
    std::uint32_t first;
    std::uint32_t count;
  };

  // Every pattern of every secret, sorted by its bytes, then its owner.
  static std::vector<Candidate> candidatesOf(std::span<const Secret> secrets);
  static void wipe(std::vector<Candidate>& candidates);
  void takePatterns(const std::vector<Candidate>& candidates);
  void fillBuckets();
  void fillPieceBits();
  void fillShortBeginnings();
  const Bucket* bucketOf(std::uint64_t prefix) const;
  bool beginsLongerPattern(const std::uint8_t* tail, std::size_t length) const;
  void verify(BytesView text, std::size_t start, std::vector<Match>& matches) const;

  Bytes bytes_;
  std::vector<Pattern> patterns_;
  std::vector<std::uint32_t> owners_;
  std::vector<Bucket> buckets_;
  unsigned bucketShift_ = 64;
  std::vector<std::uint64_t> pieceBits_;
  unsigned pieceShift_ = 32;
  // Every beginning of one to seven bytes of a pattern, with its length in
  // the top byte; 0 marks a free slot.
  std::vector<std::uint64_t> shortBeginnings_;
  unsigned beginningShift_ = 64;
  std::size_t longest_ = 0;
};

}  // namespace orvo::masking
