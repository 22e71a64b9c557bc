// The key store's file: versioned, checksummed and sealed under the master
// key with XChaCha20-Poly1305 (libsodium's IETF construction).
//
//   offset  size  field
//        0     8  magic "ORVOSTOR"
//        8     2  version, little-endian (currently 1)
//       10     2  the version's complement, so that one damaged byte there
//                 reads as damage, not as a newer version
//       12     1  where the master key rests (MasterKeyHome)
//       13    16  key check: BLAKE2b keyed by the master key over a fixed
//                 text, so that a wrong key is told apart from damage
//       29    24  nonce, random for every write
//       53     n  the sealed contents (their encoding, and a 16-byte tag);
//                 the 53 bytes before are the associated data
//     53+n    32  BLAKE2b checksum of every byte before it
//
// A file is read in two steps, so that its master key is asked for only
// where the file says it rests: readHeader checks everything a key is not
// needed for (magic, version, length, checksum), and open the rest. Every
// failure is a StoreError that names what is wrong; nothing here writes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvo/base/bytes.hpp"
#include "orvo/platform/secrets/master_key.hpp"
#include "orvo/store/store_contents.hpp"

namespace orvo {

// Why a store cannot be opened; what() is a sentence for the user that names
// the file and never holds a value.
class StoreError : public std::runtime_error {
 public:
  enum class Case {
    unreadable,            // the file cannot be read (permissions, I/O)
    missing,               // the file is gone, but its previous copy is there
    damaged,               // corrupt, cut short, or altered
    newerVersion,          // written by a newer Orvo
    wrongMasterKey,        // sealed under another master key
    masterKeyUnavailable,  // its master key cannot be had (MasterKeyError)
  };
  StoreError(Case kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Case kind() const { return kind_; }

 private:
  Case kind_;
};

namespace StoreFile {

inline constexpr std::uint16_t currentVersion = 1;
inline constexpr std::size_t headerSize = 53;
inline constexpr std::size_t checksumSize = 32;

// What the header of a store file says.
struct Header {
  std::uint16_t version;
  platform::secrets::MasterKeyHome home;
};

// The header of `file`, once its magic, version, length and checksum are
// right. Throws StoreError (damaged, newerVersion) naming `name` otherwise.
Header readHeader(std::string_view file, const std::string& name);

// The file that holds `plaintext` sealed under `key`, with a new random nonce.
std::string seal(BytesView plaintext, platform::secrets::MasterKeyHome home,
                 const platform::secrets::MasterKey& key);

// The plaintext of `file`, whose header readHeader has accepted, under
// `key`. Throws StoreError: wrongMasterKey when the key check differs,
// damaged when the sealed part does not authenticate.
SecretBytes unseal(std::string_view file, const platform::secrets::MasterKey& key,
                   const std::string& name);

// The contents of a whole file: readHeader, unseal and decodeContents.
StoreContents open(std::string_view file, const platform::secrets::MasterKey& key,
                   const std::string& name);

}  // namespace StoreFile
}  // namespace orvo
