// The files of a user's key store, and the folders they may live in.
//
// The caller chooses the folder: the hardened one, which only the app's role
// group can search, or the user's data folder in a development build. The
// names inside it come from the real uid of the process alone, never from an
// argument or the environment, so that no caller can point the app at
// another user's file.
//
//   hardened:    /var/lib/orvo/store/<uid>.store  (folder root:<app group> 1770)
//   unhardened:  $XDG_DATA_HOME/orvo/<uid>.store
// each with <uid>.store.previous (the last good copy) and <uid>.master-key
// (the master key, when no Secret Service keeps it), all mode 0600.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace orvo::platform::secrets {

struct StoreFiles {
  std::filesystem::path store;
  std::filesystem::path previous;
  std::filesystem::path masterKey;

  // The files of the real user inside `folder`.
  static StoreFiles in(const std::filesystem::path& folder);
};

// The folder of hardened stores, made by the package.
std::filesystem::path hardenedStoreFolder();

// The folder of a development build's store: "orvo" in XDG_DATA_HOME when
// that is an absolute path, else in `home`/.local/share, which is where XDG
// tools look when the variable is unset or relative. Never fails.
std::filesystem::path unhardenedStoreFolder(const std::map<std::string, std::string>& environment,
                                            const std::filesystem::path& home);

}  // namespace orvo::platform::secrets
