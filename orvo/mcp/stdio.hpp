// The stdio transport of the MCP server: lines in, lines out.
//
// serveLines reads `input` until its end, a line at a time, and hands each
// line to the server; a line longer than limits::messageBytes is skipped to
// its end without being kept, and answered as too long. A carriage return
// before the line feed is dropped, and empty lines are ignored. At the end
// of input it finishes the server (Server::finish), which stops the calls
// still running.
//
// StreamSink writes each message and a line feed to a stream, and flushes,
// so that the agent sees every answer as soon as it is made.
//
//   orvo::mcp::StreamSink sink(std::cout);
//   orvo::mcp::Server server(backend, sink, options);
//   orvo::mcp::serveLines(std::cin, server);
#pragma once

#include <istream>
#include <ostream>
#include <string_view>

#include "orvo/mcp/server.hpp"

namespace orvo::mcp {

void serveLines(std::istream& input, Server& server);

class StreamSink final : public MessageSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void send(std::string_view line) override;

 private:
  std::ostream& out_;
};

}  // namespace orvo::mcp
