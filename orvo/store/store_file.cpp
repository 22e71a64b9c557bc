/*
 * Builds and opens the sealed store file. seal writes the header, encrypts the plaintext with that
 * header as associated data and ends with a checksum over both. open runs readHeader, unseal and
 * decodeContents in turn, and the order matters: unseal uses fixed offsets and subtracts sizes
 * without checks, relying on readHeader to have refused shorter files.
 */
#include "orvo/store/store_file.hpp"

#include <sodium.h>

#include <array>

namespace orvo {
namespace StoreFile {
namespace {

using platform::secrets::MasterKey;
using platform::secrets::MasterKeyHome;

constexpr std::string_view magic = "ORVOSTOR";
constexpr std::size_t versionAt = 8;
constexpr std::size_t homeAt = 12;
constexpr std::size_t keyCheckAt = 13;
constexpr std::size_t keyCheckSize = 16;
constexpr std::size_t nonceAt = keyCheckAt + keyCheckSize;
constexpr std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The parts must fill the header exactly: 13 + 16 + 24 = 53.
static_assert(nonceAt + nonceSize == headerSize);
static_assert(MasterKey::size == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// The shortest file: a header, the tag of empty contents and the checksum.
constexpr std::size_t minimumSize = headerSize + tagSize + checksumSize;

// The text the key check is computed over; a new meaning would take a new text.
constexpr std::string_view keyCheckText = "orvo key store: master key check";

using KeyCheck = std::array<std::uint8_t, keyCheckSize>;
using Checksum = std::array<std::uint8_t, checksumSize>;

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

[[noreturn]] void damaged(const std::string& name, std::string_view what) {
  throw StoreError(StoreError::Case::damaged,
                   "The key store " + name + " is damaged: " + std::string(what) + ".");
}

void initialiseSodium() {
  // sodium_init returns 1 when it has already run, so calling this before each operation is fine;
  // only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

KeyCheck keyCheckOf(const MasterKey& key) {
  KeyCheck check{};
  crypto_generichash(check.data(), check.size(), bytesOf(keyCheckText), keyCheckText.size(),
                     key.bytes().data(), key.bytes().size());
  return check;
}

Checksum checksumOf(std::string_view bytes) {
  Checksum checksum{};
  // No key is passed, so the checksum can be verified before the master key is fetched. It finds
  // accidental damage; finding deliberate changes is left to the authentication tag.
  crypto_generichash(checksum.data(), checksum.size(), bytesOf(bytes), bytes.size(), nullptr, 0);
  return checksum;
}

std::uint16_t u16At(std::string_view file, std::size_t at) {
  // bytesOf makes the bytes unsigned, so one of 0x80 or more is not sign-extended into the other
  // half.
  return static_cast<std::uint16_t>(bytesOf(file)[at] | bytesOf(file)[at + 1] << 8);
}

void putU16(std::string& file, std::uint16_t value) {
  file.push_back(static_cast<char>(value & 0xff));
  file.push_back(static_cast<char>(value >> 8));
}

}  // namespace

Header readHeader(std::string_view file, const std::string& name) {
  if (!file.starts_with(magic)) damaged(name, "it does not begin as an Orvo key store does");
  // Twelve bytes are enough for the version and its complement. The full minimum is checked only
  // after the version, so a short file of a newer version is still reported as newer.
  if (file.size() < homeAt) damaged(name, "it is cut short inside its header");
  const std::uint16_t version = u16At(file, versionAt);
  // The operator ~ works on an int, so its result is cut back to 16 bits: version 1 has the
  // complement 0xfffe.
  if (static_cast<std::uint16_t>(~version) != u16At(file, versionAt + 2)) {
    damaged(name, "its version field is damaged");
  }
  if (version > currentVersion) {
    throw StoreError(StoreError::Case::newerVersion,
                     "The key store " + name + " was written by a newer Orvo (store version " +
                         std::to_string(version) + "; this one reads up to version " +
                         std::to_string(currentVersion) + "). Update Orvo to open it.");
  }
  if (version == 0) damaged(name, "its version is 0, which no Orvo writes");
  // At least 53 + 16 + 32 = 101 bytes, which also keeps the subtractions here and in unseal from
  // wrapping around.
  if (file.size() < minimumSize) damaged(name, "it is cut short");
  const std::string_view covered = file.substr(0, file.size() - checksumSize);
  const Checksum checksum = checksumOf(covered);
  if (sodium_memcmp(checksum.data(), data(file.substr(covered.size())), checksumSize) != 0) {
    damaged(name, "its checksum does not match (it is corrupt or cut short)");
  }
  const auto home = static_cast<MasterKeyHome>(bytesOf(file)[homeAt]);
  // The cast accepts any byte, so the value has to be compared with the known homes.
  if (home != MasterKeyHome::secretService && home != MasterKeyHome::file) {
    damaged(name, "it names no known home for its master key");
  }
  return Header{version, home};
}

std::string seal(BytesView plaintext, MasterKeyHome home, const MasterKey& key) {
  initialiseSodium();
  std::string file(magic);
  putU16(file, currentVersion);
  putU16(file, static_cast<std::uint16_t>(~currentVersion));
  file.push_back(static_cast<char>(home));
  const KeyCheck check = keyCheckOf(key);
  // The appends must follow the offsets above: 8 + 2 + 2 + 1 bytes are written by now, so the
  // check lands at keyCheckAt.
  file.append(asChars(check));
  std::array<std::uint8_t, nonceSize> nonce{};
  // Each call needs a fresh nonce, because repeating one under the same key breaks the cipher's
  // secrecy and authentication.
  randombytes_buf(nonce.data(), nonce.size());
  file.append(asChars(nonce));

  // The string takes its full size first, so that the cipher can write the ciphertext and tag in
  // place behind the finished header.
  file.resize(headerSize + plaintext.size() + tagSize);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<std::uint8_t*>(file.data()) + headerSize, &sealedSize, plaintext.data(),
      plaintext.size(), bytesOf(file), headerSize, nullptr, nonce.data(), key.bytes().data());
  const Checksum checksum = checksumOf(file);
  file.append(asChars(checksum));
  return file;
}

SecretBytes unseal(std::string_view file, const MasterKey& key, const std::string& name) {
  initialiseSodium();
  const KeyCheck check = keyCheckOf(key);
  // This comes before decryption, where a wrong key and altered contents would fail alike.
  if (sodium_memcmp(check.data(), bytesOf(file) + keyCheckAt, keyCheckSize) != 0) {
    throw StoreError(StoreError::Case::wrongMasterKey,
                     "The key store " + name +
                         " is sealed under another master key than the one at hand, so it "
                         "cannot be opened.");
  }
  const std::string_view sealed = file.substr(headerSize, file.size() - headerSize - checksumSize);
  // The sealed part is the plaintext plus 16 bytes of tag, so a file of 101 bytes gives an empty
  // plaintext.
  SecretBytes plaintext(sealed.size() - tagSize);
  unsigned long long plaintextSize = 0;
  // The header is authenticated too, so a change to its home byte fails here even if the checksum
  // was recomputed.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plaintext.data(), &plaintextSize, nullptr, bytesOf(sealed), sealed.size(), bytesOf(file),
          headerSize, bytesOf(file) + nonceAt, key.bytes().data()) != 0) {
    damaged(name,
            "its sealed contents do not authenticate under its master key (they were "
            "altered)");
  }
  return plaintext;
}

StoreContents open(std::string_view file, const MasterKey& key, const std::string& name) {
  // Called for its checks alone; the home it returns matters only to a caller that still has to
  // find the key.
  readHeader(file, name);
  const SecretBytes plaintext = unseal(file, key, name);
  std::optional<StoreContents> contents = decodeContents(plaintext);
  if (!contents) damaged(name, "its contents authenticate but cannot be read");
  return std::move(*contents);
}

}  // namespace StoreFile
}  // namespace orvo
