// The master key of the key store, and where it rests.
//
// The store is sealed under one 32-byte key. Where a Secret Service answers
// on the user's session bus (GNOME Keyring, KeePassXC, KWallet), the key is
// kept there, so that a copy of the store is useless without the user's
// login keyring; otherwise it is a file beside the store, as safe at rest as
// the folder that holds both. A store file records which of the two homes
// its key has (MasterKeyHome), so that a store is only ever opened with the
// key it was sealed under: a key that has gone is an error that says so, and
// never the reason to make a new one.
//
//   const StoreFiles files = StoreFiles::in(folder);
//   const MasterKeys keys(files);
//   MasterKeyChoice choice = keys.forNewStore();        // a store not made yet
//   MasterKey key = keys.existing(MasterKeyHome::file);  // the home a store names
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvo/base/bytes.hpp"
#include "orvo/platform/secrets/store_files.hpp"

namespace orvo::platform::secrets {

// 32 random bytes, wiped from memory when the object goes. It can be moved
// but not copied, so that no stray copy outlives it.
class MasterKey {
 public:
  static constexpr std::size_t size = 32;

  // A new key from the system's random source.
  static MasterKey random();
  // The key with these bytes; nothing unless there are exactly `size`.
  static std::optional<MasterKey> fromBytes(BytesView bytes);

  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&& other) noexcept;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  ~MasterKey();

  BytesView bytes() const { return bytes_; }

  friend bool operator==(const MasterKey&, const MasterKey&);

 private:
  MasterKey() = default;
  std::array<std::uint8_t, size> bytes_{};
};

// Where a master key rests. The values are part of the store's file format.
enum class MasterKeyHome : std::uint8_t { secretService = 1, file = 2 };

// Why a master key cannot be had; what() is a sentence for the user.
class MasterKeyError : public std::runtime_error {
 public:
  enum class Case {
    noSecretService,       // the key is kept in a Secret Service, and none answers
    secretServiceRefused,  // one answers, but gave no key (locked, an error)
    itemMissing,           // the Secret Service answers and has no such item
    itemDamaged,           // its item holds something that is no master key
    fileMissing,           // the key file is not there
    fileDamaged,           // the key file is there but is no master key
  };
  MasterKeyError(Case kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Case kind() const { return kind_; }

 private:
  Case kind_;
};

// Whether the Secret Service may be asked at all. Tests that are not about
// it, and callers that must not touch the user's session bus, say never.
enum class SecretServiceUse { whereOneAnswers, never };

// The key for a store that does not exist yet, and where it rests.
struct MasterKeyChoice {
  MasterKeyHome home;
  MasterKey key;
  // Why the key is in the file although the Secret Service was to be used:
  // a sentence to show, nothing when no Secret Service was expected.
  std::optional<std::string> whyNotSecretService = std::nullopt;
};

// The master keys of the store at `files`.
class MasterKeys {
 public:
  explicit MasterKeys(StoreFiles files, SecretServiceUse use = SecretServiceUse::whereOneAnswers);

  // The key kept in `home` for this store. Throws MasterKeyError when it
  // cannot be had; nothing is made or changed.
  MasterKey existing(MasterKeyHome home) const;

  // The key for a new store: the Secret Service's item for this store where
  // one answers (made when it has none), else the key file, made atomically
  // (0600) when it is not there and never replaced when it is. A Secret
  // Service that answers but gives or keeps no key (a locked keyring whose
  // prompt nobody answers, on a machine without a desktop) also gives the
  // file, and the choice says why. Throws MasterKeyError when the key file
  // is there and damaged, and std::system_error when it can be neither read
  // nor made.
  MasterKeyChoice forNewStore() const;

 private:
  MasterKey fromFile() const;
  MasterKey fileKeyMadeOrFound() const;

  StoreFiles files_;
  SecretServiceUse use_;
};

}  // namespace orvo::platform::secrets
