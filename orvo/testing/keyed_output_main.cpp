// orvo_test_keyed_output: output of a known shape with keys standing in it,
// for the tests that run a command's output through masking.
//
//   orvo_test_keyed_output BYTES VARIABLE...
//
// Writes BYTES bytes of filler, the same in every run (every byte value,
// from a fixed pseudo-random sequence), cut into ten pieces per VARIABLE
// and one more; between two pieces stands the value of a VARIABLE from the
// environment, each in turn, so each value stands ten times. The output
// goes in writes of 64 KiB, whatever the values' places, so that some of
// them are cut between two writes. Run with each VARIABLE set to what
// should stand in its value's place (its mask, say), it writes the output
// expected from a run with the values, so replaced.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kWrite = 64 * 1024;
constexpr int kTimesEach = 10;

// Standard output in writes of kWrite bytes, the last one shorter.
class Output {
 public:
  bool put(std::string_view bytes) {
    buffer_.append(bytes);
    std::size_t sent = 0;
    bool written = true;
    while (written && buffer_.size() - sent >= kWrite) {
      written = writeAll(std::string_view(buffer_).substr(sent, kWrite));
      sent += kWrite;
    }
    buffer_.erase(0, sent);
    return written;
  }
  bool finish() { return writeAll(buffer_); }

 private:
  static bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

  std::string buffer_;
};

// xorshift64*: a fixed sequence of bytes of every value.
class Filler {
 public:
  std::string next(std::size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      byte = static_cast<char>((state_ * 0x2545F4914F6CDD1DULL) >> 56);
    }
    return bytes;
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: orvo_test_keyed_output BYTES VARIABLE...\n", stderr);
    return 64;
  }
  const std::size_t total = std::strtoull(argv[1], nullptr, 10);
  std::vector<std::string> values;
  for (int i = 2; i < argc; ++i) {
    const char* value = std::getenv(argv[i]);
    if (value == nullptr) {
      std::fprintf(stderr, "orvo_test_keyed_output: %s is not set\n", argv[i]);
      return 64;
    }
    values.emplace_back(value);
  }
  const std::size_t places = values.size() * kTimesEach;
  const std::size_t piece = total / (places + 1);
  Filler filler;
  Output output;
  bool written = true;
  for (std::size_t place = 0; written && place < places; ++place) {
    written = output.put(filler.next(piece)) && output.put(values[place % values.size()]);
  }
  return written && output.put(filler.next(total - piece * places)) && output.finish() ? 0 : 1;
}
