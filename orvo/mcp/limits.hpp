// The limits of the MCP server, each with the reason for its number.
//
// Everything the server reads comes from an agent, a process that runs
// whatever a model decided; these bounds keep one bad or hostile message
// from taking the server's memory, stack or threads.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvo::mcp::limits {

// The longest message line read. The largest legitimate message is a
// reportExposure carrying a pasted text or an `add` with a certificate; 1 MiB
// is far above both and small enough to hold for every line.
inline constexpr std::size_t messageBytes = 1 << 20;

// The deepest nesting of arrays and objects in a message. The deepest
// message the protocol defines nests some six levels (_meta inside params
// inside the request, capabilities inside _meta, …); 64 leaves room for any
// extension's capabilities while bounding what a reader must track.
inline constexpr std::size_t nestingDepth = 64;

// Tool calls that run at once. A call mostly waits for the user's consent,
// so an agent seldom has more than a few in flight; 16 threads cost little,
// and a flood of calls is refused instead of filling the machine.
inline constexpr std::size_t callsInFlight = 16;

// The most text of a command's output that a run returns. Agents take tool
// output into the model's context: Claude Code warns above some 10 000
// tokens and stops at 25 000. 32 KiB of text is roughly 8 000 to 10 000
// tokens, so the answer fits even in the smaller budgets.
inline constexpr std::size_t runOutputBytes = 32 * 1024;

// A command line an agent asks to run. Linux takes at most 128 KiB in one
// argument (MAX_ARG_STRLEN), and a shell's -c command is one argument.
inline constexpr std::size_t commandBytes = 128 * 1024;

// The bytes of a key handed to `add`. Keys are some tens of bytes; a PEM
// certificate chain is a few KiB; 64 KiB holds any of them.
inline constexpr std::size_t keyValueBytes = 64 * 1024;

// A text reported as exposed. An agent reports what it saw in one tool
// result, which it got cut to a size a model takes (see runOutputBytes);
// 512 KiB is well above that and below messageBytes.
inline constexpr std::size_t exposureTextBytes = 512 * 1024;

// The short texts of a call: names, references, folders, notes. A path is
// at most PATH_MAX (4096) bytes on Linux.
inline constexpr std::size_t shortTextBytes = 4096;

// The environment variables of one run, and the paths of one leak scan: a
// command needs a handful of keys, and an agent scans a few folders.
inline constexpr std::size_t variablesPerRun = 64;
inline constexpr std::size_t pathsPerScan = 64;

// The longest time limit of a run: a day, for a long build or test suite;
// a command that runs longer should not hold keys.
inline constexpr std::chrono::seconds longestRun{24 * 60 * 60};
// The time limit of a run that names none.
inline constexpr std::chrono::seconds defaultRun{10 * 60};

// How often a call that waits (for the user's consent, or for its command)
// tells the agent that it still runs, when the agent asked for progress.
// Clients time a request out after some 60 seconds without a sign of life
// (the official SDK's default); 10 seconds keeps well inside that.
inline constexpr std::chrono::milliseconds keepAliveInterval{10'000};

}  // namespace orvo::mcp::limits
