#include "orvo/secrettext/shell_quoting.hpp"

#include <algorithm>

namespace orvo::ShellQuoting {
namespace {

// The characters that no POSIX shell treats specially anywhere in a word.
// Every one of them is ASCII, so a byte-wise test also refuses every byte of
// a non-ASCII character.
bool isSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view punctuation = "@%+=:,./-_";
  return punctuation.find(c) != std::string_view::npos;
}

bool needsNoQuoting(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), isSafe);
}

void appendQuoted(std::string_view word, std::string& out) {
  if (needsNoQuoting(word)) {
    out.append(word);
    return;
  }
  out.push_back('\'');
  for (const char c : word) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
}

}  // namespace

std::string quote(std::string_view word) {
  std::string out;
  appendQuoted(word, out);
  return out;
}

std::string join(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendQuoted(words[i], out);
  }
  return out;
}

}  // namespace orvo::ShellQuoting
