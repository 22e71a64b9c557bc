// orvo_mcp_test_server: the MCP server on standard input and output, over
// the fake backend (two fake keys), for the tests that drive it with real
// MCP clients (tests/mcp/). Diagnostics go to standard error.
//
// `orvo_mcp_test_server --fake-keys` writes the fake keys as one JSON
// object, reference to value, so that the clients' checks look for the
// very values the backend uses.
#include <csignal>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvo/mcp/stdio.hpp"
#include "orvo/mcp/testing/fake_backend.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--fake-keys") {
    nlohmann::json keys = nlohmann::json::object();
    for (const orvo::masking::Secret& secret : orvo::mcp::testing::FakeBackend().secretsToMask()) {
      keys[secret.label] = orvo::toString(secret.value);
    }
    std::cout << keys.dump() << '\n';
    return 0;
  }
  // A client that goes away makes writes fail, not the process die.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  orvo::mcp::testing::FakeBackend backend;
  orvo::mcp::StreamSink sink(std::cout);
  orvo::mcp::ServerOptions options{
      .version = "0-test",
      .defaultFolder = "/work/shop",
      .keepAliveInterval = std::chrono::milliseconds(300),
      .diagnostic = [](std::string_view line) { std::cerr << "orvo mcp: " << line << '\n'; }};
  orvo::mcp::Server server(backend, sink, options);
  orvo::mcp::serveLines(std::cin, server);
  return 0;
}
