// The user's runtime folder, where named XPC services put their sockets.
//
// A named service is a socket in one folder that belongs to the user and to
// nobody else: `$XDG_RUNTIME_DIR/orvo` when the session has a runtime folder,
// else `/run/user/<uid>/orvo` when that exists, else `/tmp/orvo-<uid>`. The
// folder is created with mode 0700 when it is missing, and refused unless it
// is a real folder (not a symbolic link), owned by the effective user and
// closed to group and others: a folder that someone else could write into
// would let them put a socket of their own under a service's name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace orvo::platform::os {

// The longest service name. A socket's path must fit in sockaddr_un's 108
// bytes together with the runtime folder; this leaves room for the folder.
inline constexpr std::size_t kMaxServiceNameBytes = 64;

// The runtime folder, created when missing. Throws std::system_error with
// EPERM when it exists but is not a folder owned by the effective user with
// mode bits for the user only (ENOTDIR when it is no folder at all), and with
// the errno of the failing call when it cannot be created or examined.
std::filesystem::path runtimeDirectory();

// Whether `name` can name a service: 1 to kMaxServiceNameBytes bytes of
// ASCII letters, digits, '.', '-' and '_', other than "." and "..". This keeps
// a name one path component that means the same to every tool.
bool isValidServiceName(std::string_view name);

// The socket path of the service `name` in the runtime folder. Throws
// std::system_error with EINVAL when the name is not valid, with
// ENAMETOOLONG when the path does not fit in a socket address, and as
// runtimeDirectory() does.
std::filesystem::path servicePath(std::string_view name);

}  // namespace orvo::platform::os
