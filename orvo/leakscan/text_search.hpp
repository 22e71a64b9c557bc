// TextSearch: the lines of a text, read in pieces, on which stored keys stand.
//
// The leak scan reads files and blobs of any size a piece at a time and
// wants, for each key it finds, the line it stands on. TextSearch holds the
// last bytes of each piece that could begin a key's pattern still cut by the
// piece's end (one byte less than the longest pattern), so that a key split
// between two reads is found like any other, and counts the lines as the
// text goes by. The caller reads straight into its buffer: no byte is copied
// on the way.
//
// A key is found on the line where one of its patterns begins (the masker's
// PatternIndex: an exact form, or a window of ValueForms::windowSize bytes
// of the raw value); the result is the same for any cut into pieces. A key
// split across two lines is therefore found only on a line that holds a
// whole window of it.
//
//   TextSearch search(masker);
//   for (;;) {
//     const std::size_t got = file.read(search.space());
//     if (got == 0) break;
//     search.added(got);
//   }
//   for (const LineHit& hit : search.hits()) report(hit.line, hit.secret);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/masking/masker.hpp"

namespace orvo::leakscan {

// A key on a line: the line's number, counted from 1, and the key's
// position in the masker's list.
struct LineHit {
  std::uint64_t line;
  std::uint32_t secret;

  friend bool operator==(const LineHit&, const LineHit&) = default;
};

// The number of first bytes in which a NUL byte marks a file as binary, as
// git and grep judge: text never holds one, and nearly every binary format
// does within its first block.
inline constexpr std::size_t binaryCheckLength = 8000;

// Whether text that begins with `beginning` counts as binary: a NUL byte
// within its first binaryCheckLength bytes.
bool looksBinary(BytesView beginning);

class TextSearch {
 public:
  // The bytes read at a time. A megabyte keeps the cost of each search call
  // small beside the bytes it covers, and the buffer small beside a scan's
  // other memory.
  static constexpr std::size_t pieceSize = std::size_t{1} << 20;

  // `masker` must outlive the search.
  explicit TextSearch(const masking::Masker& masker);

  // Where the next bytes of the text go: pieceSize bytes.
  std::span<std::uint8_t> space();
  // Searches the `count` bytes just written to space().
  void added(std::size_t count);
  // Searches `text` as the next bytes, a piece at a time.
  void add(BytesView text);

  // Starts over with a new text, keeping the buffer: a scan of many small
  // files would otherwise spend more time on fresh buffers than on reading.
  void restart();

  // Each (line, key) found, once, in increasing order of line and, on one
  // line, in the order found.
  const std::vector<LineHit>& hits() const { return hits_; }

 private:
  void note(std::size_t offset, std::span<const std::uint32_t> secrets);
  std::uint64_t lineAt(std::size_t offset);

  const masking::Masker& masker_;
  std::size_t keep_;  // the bytes held back for the next piece
  Bytes buffer_;
  std::size_t held_ = 0;  // the bytes at the start of buffer_ from earlier pieces
  // A place in buffer_ whose line is known, moved forward as lines are asked.
  std::size_t countedTo_ = 0;
  std::uint64_t lineAtCounted_ = 1;
  std::vector<masking::PatternIndex::Match> matches_;
  std::vector<LineHit> hits_;
};

}  // namespace orvo::leakscan
