/*
 * Holds a key store in memory together with the sealed bytes of its file. Opening first looks at
 * which files exist: with a store file it checks the size, reads the header, fetches the master
 * key the header asks for and unseals the contents; with neither file it takes a key for a new
 * store and starts empty. Saving seals the new contents with that same key, writes the old sealed
 * bytes as the previous copy, then replaces the store file. The members change only after both
 * writes have succeeded, so they keep describing the file on disk.
 */
#include "orvo/store/key_store.hpp"

#include <filesystem>
#include <system_error>

#include "orvo/platform/os/files.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using platform::secrets::MasterKeyError;
using platform::secrets::StoreFiles;

// Every file of the store is the user's alone.
constexpr mode_t storeMode = 0600;

[[noreturn]] void unreadable(const fs::path& path, const std::exception& error) {
  throw StoreError(StoreError::Case::unreadable,
                   "The key store " + path.string() + " cannot be read: " + error.what() + ".");
}

// Whether anything is at `path`; a path that cannot even be looked at (a
// folder without the search right) is an error, not an absent store.
bool isThere(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // The type is tested before the error because symlink_status sets the error for a missing path
  // as well. Links are not followed, so a dangling link counts as there and no new store is
  // started over it.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) unreadable(path, std::system_error(error));
  return true;
}

std::string readStoreFile(const fs::path& path) {
  try {
    const std::uintmax_t size = fs::file_size(path);
    if (size > KeyStore::maximumFileSize) {
      throw StoreError(StoreError::Case::damaged, "The key store " + path.string() +
                                                      " is damaged: it is " + std::to_string(size) +
                                                      " bytes long, more than any store.");
    }
    std::string file = platform::os::readFile(path);
    // The file can grow between the size check and the read, so the limit is applied again to what
    // was really read.
    if (file.size() > KeyStore::maximumFileSize) {
      throw StoreError(StoreError::Case::damaged,
                       "The key store " + path.string() + " is damaged: it grew while read.");
    }
    return file;
  } catch (const fs::filesystem_error& error) {
    unreadable(path, error);
  }
}

// What `get` gives, its MasterKeyError turned into the store's error.
template <class Get>
auto masterKeyOrThrow(const Get& get) {
  // Only a MasterKeyError is translated; a std::system_error from making a key file passes
  // through, as open() promises.
  try {
    return get();
  } catch (const MasterKeyError& error) {
    throw StoreError(StoreError::Case::masterKeyUnavailable, error.what());
  }
}

void writeWhole(const fs::path& path, std::string_view bytes) {
  platform::os::AtomicWrite write = platform::os::AtomicWrite::begin(path, storeMode);
  write.write(bytes);
  write.commit();
}

}  // namespace

KeyStore::KeyStore(StoreFiles files, platform::secrets::MasterKeyHome home,
                   platform::secrets::MasterKey key, StoreContents contents,
                   std::optional<std::string> sealed,
                   std::optional<std::string> whyNotSecretService)
    : files_(std::move(files)),
      home_(home),
      key_(std::move(key)),
      contents_(std::move(contents)),
      sealed_(std::move(sealed)),
      whyNotSecretService_(std::move(whyNotSecretService)) {}

KeyStore KeyStore::open(const StoreFiles& files, const platform::secrets::MasterKeys& keys) {
  const std::string name = files.store.string();
  if (!isThere(files.store)) {
    if (isThere(files.previous)) {
      throw StoreError(StoreError::Case::missing,
                       "The key store " + name + " is not there, but its previous copy " +
                           files.previous.string() +
                           " is. Move the copy back in its place to open it, or remove the copy "
                           "to start an empty store.");
    }
    // Reached only when neither file exists, so a new key cannot orphan an existing copy.
    platform::secrets::MasterKeyChoice choice =
        masterKeyOrThrow([&] { return keys.forNewStore(); });
    // With no sealed bytes, the first save writes no previous copy.
    return KeyStore(files, choice.home, std::move(choice.key), {}, std::nullopt,
                    std::move(choice.whyNotSecretService));
  }
  std::string file = readStoreFile(files.store);
  const StoreFile::Header header = StoreFile::readHeader(file, name);
  platform::secrets::MasterKey key = masterKeyOrThrow([&] { return keys.existing(header.home); });
  StoreContents contents = StoreFile::open(file, key, name);
  return KeyStore(files, header.home, std::move(key), std::move(contents), std::move(file),
                  std::nullopt);
}

void KeyStore::save(StoreContents contents) {
  std::string file = StoreFile::seal(encodeContents(contents), home_, key_);
  // Checked before anything is written; a file of exactly maximumFileSize bytes still passes, as
  // it does when read.
  if (file.size() > maximumFileSize) {
    throw std::length_error("The key store would be larger than " +
                            std::to_string(maximumFileSize) + " bytes.");
  }
  // The previous copy goes first: a crash between the two writes leaves two copies of the old
  // store. In the other order the copy would lag two saves behind.
  if (sealed_) writeWhole(files_.previous, *sealed_);
  writeWhole(files_.store, file);
  sealed_ = std::move(file);
  contents_ = std::move(contents);
}

}  // namespace orvo
