/*
 * Turns StoreContents into bytes and back. encodeContents appends the fields through a Writer, and
 * decodeContents takes them off through a Reader in the same order; the bytes carry no field
 * names, so both sides must change together. A failed Reader stays failed, which lets readKey and
 * readApproval read on without checks until decodeContents gives its verdict through finished().
 */
#include "orvo/store/store_contents.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "orvo/base/text.hpp"

namespace orvo {
namespace {

// Writes the encoding into a buffer that wipes itself.
class Writer {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) {
    // The lowest byte goes first: 0x01020304 is written as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
  }
  void f64(double value) {
    // The bits are copied, not converted, so a date with a fraction comes back exactly equal.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(bits >> shift));
  }
  void count(std::size_t value) { u32(static_cast<std::uint32_t>(value)); }
  void bytes(BytesView value) {
    count(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  void text(std::string_view value) { bytes(asBytes(value)); }
  void flag(bool value) { u8(value ? 1 : 0); }

  // Moving hands over the buffer itself, so no second copy of the plaintext is made; the Writer is
  // empty afterwards.
  SecretBytes take() { return std::move(bytes_); }

 private:
  SecretBytes bytes_;
};

// Reads the encoding; every read past the end, or of a value that breaks
// the rules, leaves the reader failed and gives zeros from then on.
class Reader {
 public:
  explicit Reader(BytesView bytes) : rest_(bytes) {}

  bool failed() const { return failed_; }
  // An empty rest is not enough, because fail() empties it too.
  bool finished() const { return !failed_ && rest_.empty(); }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    const std::uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t value = 0;
    // Going from the last byte to the first leaves the first one lowest: 04 03 02 01 gives
    // 0x01020304.
    for (int index = 3; index >= 0; --index)
      value = value << 8 | rest_[static_cast<std::size_t>(index)];
    rest_ = rest_.subspan(4);
    return value;
  }
  double f64() {
    if (!need(8)) return 0;
    std::uint64_t bits = 0;
    for (int index = 7; index >= 0; --index)
      bits = bits << 8 | rest_[static_cast<std::size_t>(index)];
    rest_ = rest_.subspan(8);
    const double value = std::bit_cast<double>(bits);
    if (!std::isfinite(value)) return fail();
    return value;
  }
  BytesView bytes() {
    const std::uint32_t length = u32();
    // When the length itself could not be read it is 0, and need(0) still refuses because failed_
    // is set.
    if (!need(length)) return {};
    // This is a view into the input, valid only as long as the caller's bytes are.
    const BytesView value = rest_.first(length);
    rest_ = rest_.subspan(length);
    return value;
  }
  std::string text() {
    const std::string_view value = asChars(bytes());
    if (text::isValidUtf8(value)) return std::string(value);
    fail();
    return {};
  }
  bool flag() {
    const std::uint8_t value = u8();
    if (value > 1) fail();
    return value == 1;
  }

 private:
  bool need(std::size_t count) {
    // Comparing with what is left, instead of adding to a position, cannot overflow even for a
    // length of 0xffffffff.
    if (failed_ || rest_.size() < count) {
      fail();
      return false;
    }
    return true;
  }
  // The result is a double only so that f64 can return it directly.
  double fail() {
    failed_ = true;
    rest_ = {};
    return 0;
  }

  BytesView rest_;
  bool failed_ = false;
};

StoredKey readKey(Reader& in) {
  StoredKey key;
  key.project = in.text();
  key.name = in.text();
  const BytesView value = in.bytes();
  key.value.assign(value.begin(), value.end());
  if (in.flag()) key.folder = in.text();
  key.updated = Date{in.f64()};
  key.exposed = in.flag();
  return key;
}

RememberedApproval readApproval(Reader& in) {
  RememberedApproval approval;
  approval.command = in.text();
  approval.folder = in.text();
  // A count is read one element at a time, never reserved for, so that a
  // count larger than the bytes can hold costs nothing before it fails.
  for (std::uint32_t count = in.u32(); count > 0 && !in.failed(); --count) {
    approval.keys.push_back(in.text());
  }
  approval.caller = in.text();
  approval.expires = Date{in.f64()};
  return approval;
}

}  // namespace

SecretBytes encodeContents(const StoreContents& contents) {
  Writer out;
  out.count(contents.keys.size());
  for (const StoredKey& key : contents.keys) {
    out.text(key.project);
    out.text(key.name);
    out.bytes(key.value);
    // The flag keeps a key without a folder apart from one whose folder is an empty text.
    out.flag(key.folder.has_value());
    if (key.folder) out.text(*key.folder);
    out.f64(key.updated.secondsSinceReferenceDate);
    out.flag(key.exposed);
  }
  out.count(contents.approvals.size());
  for (const RememberedApproval& approval : contents.approvals) {
    out.text(approval.command);
    out.text(approval.folder);
    out.count(approval.keys.size());
    for (const std::string& key : approval.keys) out.text(key);
    out.text(approval.caller);
    out.f64(approval.expires.secondsSinceReferenceDate);
  }
  return out.take();
}

std::optional<StoreContents> decodeContents(BytesView bytes) {
  Reader in(bytes);
  StoreContents contents;
  for (std::uint32_t count = in.u32(); count > 0 && !in.failed(); --count) {
    // A record that fails halfway is still appended, with zeros and empty texts; the check of
    // finished() below discards it with the rest.
    contents.keys.push_back(readKey(in));
  }
  for (std::uint32_t count = in.u32(); count > 0 && !in.failed(); --count) {
    contents.approvals.push_back(readApproval(in));
  }
  if (!in.finished()) return std::nullopt;
  return contents;
}

}  // namespace orvo
