// MaskingStream: masks a text that arrives in pieces, such as a command's
// output, as Masker::mask would mask it whole.
//
// Writes may have any size and cut anywhere: inside a key, inside one of its
// encodings, inside a UTF-8 character (the search works on bytes, so a
// character cut in two is matched like any other bytes). Each write gives
// out at once everything that can no longer be part of an appearance. What
// it keeps back is only the longest tail that further bytes could still
// turn into an appearance, never more than the longest pattern less one
// byte, and the masks of the appearances that the next bytes could still
// widen or join (a mask holds no bytes of the text, and such appearances
// lie within the held tail, so they are few).
//
// A program waits for more output before its prompt shows. So that the
// prompt shows all the same, the caller tells the stream when it has been
// idle for the caller's chosen time (releaseIdle): a tail shorter than a
// window (ValueForms::windowSize) is then written out; a longer one is
// kept, as it could be the start of an encoded key. The tail is counted
// from its first byte, bytes released before included, so that a program
// that prints a key a few bytes at a time, idle in between, shows fewer
// than a window's bytes of it. The stream holds no
// clock and no thread: the caller's loop drives time, writes and the end.
// At the end (finish), what is held is written out, or masked where it is
// an appearance.
//
// With no idle release the output equals Masker::mask of the whole text.
// After a release, the released bytes went out as they were, so an
// appearance that they begin is masked from the first byte after them.
//
//   MaskingStream stream(masker);
//   Bytes out;
//   while (reading) {
//     if (poll(pipe, idleTime) == timedOut) stream.releaseIdle(out);
//     else stream.write(readPipe(), out);
//     writeAll(terminal, out), out.clear();
//   }
//   stream.finish(out);
#pragma once

#include <cstddef>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/masking/masker.hpp"
#include "orvo/masking/pattern_index.hpp"

namespace orvo::masking {

class MaskingStream {
 public:
  // A stream masked by `masker`, which must outlive it.
  explicit MaskingStream(const Masker& masker);

  // Takes `input` as the next bytes of the stream and appends to `out` all
  // that can go out now. When `found` is given, appends to it each
  // appearance whose mask went out, with its range in the stream (counted
  // from its first byte; after an idle release, only the part after the
  // released bytes). Never fails.
  void write(BytesView input, Bytes& out, std::vector<Appearance>* found = nullptr);

  // For a caller whose stream had no write for its idle time: when the
  // tail that could still begin an appearance is shorter than
  // ValueForms::windowSize, writes what is held and any mask kept back to
  // `out`, and returns true; returns false, changing nothing, when the tail
  // is longer or nothing is held.
  bool releaseIdle(Bytes& out, std::vector<Appearance>* found = nullptr);

  // Ends the stream: writes what is held to `out`, masked where it is an
  // appearance. The stream then starts again, empty, at offset 0.
  void finish(Bytes& out, std::vector<Appearance>* found = nullptr);

  // The bytes written to the stream that have not gone out, neither as
  // themselves nor under a mask kept back.
  std::size_t held() const;

  // Whether releaseIdle would write anything now.
  bool releasable() const;

 private:
  // The bytes of the stream that a call can read: those kept from earlier
  // writes, then the current write's.
  struct Text {
    BytesView kept;
    std::size_t keptStart;
    BytesView input;
    std::size_t inputStart;
  };

  void writeBatch(BytesView input, Bytes& out, std::vector<Appearance>* found);
  void absorb(std::size_t begin, std::size_t end, std::uint32_t pattern);
  // Writes out the open appearances that end before `limit`, with the
  // bytes before each.
  void closeBefore(std::size_t limit, const Text& text, Bytes& out,
                   std::vector<Appearance>* found);
  void emitRaw(std::size_t until, const Text& text, Bytes& out);
  Text keptText() const;

  const Masker& masker_;
  const PatternIndex& patterns_;
  // The stream's bytes from keptStart_ to end_: the tail that could still
  // begin an appearance.
  Bytes kept_;
  std::size_t keptStart_ = 0;
  std::size_t end_ = 0;
  // Everything before this offset has gone out.
  std::size_t emitted_ = 0;
  // The appearances whose masks have not gone out, as further bytes could
  // still widen them or join them to each other: in increasing order, none
  // touching the next, each ending at or after the tail's first byte.
  std::vector<Appearance> open_;
  // Reused between writes, so that a write allocates nothing once warm.
  Bytes boundary_;
  std::vector<PatternIndex::Match> matches_;
};

}  // namespace orvo::masking
