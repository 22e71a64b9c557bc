// The revisions of the Model Context Protocol that the server speaks, and
// what each changes for it, as one table.
//
// Two generations share the server:
//   - the handshake revisions (2024-11-05 to 2025-11-25): the client opens
//     with `initialize`, the server answers with the revision both speak,
//     and that revision holds for every later request of the process;
//   - the per-request revision 2026-07-28: no handshake; each request names
//     its revision and the client's capabilities in params._meta, and each
//     result says its `resultType`.
#pragma once

#include <span>
#include <string_view>

namespace orvo::mcp {

struct Revision {
  std::string_view name;
  // No handshake: version and capabilities in each request's _meta, and
  // `resultType` in each result.
  bool perRequest = false;
  // notifications/progress carries a `message` (2025-03-26 on).
  bool progressMessage = false;
  // Tools carry `annotations` (2025-03-26 on).
  bool toolAnnotations = false;
  // Tools carry a `title`, results `structuredContent` (2025-06-18 on).
  bool titlesAndStructuredContent = false;
  // Arguments that break a tool's input schema are a tool error, which the
  // model can read and correct, not a JSON-RPC error (2025-11-25 on).
  bool argumentErrorsAsToolResults = false;
};

// Every revision served, oldest first.
std::span<const Revision> revisions();

// The revision called `name`, or nullptr when it is not served.
const Revision* findRevision(std::string_view name);

// The newest handshake revision: the answer to an `initialize` that asks for
// one the server does not speak.
const Revision& newestHandshakeRevision();

}  // namespace orvo::mcp
