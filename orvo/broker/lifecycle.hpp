// The broker process: what `orvo-broker` does once it knows its identity.
//
// The process makes the one `Broker`, whose two services are live from then
// on, watches its own executable file, and hands the main thread to the main
// queue for good. Any change to the executable — deleted, renamed, written,
// or its file system gone — ends the process at once with status 0, so that
// an updated or removed broker never keeps serving; the service manager
// starts the new one on the next connection. The file watched is the one
// that /proc/self/exe opens, which is the running executable whatever has
// become of its path; only when that cannot be opened does the broker fall
// back to a path (brokerPathToWatch), and when no file can be opened for
// watching, it serves without a watch.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvo/broker/identity.hpp"

namespace orvo {

// What `orvo-broker` writes to standard error, and all it ever writes, when it
// has no identity, one line that says why (describeMissingIdentity); it then
// exits with status 1.
std::string brokerNoIdentityMessage();

// Argument 0 as an absolute path with its symbolic links resolved, as far as
// they exist; nothing when there is no argument 0 or it is empty.
std::optional<std::filesystem::path> brokerArgumentPath(std::span<const char* const> arguments);

// The file the broker watches when /proc/self/exe cannot be opened: the
// bundle's executable path when it has one (it is not empty), otherwise the
// argument path.
std::optional<std::filesystem::path> brokerPathToWatch(
    const std::filesystem::path& bundleExecutablePath,
    const std::optional<std::filesystem::path>& argumentPath);

// Makes the broker for `identity`, watches the executable and runs the main
// queue; never returns. Only the exits described above end the process, or
// a signal. Throws std::system_error, before serving, when a service cannot
// be set up.
[[noreturn]] void serveBroker(const OrvoIdentity& identity, std::span<const char* const> arguments);

}  // namespace orvo
