// The user's Trash, as the freedesktop.org Trash standard lays it out
// in $XDG_DATA_HOME/Trash (else ~/.local/share/Trash): the file under
// files/, and beside it in info/ a NAME.trashinfo that says where it came
// from and when, so that a file manager can put it back.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace orvo::platform::os {

// The Trash folder for `environment` (XDG_DATA_HOME when it is an absolute
// path) and `home`.
std::filesystem::path trashFolder(const std::map<std::string, std::string>& environment,
                                  const std::filesystem::path& home);

// Moves the file at `path` (absolute) into `trash`, making its folders
// (0700) when missing, under its own name or, when that is taken, the name
// with ".2", ".3"…: the info file is made first, exclusively, which claims
// the name. Gives the name it took. The file must be on the same file
// system as the Trash (a rename); otherwise, and on any other error,
// throws std::system_error and leaves the file where it was, with no info
// file left behind.
std::string moveToTrash(const std::filesystem::path& path, const std::filesystem::path& trash,
                        std::chrono::system_clock::time_point now);

}  // namespace orvo::platform::os
