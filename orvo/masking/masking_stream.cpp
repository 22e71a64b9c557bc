#include "orvo/masking/masking_stream.hpp"

#include <algorithm>

#include "orvo/masking/internal/appearances.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::masking {
namespace {

void append(BytesView bytes, std::size_t from, std::size_t to, Bytes& out) {
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
             bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Moves matches found in a piece of the stream that starts at `offset` to
// offsets in the stream.
void shift(std::vector<PatternIndex::Match>& matches, std::size_t first, std::size_t offset) {
  for (std::size_t i = first; i < matches.size(); ++i) {
    matches[i].begin += offset;
    matches[i].end += offset;
  }
}

}  // namespace

MaskingStream::MaskingStream(const Masker& masker)
    : masker_(masker), patterns_(masker.patterns()) {}

void MaskingStream::write(BytesView input, Bytes& out, std::vector<Appearance>* found) {
  // A stream gives the same output however its text is cut, so a large
  // write is taken in batches.
  while (input.size() > internal::kStartsPerBatch) {
    writeBatch(input.first(internal::kStartsPerBatch), out, found);
    input = input.subspan(internal::kStartsPerBatch);
  }
  writeBatch(input, out, found);
}

void MaskingStream::writeBatch(BytesView input, Bytes& out, std::vector<Appearance>* found) {
  if (input.empty()) return;
  const std::size_t inputStart = end_;
  end_ += input.size();
  const Text text{kept_, keptStart_, input, inputStart};
  if (patterns_.longestPattern() == 0) {
    emitRaw(end_, text, out);
    keptStart_ = end_;
    return;
  }
  const std::size_t longestTail = patterns_.longestPattern() - 1;

  // Occurrences that start among the kept bytes: they end in the input,
  // within as many bytes as the longest pattern can reach. Those that end
  // among the kept bytes went out with an earlier write.
  matches_.clear();
  boundary_.assign(kept_.begin(), kept_.end());
  append(input, 0, std::min(input.size(), longestTail), boundary_);
  if (!kept_.empty()) {
    patterns_.scan(boundary_, 0, kept_.size(), matches_);
    std::erase_if(matches_, [&](const PatternIndex::Match& match) {
      return match.end <= kept_.size();
    });
    shift(matches_, 0, keptStart_);
  }
  const std::size_t firstInInput = matches_.size();
  patterns_.scan(input, 0, input.size(), matches_);
  shift(matches_, firstInInput, inputStart);

  // The longest tail lies in the input when the input is at least as long;
  // otherwise boundary_ holds all the kept bytes and the input.
  const std::size_t tailStart = input.size() >= longestTail
                                    ? inputStart + patterns_.tailStart(input)
                                    : keptStart_ + patterns_.tailStart(boundary_);

  for (const PatternIndex::Match& match : matches_) {
    absorb(match.begin, match.end, match.pattern);
  }
  // No later occurrence can begin before the tail: an appearance that ends
  // before it can grow no more.
  closeBefore(tailStart, text, out, found);
  emitRaw(open_.empty() ? tailStart : std::min(open_.front().begin, tailStart), text, out);

  if (tailStart >= inputStart) {
    kept_.assign(input.begin() + static_cast<std::ptrdiff_t>(tailStart - inputStart), input.end());
  } else {
    kept_.assign(boundary_.begin() + static_cast<std::ptrdiff_t>(tailStart - keptStart_),
                 boundary_.end());
  }
  keptStart_ = tailStart;
}

bool MaskingStream::releaseIdle(Bytes& out, std::vector<Appearance>* found) {
  if (!releasable()) return false;
  const Text text = keptText();
  closeBefore(end_ + 1, text, out, found);
  emitRaw(end_, text, out);
  return true;
}

void MaskingStream::finish(Bytes& out, std::vector<Appearance>* found) {
  const Text text = keptText();
  closeBefore(end_ + 1, text, out, found);
  emitRaw(end_, text, out);
  kept_.clear();
  keptStart_ = end_ = emitted_ = 0;
}

std::size_t MaskingStream::held() const {
  std::size_t masked = 0;
  for (const Appearance& appearance : open_) masked += appearance.end - appearance.begin;
  return end_ - emitted_ - masked;
}

bool MaskingStream::releasable() const {
  // The tail is counted from its first byte, bytes released before
  // included, so that releases one after another never show a window's
  // worth of an appearance.
  const bool shortTail = end_ - keptStart_ < ValueForms::windowSize;
  return shortTail && (held() > 0 || !open_.empty());
}

void MaskingStream::absorb(std::size_t begin, std::size_t end, std::uint32_t pattern) {
  // Bytes released while idle went out as they were; the rest is masked.
  begin = std::max(begin, emitted_);
  // An occurrence that ends later may have been found first, so it can
  // join several open appearances, or fall between two.
  Appearance joined = internal::startAppearance(begin, end, patterns_.owners(pattern));
  auto first = std::find_if(open_.begin(), open_.end(),
                            [&](const Appearance& appearance) { return appearance.end >= begin; });
  auto last = first;
  for (; last != open_.end() && internal::touches(*last, begin, end); ++last) {
    internal::join(last->begin, last->end, last->secrets, joined);
  }
  open_.insert(open_.erase(first, last), std::move(joined));
}

void MaskingStream::closeBefore(std::size_t limit, const Text& text, Bytes& out,
                                std::vector<Appearance>* found) {
  std::size_t closed = 0;
  for (; closed < open_.size() && open_[closed].end < limit; ++closed) {
    Appearance& appearance = open_[closed];
    emitRaw(appearance.begin, text, out);
    masker_.appendMask(appearance, out);
    emitted_ = appearance.end;
    if (found != nullptr) found->push_back(std::move(appearance));
  }
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(closed));
}

void MaskingStream::emitRaw(std::size_t until, const Text& text, Bytes& out) {
  if (until <= emitted_) return;
  if (emitted_ < text.inputStart) {
    append(text.kept, emitted_ - text.keptStart, std::min(until, text.inputStart) - text.keptStart,
           out);
  }
  if (until > text.inputStart) {
    append(text.input, std::max(emitted_, text.inputStart) - text.inputStart,
           until - text.inputStart, out);
  }
  emitted_ = until;
}

MaskingStream::Text MaskingStream::keptText() const {
  return Text{kept_, keptStart_, {}, end_};
}

}  // namespace orvo::masking
