// Replays fuzz inputs through one target: replay <file or folder>...
//
// Each file named, and each regular file found under a folder named (in the
// order of their paths), is passed once to the target's
// LLVMFuzzerTestOneInput, as libFuzzer would pass it. A broken property
// aborts the program. Exits with 1 when no input was found, so that a corpus
// folder that went missing cannot pass as a test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace orvo::fuzz {

bool replaying() { return true; }

}  // namespace orvo::fuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& path) {
  std::vector<fs::path> inputs;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
  } else if (fs::is_regular_file(path)) {
    inputs.push_back(path);
  }
  return inputs;
}

std::vector<std::uint8_t> contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const fs::path& input : inputsOf(argv[i])) {
      std::printf("Running: %s\n", input.c_str());
      std::fflush(stdout);
      const std::vector<std::uint8_t> bytes = contentOf(input);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no inputs found\n");
    return 1;
  }
  std::printf("replay: %zu inputs, every property held\n", replayed);
  return 0;
}
