/*
 * Puts together the paths of a store's files and folders from the uid, the environment it is given
 * and a home, without touching the disk.
 */
#include "orvo/platform/secrets/store_files.hpp"

#include <unistd.h>

namespace orvo::platform::secrets {

StoreFiles StoreFiles::in(const std::filesystem::path& folder) {
  // getuid, not geteuid: in a setuid program this is still the user who started it. Uid 1000 gives
  // "1000.store".
  const std::string uid = std::to_string(::getuid());
  return StoreFiles{folder / (uid + ".store"), folder / (uid + ".store.previous"),
                    folder / (uid + ".master-key")};
}

std::filesystem::path hardenedStoreFolder() { return "/var/lib/orvo/store"; }

std::filesystem::path unhardenedStoreFolder(const std::map<std::string, std::string>& environment,
                                            const std::filesystem::path& home) {
  const auto dataHome = environment.find("XDG_DATA_HOME");
  // An empty value is not absolute, so it counts as unset.
  if (dataHome != environment.end() && std::filesystem::path(dataHome->second).is_absolute()) {
    return std::filesystem::path(dataHome->second) / "orvo";
  }
  return home / ".local" / "share" / "orvo";
}

}  // namespace orvo::platform::secrets
