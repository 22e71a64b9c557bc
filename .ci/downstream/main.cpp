// A program outside Orvo that uses its env files the way a user's tool would:
// it reads a .env file, puts a reference in place of one value, prints the
// rewritten text, and then the references that the text now holds.
//
//   downstream <.env file> <variable> <project>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvo/envfiles/dotenv.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: downstream <.env file> <variable> <project>\n", stderr);
    return 64;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  std::vector<orvo::DotEnv::Replacement> replacing;
  for (const orvo::DotEnvEntry& entry : orvo::DotEnv::parse(text)) {
    if (entry.name == argv[2]) replacing.push_back({entry, orvo::OrvoReference{argv[3], argv[2]}});
  }
  if (replacing.empty()) {
    std::fprintf(stderr, "downstream: %s is not assigned in %s\n", argv[2], argv[1]);
    return 65;
  }
  const std::string rewritten = orvo::DotEnv::rewrite(text, replacing);
  std::fputs(rewritten.c_str(), stdout);
  const auto environment = orvo::DotEnv::environment(orvo::DotEnv::parse(rewritten));
  for (const auto& [name, reference] : environment.references) {
    std::printf("%s -> %s\n", name.c_str(), reference.keyPath().c_str());
  }
  return 0;
}
