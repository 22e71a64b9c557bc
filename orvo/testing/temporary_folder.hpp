// Private temporary folders for tests and benchmarks.
//
// A test that needs files works in a folder of its own, made fresh under the
// system's temporary folder (or another one, such as /tmp where a socket path
// must stay short), and never in the user's real home or runtime folder.
// TemporaryFolder owns such a folder and removes it with all it holds when it
// goes; makeTemporaryFolder() makes one whose removal is left to the caller,
// for a folder that must outlive the process that made it.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvo::testing {

// Makes the new folder `<under>/<prefix>-XXXXXX` (the X's random, mode 0700)
// and gives its canonical path. Throws std::system_error, with the errno,
// when it cannot be made.
std::filesystem::path makeTemporaryFolder(
    std::string_view prefix,
    const std::filesystem::path& under = std::filesystem::temp_directory_path());

// A folder made by makeTemporaryFolder(), removed recursively when the object
// goes. The removal never throws: whatever cannot be removed stays behind.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(
      std::string_view prefix = "orvo-test",
      const std::filesystem::path& under = std::filesystem::temp_directory_path());
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // The folder's canonical path.
  const std::filesystem::path& path() const { return path_; }
  // The path of `relative` inside the folder.
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// A TemporaryFolder that only root may write, from / down, and that every
// user may search (mode 0711), as the folders of installed programs are:
// made under /run, since /tmp is writable by everyone. Only root can make
// one; throws std::system_error otherwise.
class RootOnlyFolder : public TemporaryFolder {
 public:
  explicit RootOnlyFolder(std::string_view prefix);
};

}  // namespace orvo::testing
