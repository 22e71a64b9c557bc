// KeyStore: the user's key store, read once and written whole.
//
// The caller (the app) chooses the folder; the files in it are named by the
// real uid (platform::secrets::StoreFiles). Opening reads the store file and
// unseals it with the master key of the home its header names; a folder
// without a store file gives an empty store, which gets a master key for a
// new store (the Secret Service where one answers). A store that cannot be
// read is a StoreError and no KeyStore, so that nothing can overwrite it,
// with an empty store or anything else.
//
// Every save writes the whole store atomically (a temporary file, fsync,
// rename, fsync of the folder; mode 0600) and first keeps the file it
// replaces as the previous good copy, so that a crash at any moment leaves
// the old store or the new one, and the one before that beside it.
//
//   KeyStore store = KeyStore::open(StoreFiles::in(folder), MasterKeys(files));
//   StoreContents contents = store.contents();
//   contents.keys.push_back(key);
//   store.save(std::move(contents));
#pragma once

#include <optional>
#include <string>

#include "orvo/platform/secrets/master_key.hpp"
#include "orvo/platform/secrets/store_files.hpp"
#include "orvo/store/store_contents.hpp"
#include "orvo/store/store_file.hpp"

namespace orvo {

class KeyStore {
 public:
  // A store file larger than this is refused before it is read: a store of
  // a thousand keys of a kilobyte each, with their approvals, is a few
  // megabytes, and a damaged or planted file must not take the memory.
  static constexpr std::size_t maximumFileSize = 64 * 1024 * 1024;

  // The store in `files`. Throws StoreError when the store file is there and
  // cannot be read, authenticated or understood, when its master key (or a
  // new store's) cannot be had, and when only its previous copy is there; no
  // file is changed then. Throws std::system_error when a master key file
  // for a new store cannot be made.
  static KeyStore open(const platform::secrets::StoreFiles& files,
                       const platform::secrets::MasterKeys& keys);

  const StoreContents& contents() const { return contents_; }

  // Where the master key rests, and for a new store whose key went to the
  // key file against the rule, the sentence that says why.
  platform::secrets::MasterKeyHome masterKeyHome() const { return home_; }
  const std::optional<std::string>& whyNotSecretService() const { return whyNotSecretService_; }

  // Writes `contents` as the whole store, keeping the file it replaces as
  // the previous copy, and holds them from then on. Throws std::length_error
  // when the store would be larger than maximumFileSize, and
  // std::system_error when a write fails; the store file and contents() are
  // then as they were.
  void save(StoreContents contents);

 private:
  KeyStore(platform::secrets::StoreFiles files, platform::secrets::MasterKeyHome home,
           platform::secrets::MasterKey key, StoreContents contents,
           std::optional<std::string> sealed, std::optional<std::string> whyNotSecretService);

  platform::secrets::StoreFiles files_;
  platform::secrets::MasterKeyHome home_;
  platform::secrets::MasterKey key_;
  StoreContents contents_;
  // The store file as it is on disk, once there is one: the previous copy
  // of the next save.
  std::optional<std::string> sealed_;
  std::optional<std::string> whyNotSecretService_;
};

}  // namespace orvo
