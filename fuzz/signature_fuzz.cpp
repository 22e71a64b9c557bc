// Code signatures: the trailer, the blob and the verdict on any file.
//
// The first byte of the input chooses what the rest is:
//   - a whole file, inspected as it stands;
//   - content that is signed (with a team signature or ad hoc) through
//     signFile, followed by edits (flip, insert or delete a byte, cut the
//     file short, append) applied to the signed file before it is inspected;
//   - the text of a blob or a certificate, decoded and encoded again.
// For any file the inspection gives a verdict and never crashes; a verdict
// "valid" is given only when the trailer at the end is exactly the encoding
// of its blob, the blob's digest is the SHA-256 of every byte before it, and
// a team blob's certificate comes from a trusted anchor and its signature
// verifies; the verifier, which remembers verdicts, agrees with a full
// inspection every time, also when the file was rewritten in place. A
// freshly signed file is valid; once its bytes differ in any
// way, it is not, but for an ad-hoc signature whose blob alone changed
// (another identifier, which anyone may write: no key covers it). Signing that fails leaves the
// file as it was. A decoded blob is the canonical text it was read from; a decoded certificate
// reads back from its own encoding.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/signature_blob.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/platform/os/unique_fd.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace {

namespace codesign = orvo::platform::codesign;
using Status = codesign::Inspection::Status;

codesign::SecretKey keyFromByte(std::uint8_t byte) {
  const orvo::Bytes seed(codesign::SecretKey::seedSize, byte);
  return std::move(*codesign::SecretKey::fromSeed(seed));
}

// One trusted anchor and a team it certified, and a team certified by an
// anchor that is not trusted. Fixed keys, so that every run and every replay
// signs alike.
struct Keys {
  codesign::SecretKey anchor = keyFromByte(1);
  codesign::SecretKey stranger = keyFromByte(3);
  codesign::TeamSigner team{keyFromByte(2),
                            codesign::issueCertificate(anchor, "Fuzz Team", "ORVOFUZZ01", {})};
  codesign::TeamSigner untrusted{keyFromByte(4), {}};
  codesign::TrustAnchors anchors{{anchor.publicKey()}};

  Keys() {
    team.certificate =
        codesign::issueCertificate(anchor, "Fuzz Team", "ORVOFUZZ01", team.key.publicKey());
    untrusted.certificate =
        codesign::issueCertificate(stranger, "Other Team", "ORVOFUZZ01", untrusted.key.publicKey());
  }
};

const Keys& keys() {
  static const Keys instance;
  return instance;
}

const std::filesystem::path& filePath() {
  static const orvo::testing::TemporaryFolder folder("orvo-fuzz-signature",
                                                     orvo::fuzz::scratchFolder());
  static const std::filesystem::path path = folder / "executable";
  return path;
}

void writeFile(const std::string& bytes) {
  std::ofstream(filePath(), std::ios::binary | std::ios::trunc) << bytes;
}

std::string readFile() { return orvo::platform::os::readFile(filePath()); }

codesign::Digest sha256(std::string_view bytes) {
  codesign::Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

// The number of bytes before the trailer of a signed file.
std::size_t contentSizeOf(std::string_view file) {
  const std::size_t footerSize = std::min(file.size(), codesign::footerSize);
  return codesign::locateTrailer(file.size(), orvo::asBytes(file.substr(file.size() - footerSize)))
      .contentSize;
}

// Whether the signature at the end of `file` covers every other byte of it.
bool signatureCovers(std::string_view file) {
  const std::size_t footerSize = std::min(file.size(), codesign::footerSize);
  const codesign::TrailerLocation location =
      codesign::locateTrailer(file.size(), orvo::asBytes(file.substr(file.size() - footerSize)));
  if (location.status != codesign::TrailerLocation::Status::present) return false;
  const std::string_view content = file.substr(0, location.contentSize);
  const std::string_view text = file.substr(location.contentSize, location.blobSize);
  const std::optional<codesign::SignatureBlob> blob = codesign::decodeBlob(text);
  if (!blob || blob->digest != sha256(content)) return false;
  if (orvo::toString(codesign::encodeTrailer(*blob)) != file.substr(location.contentSize)) {
    return false;
  }
  if (!blob->team) return true;
  const codesign::Certificate& certificate = blob->team->certificate;
  return keys().anchors.trust(certificate) &&
         codesign::verifySignature(
             certificate.publicKey,
             codesign::codeSignatureMessage(blob->identifier, certificate.organizationalUnit,
                                            blob->digest),
             blob->team->signature);
}

// The verifier that peers are checked with, which remembers its verdicts
// by file identity and times: a file rewritten in place must never be
// judged by the verdict on what it held before.
codesign::Verifier& verifier() {
  static codesign::Verifier instance(keys().anchors);
  return instance;
}

std::optional<codesign::SigningInfo> verifiedByVerifier() {
  const int fd = ::open(filePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const orvo::platform::os::UniqueFd owner(fd);
  return verifier().verifyDescriptor(fd);
}

// The file written in place (the same inode as before, when there was one)
// and inspected, once in full and once through the verifier.
codesign::Inspection inspected(const std::string& file) {
  writeFile(file);
  const codesign::Inspection inspection = codesign::inspectFile(filePath(), keys().anchors);
  if (inspection.status == Status::valid) ORVO_FUZZ_CHECK(signatureCovers(file));
  ORVO_FUZZ_CHECK(inspection.signingInfo().has_value() == (inspection.status == Status::valid));
  ORVO_FUZZ_CHECK(verifiedByVerifier() == inspection.signingInfo());
  return inspection;
}

void checkSignedThenEdited(orvo::fuzz::InputReader& input) {
  const std::uint8_t how = input.byte();
  const std::string content = input.piece();
  writeFile(content);
  try {
    switch (how % 3) {
      case 0:
        codesign::signFile(filePath(), "dev.orvo.fuzz", keys().team);
        break;
      case 1:
        codesign::signFile(filePath(), "dev.orvo.fuzz", keys().untrusted);
        break;
      default:
        codesign::signFileAdHoc(filePath(), "dev.orvo.fuzz");
        break;
    }
  } catch (const std::runtime_error&) {
    // Content that ends in a malformed trailer cannot be signed over.
    ORVO_FUZZ_CHECK(readFile() == content);
    return;
  }
  const std::string signedFile = readFile();
  const Status expected = how % 3 == 1 ? Status::untrustedCertificate : Status::valid;
  ORVO_FUZZ_CHECK(inspected(signedFile).status == expected);
  const std::string changed = orvo::fuzz::edited(signedFile, input);
  const Status verdict = inspected(changed).status;
  if (changed == signedFile) {
    ORVO_FUZZ_CHECK(verdict == expected);
  } else if (verdict == Status::valid) {
    // Only an ad-hoc signature survives a change: it vouches for the content
    // alone, and anyone may write another one with another identifier. So
    // the change must lie in its blob, and the content must be as signed.
    ORVO_FUZZ_CHECK(how % 3 == 2);
    ORVO_FUZZ_CHECK(changed.starts_with(signedFile.substr(0, contentSizeOf(signedFile))));
  }
}

void checkTexts(std::string_view text) {
  if (const std::optional<codesign::SignatureBlob> blob = codesign::decodeBlob(text)) {
    ORVO_FUZZ_CHECK(codesign::encodeBlob(*blob) == text);
  }
  if (const std::optional<codesign::Certificate> certificate = codesign::decodeCertificate(text)) {
    ORVO_FUZZ_CHECK(codesign::decodeCertificate(codesign::encodeCertificate(*certificate)) ==
                    certificate);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::InputReader input(data, size);
  switch (input.byte() % 3) {
    case 0:
      inspected(input.rest());
      break;
    case 1:
      checkSignedThenEdited(input);
      break;
    default:
      checkTexts(input.rest());
      break;
  }
  return 0;
}
