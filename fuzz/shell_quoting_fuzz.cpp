// Shell quoting: ShellQuoting::quote and join on any bytes.
//
// The input is cut at its zero bytes into words (a word on a command line
// cannot hold one). Every word quotes to a non-empty text without a zero
// byte, and a POSIX shell that runs
//   printf '%s\0' <join(words)>
// prints each word back, unchanged and in order. Starting a shell costs far
// more than quoting, so under libFuzzer only every 64th input is run through
// it; the replay of the corpus runs every one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/secrettext/shell_quoting.hpp"

namespace {

namespace ShellQuoting = orvo::ShellQuoting;

constexpr std::size_t kShellSample = 64;

std::vector<std::string> wordsOf(std::string_view input) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t zero; (zero = input.find('\0', start)) != std::string_view::npos;
       start = zero + 1) {
    words.emplace_back(input.substr(start, zero - start));
  }
  words.emplace_back(input.substr(start));
  return words;
}

bool shouldRunShell() {
  static std::size_t calls = 0;
  return orvo::fuzz::sampled(calls, kShellSample);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = wordsOf(input);
  for (const std::string& word : words) {
    const std::string quoted = ShellQuoting::quote(word);
    ORVO_FUZZ_CHECK(!quoted.empty());
    ORVO_FUZZ_CHECK(quoted.find('\0') == std::string::npos);
  }
  const std::string line = ShellQuoting::join(words);
  ORVO_FUZZ_CHECK(line.find('\0') == std::string::npos);
  if (!shouldRunShell()) return 0;

  std::string expected;
  for (const std::string& word : words) expected += word + '\0';
  const std::optional<std::string> printed = orvo::fuzz::shellOutput("printf '%s\\0' " + line);
  ORVO_FUZZ_CHECK(printed.has_value());
  ORVO_FUZZ_CHECK(*printed == expected);
  return 0;
}
