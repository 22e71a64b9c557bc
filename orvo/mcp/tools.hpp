// The MCP server's tools, and the way from a tools/call to a Backend call
// and back to the tool's result.
//
//   list_keys        the stored keys an agent may name, never their values
//   run_with_keys    runs a command with keys in its environment, once the
//                    user agrees in the app; the exit code and the masked
//                    output, cut to limits::runOutputBytes
//   add_key          stores a key the user handed to the agent
//   report_exposure  reports text in which a key reached the agent unmasked
//   scan_for_leaks   looks for stored keys in files, folders and their
//                    repositories' history
//
// Every string of every result goes through the masker, built from the
// backend's secrets and those of the call (a run's grant, an add's value),
// so no result carries a key's text, whatever the backend put in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "orvo/base/bytes.hpp"
#include "orvo/mcp/backend.hpp"
#include "orvo/mcp/message.hpp"
#include "orvo/mcp/revision.hpp"
#include "orvo/protocol/records.hpp"

namespace orvo::mcp {

struct ToolCall {
  std::string name;
  Json arguments = Json::object();
  const Revision* revision = nullptr;
  // Who asks; every request to the backend carries it.
  ClientInfo client;
  // The folder of a call that names none (the server's working folder).
  std::string defaultFolder;
};

// The `tools` of a tools/list result, in the form `revision` defines.
Json toolDefinitions(const Revision& revision);

bool isToolName(std::string_view name);

// The CallToolResult of `call`, or the JSON-RPC error for arguments that
// break the tool's schema under revisions that answer them so. A backend's
// refusal, denial or failure is a result with isError. Throws only what the
// backend throws.
std::variant<Json, RpcError> callTool(Backend& backend, const ToolCall& call,
                                      const CallContext& context);

// `text` as valid UTF-8 (each byte that is not part of a well-formed
// sequence replaced by U+FFFD), cut to at most about `limit` bytes by
// leaving out its middle, where a line says how many bytes were left out;
// the head and the tail are kept as the parts an agent reads (what started,
// how it ended). `omittedBytes` counts the bytes of the repaired text left
// out; zero when it fits.
struct FittedText {
  std::string text;
  std::size_t omittedBytes = 0;
};
FittedText fitToLimit(BytesView text, std::size_t limit);

}  // namespace orvo::mcp
