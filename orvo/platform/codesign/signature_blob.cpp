/*
 * Turns signature blobs and certificates into JSON text and back, builds the byte messages that
 * get signed, and writes and finds the trailer at the end of a file. Going out, blobJson builds
 * the object, encodeBlob prints it, and encodeTrailer adds the length and the magic. Coming in,
 * locateTrailer judges the footer and says where the blob lies, and decodeBlob takes the text
 * found there. The decoding helpers report bad input as an empty optional, and a blob or
 * certificate is returned only after its parts have passed their checks.
 */
#include "orvo/platform/codesign/signature_blob.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "orvo/base/base64.hpp"

namespace orvo::platform::codesign {
namespace {

using nlohmann::json;

// These strings are part of the signed bytes. Changing one character makes existing signatures of
// that kind fail to verify.
constexpr std::string_view kCertificateDomain = "orvo team certificate v1";
constexpr std::string_view kCodeSignatureDomain = "orvo code signature v1";

// The zero byte marks where the domain ends, so a domain that merely begins with another one still
// yields a different message.
void appendDomain(Bytes& out, std::string_view domain) {
  out.insert(out.end(), domain.begin(), domain.end());
  out.push_back(0);
}

// Shifting, rather than copying the integer's memory, gives the same bytes on every host: 258
// becomes 02 01 00 00.
void appendLittleEndian32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A length prefix keeps the fields apart: without it "ab"+"c" and "a"+"bc"
// would sign alike.
void appendField(Bytes& out, std::string_view field) {
  // The cast below would cut a larger size down to its low 32 bits, and the prefix would no longer
  // tell the true length.
  if (field.size() > UINT32_MAX) throw std::length_error("signed field too long");
  appendLittleEndian32(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

template <std::size_t N>
std::string encodeArray(const std::array<std::uint8_t, N>& bytes) {
  return base64::encode(bytes);
}

// Decodes Base64 into exactly N bytes. The type test must precede get_ref, which throws on a value
// that is not a string, and the size test must precede the copy, which would overrun the array
// with more bytes and leave part of it unset with fewer.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decodeArray(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto bytes = base64::decode(value.get_ref<const std::string&>());
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> result;
  std::copy(bytes->begin(), bytes->end(), result.begin());
  return result;
}

std::optional<std::string> nonEmptyString(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// Keys are unique on both sides, so equal counts plus the presence of every wanted key rule out
// extra ones. An object with "CN" and "O" has the right count for {"CN", "OU"} but fails on "OU".
bool hasExactlyKeys(const json& object, const std::set<std::string_view>& keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return object.contains(key); });
}

// The library reads a list of pairs that start with a string as an object and sorts its keys, so
// the order written here does not affect the text.
json certificateJson(const Certificate& certificate) {
  return {
      {"subject", {{"CN", certificate.commonName}, {"OU", certificate.organizationalUnit}}},
      {"publicKey", encodeArray(certificate.publicKey)},
      {"anchorSignature", encodeArray(certificate.anchorSignature)},
  };
}

std::optional<Certificate> certificateFromJson(const json& object) {
  if (!hasExactlyKeys(object, {"subject", "publicKey", "anchorSignature"})) return std::nullopt;
  // Indexing a const json object with a key it lacks is undefined, so each object passes
  // hasExactlyKeys before its members are read.
  const json& subject = object["subject"];
  if (!hasExactlyKeys(subject, {"CN", "OU"})) return std::nullopt;
  auto commonName = nonEmptyString(subject["CN"]);
  auto organizationalUnit = nonEmptyString(subject["OU"]);
  auto publicKey = decodeArray<32>(object["publicKey"]);
  auto anchorSignature = decodeArray<64>(object["anchorSignature"]);
  if (!commonName || !organizationalUnit || !publicKey || !anchorSignature) return std::nullopt;
  return Certificate{std::move(*commonName), std::move(*organizationalUnit), *publicKey,
                     *anchorSignature};
}

json blobJson(const SignatureBlob& blob) {
  json object = {
      {"version", blobVersion},
      {"identifier", blob.identifier},
      {"digest", encodeArray(blob.digest)},
  };
  if (blob.team) {
    // Taken from the certificate rather than stored separately, so an encoded blob meets the
    // equality check in blobFromJson.
    object["teamIdentifier"] = blob.team->certificate.organizationalUnit;
    object["certificate"] = certificateJson(blob.team->certificate);
    object["signature"] = encodeArray(blob.team->signature);
  }
  return object;
}

std::optional<SignatureBlob> blobFromJson(const json& object) {
  // The two key sets differ in size, so at most one of these is true. A blob with only some of the
  // team keys matches neither and is refused instead of being read as ad-hoc.
  const bool adHoc = hasExactlyKeys(object, {"version", "identifier", "digest"});
  const bool teamSigned = hasExactlyKeys(
      object, {"version", "identifier", "digest", "teamIdentifier", "certificate", "signature"});
  if (!adHoc && !teamSigned) return std::nullopt;
  const json& version = object["version"];
  // The type is tested first because get converts between number types, and 1.0 would otherwise
  // read as 1.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != blobVersion) {
    return std::nullopt;
  }
  auto identifier = nonEmptyString(object["identifier"]);
  auto digest = decodeArray<32>(object["digest"]);
  if (!identifier || !digest) return std::nullopt;
  SignatureBlob blob{std::move(*identifier), *digest, std::nullopt};
  if (adHoc) return blob;

  auto certificate = certificateFromJson(object["certificate"]);
  auto signature = decodeArray<64>(object["signature"]);
  // The team identifier is written twice, in the blob and as the
  // certificate's OU; a blob where the two differ names no one team.
  if (!certificate || !signature || object["teamIdentifier"] != certificate->organizationalUnit) {
    return std::nullopt;
  }
  // The certificate may be moved from only now, since the comparison above still reads its
  // organizationalUnit.
  blob.team = TeamSignature{std::move(*certificate), *signature};
  return blob;
}

std::optional<json> parseJson(std::string_view text) {
  // With exceptions off, a syntax error or trailing text gives a discarded value instead of a
  // throw.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Reverses appendLittleEndian32 and needs at least four bytes. It starts at the highest one: 02 01
// 00 00 passes through 0, 0 and 1 to 1 * 256 + 2 = 258.
std::uint32_t readLittleEndian32(BytesView bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

Bytes certificateMessage(std::string_view commonName, std::string_view organizationalUnit,
                         const PublicKey& teamKey) {
  Bytes message;
  appendDomain(message, kCertificateDomain);
  appendField(message, commonName);
  appendField(message, organizationalUnit);
  // The key goes in without a length prefix because its type fixes it at 32 bytes.
  message.insert(message.end(), teamKey.begin(), teamKey.end());
  return message;
}

Bytes codeSignatureMessage(std::string_view identifier, std::string_view teamIdentifier,
                           const Digest& digest) {
  Bytes message;
  appendDomain(message, kCodeSignatureDomain);
  appendField(message, identifier);
  // With the team identifier in the message, a signature made for one team does not verify under
  // another team's name.
  appendField(message, teamIdentifier);
  message.insert(message.end(), digest.begin(), digest.end());
  return message;
}

// Throws when a string in the blob is not valid UTF-8, as dump() does by default.
std::string encodeBlob(const SignatureBlob& blob) { return blobJson(blob).dump(); }

std::optional<SignatureBlob> decodeBlob(std::string_view text) {
  try {
    const auto value = parseJson(text);
    if (!value) return std::nullopt;
    auto blob = blobFromJson(*value);
    // Only the canonical spelling is accepted: no white space, no duplicate
    // keys (of which the parser would keep one silently), no other number
    // forms, no escapes where a plain character would do.
    if (!blob || value->dump() != text) return std::nullopt;
    return blob;
  } catch (const std::exception&) {
    // dump() throws on text that is not valid UTF-8; such a blob is malformed.
    return std::nullopt;
  }
}

Bytes encodeTrailer(const SignatureBlob& blob) {
  const std::string text = encodeBlob(blob);
  // Checked before the cast below, and with the same bound that locateTrailer applies, so a
  // trailer written here is not refused for its size.
  if (text.size() > maxBlobSize) throw std::length_error("signature blob too large");
  Bytes trailer(text.begin(), text.end());
  appendLittleEndian32(trailer, static_cast<std::uint32_t>(text.size()));
  trailer.insert(trailer.end(), trailerMagic.begin(), trailerMagic.end());
  return trailer;
}

TrailerLocation locateTrailer(std::uint64_t fileSize, BytesView footer) {
  using Status = TrailerLocation::Status;
  // The size tests come first: subspan(4) needs at least four bytes, and the subtraction further
  // down would wrap around for a file shorter than the footer.
  if (fileSize < footerSize || footer.size() != footerSize ||
      asChars(footer.subspan(4)) != trailerMagic) {
    return {Status::absent};
  }
  const std::uint32_t blobSize = readLittleEndian32(footer.first(4));
  if (blobSize == 0 || blobSize > maxBlobSize || blobSize > fileSize - footerSize) {
    return {Status::malformed};
  }
  // For a file of 1000 bytes with a blob of 10, the content is 1000 - 12 - 10 = 978 bytes.
  return {Status::present, fileSize - footerSize - blobSize, blobSize};
}

std::string encodeCertificate(const Certificate& certificate) {
  // Indented and closed by a newline, unlike the certificate inside a blob, which is why
  // decodeCertificate does not compare the text with dump().
  return certificateJson(certificate).dump(2) + "\n";
}

std::optional<Certificate> decodeCertificate(std::string_view text) {
  try {
    const auto value = parseJson(text);
    if (!value) return std::nullopt;
    return certificateFromJson(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvo::platform::codesign
