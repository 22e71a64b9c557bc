// The signature trailer of an Orvo executable, as bytes.
//
// A signed file ends in a trailer that loaders ignore:
//
//   [ content ][ blob: UTF-8 JSON ][ blob length: u32 little-endian ][ "ORVOSIG1" ]
//
// The blob is one JSON object in its canonical form (keys sorted, no white
// space, as nlohmann::json writes it), so that each signature has exactly one
// spelling:
//
//   {"certificate":{"anchorSignature":"<Base64>","publicKey":"<Base64>",
//                   "subject":{"CN":"<name>","OU":"<team>"}},
//    "digest":"<Base64 SHA-256 of the content>","identifier":"<id>",
//    "signature":"<Base64>","teamIdentifier":"<team>","version":1}
//
// An ad-hoc blob has only "digest", "identifier" and "version". The team key
// signs codeSignatureMessage(); a trust anchor signs certificateMessage(). Both
// messages begin with their own domain string, so that a signature made for
// one purpose can never be taken for the other.
//
// This unit only encodes and decodes; whether a signature is valid is decided
// in codesign.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvo/base/bytes.hpp"

namespace orvo::platform::codesign {

using PublicKey = std::array<std::uint8_t, 32>;  // Ed25519
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;  // SHA-256

// The only blob version this code writes and reads. A blob of any other
// version is malformed here: its meaning is unknown, so it proves nothing.
inline constexpr int blobVersion = 1;

inline constexpr std::string_view trailerMagic = "ORVOSIG1";
// The length field and the magic that close every trailer.
inline constexpr std::size_t footerSize = 4 + trailerMagic.size();
// A team blob is well under a kilobyte. The bound lets a reader refuse a
// length field that would make it read a large part of a peer's file as JSON.
inline constexpr std::size_t maxBlobSize = 16 * 1024;

// A team's certificate: a trust anchor vouches that `publicKey` is the key of
// the team whose identifier is `organizationalUnit`.
struct Certificate {
  std::string commonName;
  std::string organizationalUnit;  // the team identifier
  PublicKey publicKey{};
  Ed25519Signature anchorSignature{};

  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// The part of a blob that only a team signature has.
struct TeamSignature {
  Certificate certificate;       // its OU is the blob's team identifier
  Ed25519Signature signature{};  // by certificate.publicKey over codeSignatureMessage()

  friend bool operator==(const TeamSignature&, const TeamSignature&) = default;
};

struct SignatureBlob {
  std::string identifier;
  Digest digest{};
  std::optional<TeamSignature> team;  // absent for an ad-hoc signature

  // The team identifier: the certificate's organisational unit.
  std::optional<std::string> teamIdentifier() const {
    if (!team) return std::nullopt;
    return team->certificate.organizationalUnit;
  }

  friend bool operator==(const SignatureBlob&, const SignatureBlob&) = default;
};

// The bytes a trust anchor signs to issue a certificate: the domain string
// "orvo team certificate v1", a zero byte, then the common name, the
// organisational unit (each as a u32 little-endian length and its bytes) and
// the 32 bytes of the team key.
Bytes certificateMessage(std::string_view commonName, std::string_view organizationalUnit,
                         const PublicKey& teamKey);

// The bytes a team key signs: the domain string "orvo code signature v1", a
// zero byte, then the identifier and the team identifier (each as a u32
// little-endian length and its bytes) and the 32 bytes of the digest.
Bytes codeSignatureMessage(std::string_view identifier, std::string_view teamIdentifier,
                           const Digest& digest);

// The canonical JSON text of `blob`.
std::string encodeBlob(const SignatureBlob& blob);

// The blob that `text` holds, or nothing unless `text` is exactly the
// canonical text of a version-1 blob: an object with just the keys of one of
// the two forms above, strings where strings belong, non-empty identifier and
// team identifier, canonical Base64 of the right length for every key, digest
// and signature, and no trailing bytes. Never throws.
std::optional<SignatureBlob> decodeBlob(std::string_view text);

// The trailer to append to a file's content: the blob text, its length and
// the magic. Throws std::length_error when the blob would exceed maxBlobSize.
Bytes encodeTrailer(const SignatureBlob& blob);

// Where the parts of a file lie, judged from its size and its last bytes.
struct TrailerLocation {
  enum class Status {
    absent,     // the file does not end in the magic: it is not signed
    malformed,  // it ends in the magic, but the length cannot be right
    present,
  };
  Status status = Status::absent;
  std::uint64_t contentSize = 0;  // bytes before the blob (present only)
  std::uint32_t blobSize = 0;     // (present only)
};

// Locates the trailer of a file of `fileSize` bytes whose last
// min(fileSize, footerSize) bytes are `footer`. The blob length must be at
// least 1 and at most maxBlobSize and must fit in the file before the footer.
TrailerLocation locateTrailer(std::uint64_t fileSize, BytesView footer);

// A certificate as a JSON object text (the "certificate" member of a blob),
// for certificate files; and back, with the same checks as decodeBlob but
// without requiring the canonical spelling. Decoding never throws.
std::string encodeCertificate(const Certificate& certificate);
std::optional<Certificate> decodeCertificate(std::string_view text);

}  // namespace orvo::platform::codesign
