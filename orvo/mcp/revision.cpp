/*
 * Keeps the served protocol revisions in one constant table, ordered oldest first, and looks them
 * up by exact name.
 */
#include "orvo/mcp/revision.hpp"

#include <array>

namespace orvo::mcp {
namespace {

constexpr std::array<Revision, 5> kRevisions{{
    {.name = "2024-11-05"},
    {.name = "2025-03-26", .progressMessage = true, .toolAnnotations = true},
    {.name = "2025-06-18",
     .progressMessage = true,
     .toolAnnotations = true,
     .titlesAndStructuredContent = true},
    {.name = "2025-11-25",
     .progressMessage = true,
     .toolAnnotations = true,
     .titlesAndStructuredContent = true,
     .argumentErrorsAsToolResults = true},
    {.name = "2026-07-28",
     .perRequest = true,
     .progressMessage = true,
     .toolAnnotations = true,
     .titlesAndStructuredContent = true,
     .argumentErrorsAsToolResults = true},
}};

}  // namespace

std::span<const Revision> revisions() { return kRevisions; }

const Revision* findRevision(std::string_view name) {
  for (const Revision& revision : kRevisions) {
    if (revision.name == name) return &revision;
  }
  return nullptr;
}

// Index 3 is 2025-11-25, the last entry without perRequest. The index is fixed, so an entry added
// before it, or a newer handshake revision after it, means changing the number too.
const Revision& newestHandshakeRevision() { return kRevisions[3]; }

}  // namespace orvo::mcp
