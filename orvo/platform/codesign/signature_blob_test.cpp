/*
 * Tests the blob, trailer, message and certificate coding without files or real keys. Two
 * fixtures, one ad-hoc blob and one team blob, feed most of the tests, and their signatures are
 * just counting bytes, which works because decoding checks form and never verifies a signature.
 * The refusal tests start from valid text and damage it in one way at a time, so that a failure
 * points to the rule that was lost.
 */
#include "orvo/platform/codesign/signature_blob.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvo::platform::codesign {
namespace {

// Counting bytes make a shifted, reversed or truncated array compare unequal, which a constant
// fill could hide.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first) {
  std::array<std::uint8_t, N> bytes;
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

SignatureBlob adHocBlob() { return {"dev.orvo.tool", filled<32>(1), std::nullopt}; }

// The four arrays hold separate ranges: 1 to 32, 40 to 71, 80 to 143 and 150 to 213. If the coding
// mixed up two fields, the comparison would show it.
SignatureBlob teamBlob() {
  return {"dev.orvo.app.helper", filled<32>(1),
          TeamSignature{Certificate{"Orvo Developers", "TEAM", filled<32>(40), filled<64>(80)},
                        filled<64>(150)}};
}

TEST(SignatureBlobCoding, RoundTripsBothForms) {
  for (const SignatureBlob& blob : {adHocBlob(), teamBlob()}) {
    const std::string text = encodeBlob(blob);
    EXPECT_EQ(decodeBlob(text), blob) << text;
  }
  // The decoded struct stores no team identifier of its own; this value comes from the
  // certificate's organizationalUnit.
  EXPECT_EQ(decodeBlob(encodeBlob(teamBlob()))->teamIdentifier(), "TEAM");
  EXPECT_EQ(decodeBlob(encodeBlob(adHocBlob()))->teamIdentifier(), std::nullopt);
}

// Reads the text with the JSON library instead of decodeBlob. A key misspelt the same way in
// encoder and decoder would survive the round trip above but fails here.
TEST(SignatureBlobCoding, WritesTheDocumentedKeys) {
  const auto object = nlohmann::json::parse(encodeBlob(teamBlob()));
  EXPECT_EQ(object["version"], 1);
  EXPECT_EQ(object["identifier"], "dev.orvo.app.helper");
  EXPECT_EQ(object["teamIdentifier"], "TEAM");
  EXPECT_EQ(object["certificate"]["subject"]["CN"], "Orvo Developers");
  EXPECT_EQ(object["certificate"]["subject"]["OU"], "TEAM");
  EXPECT_EQ(object.size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(encodeBlob(adHocBlob())).size(), 3u);
}

// Each edit of a valid blob's JSON; every result must be refused.
TEST(SignatureBlobCoding, RefusesEveryNonCanonicalOrIncompleteBlob) {
  using nlohmann::json;
  // The library prints a parsed canonical text back unchanged, so the edited copies below are
  // canonically spelt too and are refused for their content, not for their spelling.
  const json valid = json::parse(encodeBlob(teamBlob()));
  const std::string validText = valid.dump();
  const auto edited = [&](auto&& edit) {
    // Each edit works on a fresh copy, so the changes do not add up from one entry to the next.
    json copy = valid;
    edit(copy);
    return copy.dump();
  };
  const std::string digest = valid["digest"];
  // The first entries break the text itself, the later ones a single member. "AAAA" is well-formed
  // Base64 for three zero bytes, so where it replaces a whole key or signature only the length
  // check can refuse it.
  const std::string texts[] = {
      "",
      "[]",
      "null",
      "{}",
      valid.dump(1),                              // white space
      validText + " ",                            // trailing white space
      validText + "{}",                           // trailing garbage
      validText.substr(0, validText.size() - 1),  // truncated
      "{\"version\":1," + validText.substr(1),    // duplicate key
      edited([](json& j) { j["version"] = 2; }),
      edited([](json& j) { j["version"] = 0; }),
      edited([](json& j) { j["version"] = "1"; }),
      edited([](json& j) { j["version"] = 1.0; }),
      edited([](json& j) { j["version"] = -1; }),
      edited([](json& j) { j.erase("version"); }),
      edited([](json& j) { j["extra"] = true; }),
      edited([](json& j) { j.erase("signature"); }),
      edited([](json& j) { j.erase("certificate"); }),
      edited([](json& j) { j.erase("teamIdentifier"); }),
      edited([](json& j) { j["identifier"] = ""; }),
      edited([](json& j) { j["identifier"] = 7; }),
      edited([](json& j) { j["teamIdentifier"] = "OTHER"; }),
      edited([](json& j) {
        // Both places are emptied together. They still agree with each other, so it is the test
        // for non-empty strings that has to refuse this blob.
        j["teamIdentifier"] = "";
        j["certificate"]["subject"]["OU"] = "";
      }),
      edited([&](json& j) { j["digest"] = digest.substr(0, digest.size() - 4); }),
      edited([&](json& j) { j["digest"] = digest + "AAAA"; }),
      edited([&](json& j) { j["digest"] = digest.substr(0, digest.size() - 1) + "\n"; }),
      edited([](json& j) { j["signature"] = "AAAA"; }),
      edited([](json& j) { j["certificate"]["publicKey"] = "AAAA"; }),
      edited([](json& j) { j["certificate"]["subject"]["O"] = "x"; }),
      edited([](json& j) { j["certificate"]["subject"].erase("CN"); }),
      edited([](json& j) { j["certificate"]["extra"] = 1; }),
      edited([](json& j) { j["certificate"] = "TEAM"; }),
      // The same identifier spelt with an escape is not the canonical text.
      std::string(validText).replace(validText.find("dev.orvo"), 1, "\\u0064"),
      // Not UTF-8.
      std::string(validText).replace(validText.find("dev.orvo"), 1, "\xff"),
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(decodeBlob(text), std::nullopt) << text;
  }
}

TEST(SignatureBlobTrailer, EncodesLengthAndMagicAfterTheBlob) {
  const Bytes trailer = encodeTrailer(adHocBlob());
  const std::string text = encodeBlob(adHocBlob());
  ASSERT_EQ(trailer.size(), text.size() + footerSize);
  EXPECT_EQ(asChars(trailer).substr(0, text.size()), text);
  EXPECT_EQ(asChars(trailer).substr(trailer.size() - 8), "ORVOSIG1");
  // The 100 content bytes exist only as a number, since locateTrailer works from the file size and
  // the footer and never sees the content.
  const auto location = locateTrailer(trailer.size() + 100, BytesView(trailer).last(footerSize));
  EXPECT_EQ(location.status, TrailerLocation::Status::present);
  EXPECT_EQ(location.contentSize, 100u);
  EXPECT_EQ(location.blobSize, text.size());
}

// Builds the footer byte by byte instead of calling encodeTrailer, so lengths that the encoder
// would refuse to write can be tested, as can a wrong magic.
Bytes footer(std::uint32_t length, std::string_view magic = trailerMagic) {
  Bytes bytes;
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<std::uint8_t>(length >> shift));
  bytes.insert(bytes.end(), magic.begin(), magic.end());
  return bytes;
}

TEST(SignatureBlobTrailer, LocatesOnlyLengthsThatFitTheFile) {
  using Status = TrailerLocation::Status;
  // A file of 1000 bytes has 1000 - 12 = 988 left for the blob, which sets the edge between the
  // 988 and 989 cases. In the larger file the size limit decides first: 16384 is accepted and
  // leaves 83604 bytes of content, while 16385 is refused although it would fit.
  const struct {
    std::uint64_t fileSize;
    Bytes footer;
    Status status;
    std::uint64_t contentSize;
  } cases[] = {
      {0, {}, Status::absent, 0},
      {11, Bytes(11, 0), Status::absent, 0},
      {1000, footer(10, "ORVOSIG2"), Status::absent, 0},
      {1000, footer(10, "orvosig1"), Status::absent, 0},
      {1000, footer(0), Status::malformed, 0},
      {1000, footer(989), Status::malformed, 0},  // one byte more than there is
      {1000, footer(988), Status::present, 0},    // the blob is all there is
      {1000, footer(10), Status::present, 978},
      {100000, footer(maxBlobSize), Status::present, 100000 - 12 - maxBlobSize},
      {100000, footer(maxBlobSize + 1), Status::malformed, 0},
      {100000, footer(0xFFFFFFFF), Status::malformed, 0},
  };
  for (const auto& c : cases) {
    const auto location = locateTrailer(c.fileSize, c.footer);
    EXPECT_EQ(location.status, c.status) << c.fileSize << " " << asChars(c.footer);
    // The sizes carry a meaning only for a trailer that is present, so the zeros in the other rows
    // are not compared.
    if (c.status == Status::present) {
      EXPECT_EQ(location.contentSize, c.contentSize);
    }
  }
}

TEST(SignatureBlobMessages, KeepFieldsAndPurposesApart) {
  // Digest and PublicKey are the same array type, so one value can stand in both kinds of message,
  // and only the domain and the fields can make them differ.
  const Digest digest = filled<32>(9);
  // Moving a byte from one field to the next changes the message.
  EXPECT_NE(codeSignatureMessage("ab", "c", digest), codeSignatureMessage("a", "bc", digest));
  EXPECT_NE(certificateMessage("ab", "c", digest), certificateMessage("a", "bc", digest));
  // A certificate's message never doubles as a code signature's.
  EXPECT_NE(certificateMessage("x", "y", digest), codeSignatureMessage("x", "y", digest));
  // The domain has 22 characters and the zero byte makes 23. The length is passed explicitly
  // because a string_view made from the bare literal would stop before the zero.
  EXPECT_EQ(asChars(codeSignatureMessage("x", "y", digest)).substr(0, 23),
            std::string_view("orvo code signature v1\0", 23));
}

TEST(CertificateCoding, RoundTripsAndRefusesIncompleteObjects) {
  // Copied by value, since the blob it comes from is a temporary that is gone after this
  // statement.
  const Certificate certificate = teamBlob().team->certificate;
  EXPECT_EQ(decodeCertificate(encodeCertificate(certificate)), certificate);
  // The fourth text has a complete subject but neither key nor signature, so it gets past the JSON
  // parser and fails on the key set.
  for (std::string_view text :
       {"", "{}", "[1]", "{\"subject\":{\"CN\":\"a\",\"OU\":\"b\"}}", "not json"}) {
    EXPECT_EQ(decodeCertificate(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace orvo::platform::codesign
