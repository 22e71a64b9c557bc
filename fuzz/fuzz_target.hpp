// What every fuzz target in this folder shares.
//
// Each <reader>_fuzz.cpp defines LLVMFuzzerTestOneInput for one reader of
// outside input and checks, with ORVO_FUZZ_CHECK, the properties that must
// hold for any input. The same source is built twice: with libFuzzer (the
// "fuzz" preset, clang) to search for inputs that break a property, and with
// replay_main.cpp (every build with tests, gcc included) into a program that
// feeds it each file of its corpus, so that every input ever kept there stays
// checked by CTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace orvo::fuzz {

// Reports a broken property on standard error and aborts, which libFuzzer
// records as a finding and the replay driver as a failed test.
[[noreturn]] void fail(const char* condition, const char* file, int line);

// True in the replay driver, false under libFuzzer. Targets that do costly
// work (starting a shell) on a sample of inputs do it for every input when
// replaying, where the corpus is small and each file is there for a reason.
bool replaying();

// Whether a target should do its costly part (starting a shell, say) this
// time: for every `every`-th call counted in `calls` under libFuzzer, so
// that the fuzzer stays fast, and for every input when replaying.
bool sampled(std::size_t& calls, std::size_t every);

// What `/bin/sh -c script` writes to its standard output, run with PATH and
// LC_ALL=C alone in its environment, or nothing when it could not be run or
// did not exit with status 0.
std::optional<std::string> shellOutput(const std::string& script);

// Where targets that write files make their temporary folders: /dev/shm
// when there is one, so that the many writes and syncs of a run stay in
// memory, else the system's temporary folder.
std::filesystem::path scratchFolder();

// Takes a fuzz input apart from its front: small numbers that steer a
// target, then pieces of text. Past the end everything reads as zero or
// empty, so that every input means something.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }

  // A piece of at most `limit` bytes, its length read from one byte first.
  std::string piece(std::size_t limit = 255) {
    std::size_t length = byte();
    if (length > limit) length = limit;
    return take(length);
  }

  // Up to `length` bytes.
  std::string take(std::size_t length) {
    if (length > rest_.size()) length = rest_.size();
    std::string text(reinterpret_cast<const char*>(rest_.data()), length);
    rest_ = rest_.subspan(length);
    return text;
  }

  // Everything not read yet.
  std::string rest() { return take(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

// `file` changed by the edits the rest of `input` spells, four bytes each
// (an operation, a position in two bytes, a byte): flip bits of the byte at
// the position, insert the byte there, delete the byte there, cut the file
// short there, or append a piece of the input.
std::string edited(std::string file, InputReader& input);

}  // namespace orvo::fuzz

#define ORVO_FUZZ_CHECK(condition) \
  ((condition) ? void() : ::orvo::fuzz::fail(#condition, __FILE__, __LINE__))
