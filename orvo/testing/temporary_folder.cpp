/*
 * Gives each caller a new folder through mkdtemp, which picks the name and creates the folder in
 * one step.
 */
#include "orvo/testing/temporary_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace orvo::testing {

namespace fs = std::filesystem;

fs::path makeTemporaryFolder(std::string_view prefix, const fs::path& under) {
  std::string pattern = (under / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  // mkdtemp has put the real name into `pattern`; canonical needs the folder to exist already.
  return fs::canonical(pattern);
}

TemporaryFolder::TemporaryFolder(std::string_view prefix, const fs::path& under)
    : path_(makeTemporaryFolder(prefix, under)) {}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

RootOnlyFolder::RootOnlyFolder(std::string_view prefix) : TemporaryFolder(prefix, "/run") {
  // Replaces mkdtemp's 0700. The base is complete by now, so if this throws, its destructor still
  // removes the folder.
  fs::permissions(path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

}  // namespace orvo::testing
