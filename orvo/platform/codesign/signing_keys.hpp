// Ed25519 keys, certificates and trust anchors, and the files that hold them.
//
// Three kinds of key take part in code signing:
//   - a trust anchor's key pair: its public half is installed in the trust
//     anchors folder, its secret half issues team certificates;
//   - a team's key pair: a certificate binds its public half to the team
//     identifier, its secret half signs executables;
//   - nothing else: an ad-hoc signature uses no key.
//
// Key files are short texts, a line naming the kind and a line of Base64:
//
//   orvo anchor secret key        orvo team secret key        orvo trust anchor
//   <Base64 of the 32-byte seed>  <Base64 of the seed>        <Base64 of the public key>
//
// Secret key files are created with mode 0600 and never replaced; a
// certificate file is the JSON object of signature_blob.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/platform/codesign/signature_blob.hpp"

namespace orvo::platform::codesign {

// An Ed25519 secret key. Its bytes are wiped when it is destroyed; it can be
// moved but not copied, so that no stray copy outlives it.
class SecretKey {
 public:
  static constexpr std::size_t seedSize = 32;

  // A fresh key from the system's random source (libsodium).
  static SecretKey generate();
  // The key that `seed` expands to, or nothing unless it has seedSize bytes.
  static std::optional<SecretKey> fromSeed(BytesView seed);

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  const PublicKey& publicKey() const { return public_; }
  Ed25519Signature sign(BytesView message) const;
  std::span<const std::uint8_t, seedSize> seed() const;

 private:
  SecretKey() = default;
  void wipe();

  std::array<std::uint8_t, 64> secret_{};  // libsodium's form: the seed, then the public key
  PublicKey public_{};
};

// Whether `signature` is `key`'s Ed25519 signature of `message`.
bool verifySignature(const PublicKey& key, BytesView message, const Ed25519Signature& signature);

// Whether `text` can be a team identifier that Orvo issues: one or more
// ASCII letters and digits, as Apple's are. The team becomes part of service
// names, socket paths, systemd unit settings and requirement texts, and
// these letters need no quoting in any of them.
bool isTeamIdentifier(std::string_view text);

// The certificate in which `anchorKey` vouches that `teamKey` belongs to the
// team `teamIdentifier`. Throws std::invalid_argument when the common name is
// empty (a blob with it empty is malformed), or when `teamIdentifier` is not
// a team identifier (isTeamIdentifier).
Certificate issueCertificate(const SecretKey& anchorKey, std::string_view commonName,
                             std::string_view teamIdentifier, const PublicKey& teamKey);

// Whether `certificate` carries `anchor`'s signature over its fields.
bool isIssuedBy(const Certificate& certificate, const PublicKey& anchor);

enum class SecretKeyKind { anchor, team };

// Creates the file `path` holding `key`, mode 0600 from the moment it exists.
// Throws std::system_error (EEXIST when something is there already: a secret
// key is never overwritten).
void writeSecretKeyFile(const std::filesystem::path& path, const SecretKey& key,
                        SecretKeyKind kind);

// The key in the file `path`, or nothing when the file is not a secret key
// file of `kind`. Throws std::system_error when it cannot be read.
std::optional<SecretKey> readSecretKeyFile(const std::filesystem::path& path, SecretKeyKind kind);

// Creates the trust anchor file `path` (mode 0644; throws std::system_error,
// EEXIST when something is there already).
void writeTrustAnchorFile(const std::filesystem::path& path, const PublicKey& key);

// The key in the trust anchor file `path`, or nothing when it is not one.
// Throws std::system_error when it cannot be read.
std::optional<PublicKey> readTrustAnchorFile(const std::filesystem::path& path);

// Creates the certificate file `path` (mode 0644; throws std::system_error).
void writeCertificateFile(const std::filesystem::path& path, const Certificate& certificate);

// The certificate in the file `path`, or nothing when it is not one. Throws
// std::system_error when it cannot be read.
std::optional<Certificate> readCertificateFile(const std::filesystem::path& path);

// The set of anchors whose certificates are trusted.
class TrustAnchors {
 public:
  TrustAnchors() = default;  // trusts nothing
  explicit TrustAnchors(std::vector<PublicKey> keys) : keys_(std::move(keys)) {}

  // The anchors in `folder`: every trust anchor file directly inside it.
  // Files of any other kind are passed over, and a folder that is missing or
  // unreadable holds no anchors. Never throws.
  static TrustAnchors load(const std::filesystem::path& folder);

  // The folder fixed at build time (ORVO_TRUST_ANCHORS_DIR).
  static std::filesystem::path configuredFolder();

  // Whether one of the anchors issued `certificate`.
  bool trust(const Certificate& certificate) const;

  const std::vector<PublicKey>& keys() const { return keys_; }

 private:
  std::vector<PublicKey> keys_;
};

}  // namespace orvo::platform::codesign
