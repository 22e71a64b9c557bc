#include "orvo/mcp/stdio.hpp"

#include <string>

#include "orvo/mcp/limits.hpp"

namespace orvo::mcp {

void serveLines(std::istream& input, Server& server) {
  std::streambuf& bytes = *input.rdbuf();
  std::string line;
  bool oversized = false;
  for (;;) {
    const int next = bytes.sbumpc();
    if (next == std::char_traits<char>::eof() || next == '\n') {
      if (oversized) {
        server.handleOversizedLine();
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) server.handle(line);
      }
      line.clear();
      oversized = false;
      if (next == std::char_traits<char>::eof()) break;
      continue;
    }
    if (oversized) continue;
    if (line.size() == limits::messageBytes) {
      oversized = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(next));
  }
  server.finish();
}

void StreamSink::send(std::string_view line) {
  out_ << line << '\n';
  out_.flush();
}

}  // namespace orvo::mcp
