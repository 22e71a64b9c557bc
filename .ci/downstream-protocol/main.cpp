// A program outside Orvo that speaks the agent protocol as a client would:
// it writes a list request as JSON, prints it, reads it back and says
// whether the value it read is the one it wrote.
#include <cstdio>

#include "orvo/protocol/agent_coding.hpp"

int main() {
  const orvo::AgentRequest request{
      orvo::ListRequest{.cwd = "/home/me/shop", .client = {.via = "downstream"}}};
  const orvo::Bytes json = orvo::AgentCoding::encode(request);
  const auto read = orvo::AgentCoding::decode<orvo::AgentRequest>(json);
  std::printf("%.*s\n", static_cast<int>(json.size()), reinterpret_cast<const char*>(json.data()));
  if (!read || !(*read == request)) {
    std::fputs("downstream-protocol: the request read back differs\n", stderr);
    return 1;
  }
  return 0;
}
