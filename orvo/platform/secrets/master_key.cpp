/*
 * Produces the key that a store is sealed under, by two paths. existing() reads from the home it
 * is told, makes nothing, and reports a missing or unusable key as a MasterKeyError; forNewStore()
 * tries the Secret Service first and turns to the key file when that yields nothing. Bytes read
 * from the key file become a key only through MasterKey::fromBytes, which checks their length, and
 * new ones come from MasterKey::random. MasterKeys caches no key, so each call goes to the file or
 * the session bus again.
 */
#include "orvo/platform/secrets/master_key.hpp"

#include <sodium.h>

#include <string_view>
#include <system_error>

#include "orvo/platform/os/files.hpp"
#include "orvo/platform/secrets/internal/secret_service.hpp"

namespace orvo::platform::secrets {
namespace {

// A key file is this tag and the key's bytes, so that a file of another kind
// put in its place is not taken for a key.
constexpr std::string_view keyFileTag = "ORVOMKEY";

// Only the owner may read the key file, as the store beside it.
constexpr mode_t keyFileMode = 0600;

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure and repeated calls do no harm.
void initialiseSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// The store's path is also what its item in the Secret Service is found by. Lookup and storing
// must both use this text, and a store moved to another path no longer finds its item.
std::string storeName(const StoreFiles& files) { return files.store.string(); }

// The text of a key file, wiped when it goes.
struct KeyFileText {
  std::string text;
  // sodium_memzero is used because a plain memset just before destruction may be optimised away.
  ~KeyFileText() { sodium_memzero(text.data(), text.size()); }
};

// A whole file is the 8-byte tag and 32 key bytes, 40 in all. Nothing is trimmed: a newline at the
// end makes 41 bytes, leaves 33 after the tag, and gives nothing.
std::optional<MasterKey> keyInFileText(std::string_view text) {
  if (!text.starts_with(keyFileTag)) return std::nullopt;
  return MasterKey::fromBytes(asBytes(text.substr(keyFileTag.size())));
}

internal::SecretServiceConnection connectOrThrow() {
  std::string why;
  std::optional<internal::SecretServiceConnection> connection =
      internal::SecretServiceConnection::open(why);
  if (!connection) {
    throw MasterKeyError(MasterKeyError::Case::noSecretService,
                         "The store's master key is kept in the Secret Service, and no Secret "
                         "Service answers on the session bus (" +
                             why +
                             "). Start the login keyring (log in to the desktop session) and "
                             "try again.");
  }
  return std::move(*connection);
}

}  // namespace

MasterKey MasterKey::random() {
  // libsodium must be initialised before its random source is used.
  initialiseSodium();
  MasterKey key;
  randombytes_buf(key.bytes_.data(), key.bytes_.size());
  return key;
}

std::optional<MasterKey> MasterKey::fromBytes(BytesView bytes) {
  if (bytes.size() != size) return std::nullopt;
  MasterKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

// Moving a std::array copies its bytes, so the source has to be wiped by hand. A moved-from key is
// 32 zero bytes and must not be used to seal anything.
MasterKey::MasterKey(MasterKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

MasterKey& MasterKey::operator=(MasterKey&& other) noexcept {
  // Without this check a self-move would wipe the only copy of the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

MasterKey::~MasterKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool operator==(const MasterKey& left, const MasterKey& right) {
  // sodium_memcmp takes the same time wherever the bytes differ, so timing tells nothing about the
  // key.
  return sodium_memcmp(left.bytes_.data(), right.bytes_.data(), MasterKey::size) == 0;
}

MasterKeys::MasterKeys(StoreFiles files, SecretServiceUse use)
    : files_(std::move(files)), use_(use) {}

MasterKey MasterKeys::existing(MasterKeyHome home) const {
  if (home == MasterKeyHome::file) return fromFile();
  // Checked before connecting, so that with `never` the session bus is not touched.
  if (use_ == SecretServiceUse::never) {
    throw MasterKeyError(MasterKeyError::Case::noSecretService,
                         "The store's master key is kept in the Secret Service, which this "
                         "program was told not to use.");
  }
  std::optional<MasterKey> key = connectOrThrow().lookup(storeName(files_));
  if (!key) {
    throw MasterKeyError(MasterKeyError::Case::itemMissing,
                         "The store " + storeName(files_) +
                             " was sealed under a master key kept in the Secret Service, and the "
                             "Secret Service has no such item any more (it was deleted, or this "
                             "is another keyring). The store cannot be opened without it.");
  }
  return std::move(*key);
}

MasterKeyChoice MasterKeys::forNewStore() const {
  if (use_ == SecretServiceUse::never) return {MasterKeyHome::file, fileKeyMadeOrFound()};
  std::string why;
  std::optional<internal::SecretServiceConnection> connection =
      internal::SecretServiceConnection::open(why);
  if (!connection) {
    return {MasterKeyHome::file, fileKeyMadeOrFound(),
            "No Secret Service answers on the session bus (" + why +
                "), so the master key is kept in " + files_.masterKey.string() + "."};
  }
  // Both the lookup and the storing are inside the try, so a refusal of either leads to the file.
  // So does an item that holds no key: the lookup throws before store() is reached, and the item
  // stays as it was.
  try {
    // Looked up before a key is made, because storing under the same path would replace the item
    // and lose the key another store file may depend on.
    if (std::optional<MasterKey> kept = connection->lookup(storeName(files_))) {
      return {MasterKeyHome::secretService, std::move(*kept)};
    }
    MasterKey key = MasterKey::random();
    connection->store(storeName(files_), key);
    return {MasterKeyHome::secretService, std::move(key)};
  } catch (const MasterKeyError& error) {
    return {MasterKeyHome::file, fileKeyMadeOrFound(),
            std::string(error.what()) + " So the master key is kept in " +
                files_.masterKey.string() + "."};
  }
}

MasterKey MasterKeys::fromFile() const {
  if (!os::pathExists(files_.masterKey)) {
    throw MasterKeyError(MasterKeyError::Case::fileMissing,
                         "The store " + storeName(files_) + " was sealed under the master key in " +
                             files_.masterKey.string() +
                             ", which is not there. The store cannot be opened without it.");
  }
  const KeyFileText file{os::readFile(files_.masterKey)};
  std::optional<MasterKey> key = keyInFileText(file.text);
  if (!key) {
    throw MasterKeyError(MasterKeyError::Case::fileDamaged,
                         "The master key file " + files_.masterKey.string() +
                             " holds no master key (it is damaged or of another kind).");
  }
  return std::move(*key);
}

MasterKey MasterKeys::fileKeyMadeOrFound() const {
  // A file that is there is read and never overwritten, even when damaged: fromFile() then throws.
  if (os::pathExists(files_.masterKey)) return fromFile();
  MasterKey key = MasterKey::random();
  os::AtomicWrite write = os::AtomicWrite::begin(files_.masterKey, keyFileMode);
  // The same layout that keyInFileText() expects, tag first. KeyFileText wipes this buffer on
  // every way out, the exceptions included.
  KeyFileText text{std::string(keyFileTag)};
  text.text.append(asChars(key.bytes()));
  write.write(text.text);
  // Another process may have made the file meanwhile: its key is the one.
  if (!write.commitAsNewFile()) return fromFile();
  return key;
}

}  // namespace orvo::platform::secrets
