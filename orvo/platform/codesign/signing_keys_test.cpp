/*
 * Exercises keys, certificates, trust anchors and their files through the public functions alone.
 * Keys are generated afresh on each run, so the tests compare keys with one another and hold no
 * expected bytes. The file tests write into a TemporaryFolder and read back what they wrote. There
 * two kinds of failure are kept apart: text of the wrong form gives an empty optional, while a
 * file that cannot be created or opened throws std::system_error with its errno.
 */
#include "orvo/platform/codesign/signing_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "orvo/platform/codesign/testdata/signing_fixture.hpp"

namespace orvo::platform::codesign {
namespace {

using testing::readBytes;
using testing::TemporaryFolder;
using testing::writeBytes;

TEST(SecretKey, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  const SecretKey key = SecretKey::generate();
  const SecretKey other = SecretKey::generate();
  const Bytes message = toBytes("message");
  const auto signature = key.sign(message);
  EXPECT_TRUE(verifySignature(key.publicKey(), message, signature));
  EXPECT_FALSE(verifySignature(other.publicKey(), message, signature));
  EXPECT_FALSE(verifySignature(key.publicKey(), toBytes("messagf"), signature));
  EXPECT_NE(key.publicKey(), other.publicKey());
}

TEST(SecretKey, SeedDeterminesTheKey) {
  const SecretKey key = SecretKey::generate();
  const auto again = SecretKey::fromSeed(key.seed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey(), key.publicKey());
  // 31 and 33 lie on either side of seedSize, 32: a seed is neither padded nor cut to fit.
  EXPECT_FALSE(SecretKey::fromSeed(Bytes(31, 1)));
  EXPECT_FALSE(SecretKey::fromSeed(Bytes(33, 1)));
}

TEST(IssueCertificate, OnlyTheIssuingAnchorAndUnchangedFieldsVerify) {
  const SecretKey anchor = SecretKey::generate();
  const SecretKey team = SecretKey::generate();
  const Certificate certificate = issueCertificate(anchor, "Orvo", "TEAM", team.publicKey());
  EXPECT_EQ(certificate.organizationalUnit, "TEAM");
  EXPECT_TRUE(isIssuedBy(certificate, anchor.publicKey()));
  EXPECT_FALSE(isIssuedBy(certificate, team.publicKey()));

  // Each copy keeps the anchor's signature and changes one field, so a field left out of the
  // signed bytes would show here as a changed certificate that still verifies.
  Certificate otherTeam = certificate;
  otherTeam.organizationalUnit = "TEAN";
  Certificate otherName = certificate;
  otherName.commonName = "Orvp";
  Certificate otherKey = certificate;
  // Flipping a bit gives another value whatever the random key holds, which assigning a fixed byte
  // would not.
  otherKey.publicKey[0] ^= 1;
  for (const Certificate& forged : {otherTeam, otherName, otherKey}) {
    EXPECT_FALSE(isIssuedBy(forged, anchor.publicKey()));
  }
  // The issuing anchor stands second, so trust has to go on past an anchor that does not match.
  EXPECT_TRUE(TrustAnchors({team.publicKey(), anchor.publicKey()}).trust(certificate));
  EXPECT_FALSE(TrustAnchors({team.publicKey()}).trust(certificate));
  EXPECT_FALSE(TrustAnchors().trust(certificate));
}

TEST(IsTeamIdentifier, IsLettersAndDigitsOnly) {
  for (std::string_view team : {"A", "TEAM42", "ORVODEV001", "abcXYZ0189"}) {
    EXPECT_TRUE(isTeamIdentifier(team)) << team;
  }
  for (std::string_view team : {"", "bad team", "TEAM-1", "TEAM_1", "TEAM.1", "T\u00c9AM", "TEAM/1",
                                "TEAM\"", "TEAM\n", "TEAM%1", "TEAM$1"}) {
    EXPECT_FALSE(isTeamIdentifier(team)) << team;
  }
}

TEST(IssueCertificate, RefusesNamesNoRequirementCouldHold) {
  const SecretKey anchor = SecretKey::generate();
  // Each row has one fault, the empty name or the bad team, so the other argument cannot account
  // for the throw.
  for (auto [name, team] : {std::pair{"", "TEAM"},
                            {"Orvo", ""},
                            {"Orvo", "TE\"AM"},
                            {"Orvo", "TE\\AM"},
                            {"Orvo", "TE\nAM"},
                            {"Orvo", "bad team"},
                            {"Orvo", "TEAM-1"}}) {
    EXPECT_THROW(issueCertificate(anchor, name, team, anchor.publicKey()), std::invalid_argument)
        << name << "/" << team;
  }
}

TEST(SecretKeyFile, IsCreated0600EvenUnderAPermissiveUmask) {
  TemporaryFolder folder;
  const SecretKey key = SecretKey::generate();
  // With no bits masked, the file gets just the mode that the writer asks for, so 0600 cannot be
  // owed to the umask. The umask belongs to the whole process, so the old one is put back straight
  // after the write.
  const mode_t previous = ::umask(0);
  writeSecretKeyFile(folder / "team.key", key, SecretKeyKind::team);
  ::umask(previous);
  struct stat status;
  ASSERT_EQ(::stat((folder / "team.key").c_str(), &status), 0);
  // 07777 drops the file type from st_mode but keeps the set-user-ID, set-group-ID and sticky
  // bits, so those must be clear too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const auto read = readSecretKeyFile(folder / "team.key", SecretKeyKind::team);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->publicKey(), key.publicKey());
}

TEST(SecretKeyFile, IsNeverOverwritten) {
  TemporaryFolder folder;
  const SecretKey first = SecretKey::generate();
  writeSecretKeyFile(folder / "anchor.key", first, SecretKeyKind::anchor);
  const Bytes before = readBytes(folder / "anchor.key");
  try {
    writeSecretKeyFile(folder / "anchor.key", SecretKey::generate(), SecretKeyKind::anchor);
    ADD_FAILURE() << "an existing key file was overwritten";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  // Throwing is not enough: a call that truncated the file before failing would have destroyed the
  // first key.
  EXPECT_EQ(readBytes(folder / "anchor.key"), before);
}

TEST(SecretKeyFile, KindsAreNotInterchangeable) {
  TemporaryFolder folder;
  writeSecretKeyFile(folder / "anchor.key", SecretKey::generate(), SecretKeyKind::anchor);
  EXPECT_TRUE(readSecretKeyFile(folder / "anchor.key", SecretKeyKind::anchor));
  EXPECT_FALSE(readSecretKeyFile(folder / "anchor.key", SecretKeyKind::team));
  EXPECT_FALSE(readTrustAnchorFile(folder / "anchor.key"));
}

TEST(SecretKeyFile, MissingFileThrowsWithErrno) {
  TemporaryFolder folder;
  try {
    readSecretKeyFile(folder / "absent", SecretKeyKind::team);
    ADD_FAILURE() << "no error for a missing file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(TrustAnchorFile, RoundTripsAndRefusesAnyOtherText) {
  TemporaryFolder folder;
  const SecretKey anchor = SecretKey::generate();
  writeTrustAnchorFile(folder / "anchor.pub", anchor.publicKey());
  EXPECT_EQ(readTrustAnchorFile(folder / "anchor.pub"), anchor.publicKey());

  const std::string valid = toString(readBytes(folder / "anchor.pub"));
  const std::string line = valid.substr(valid.find('\n') + 1);
  // Four Base64 characters carry three bytes, so cutting the first four from the key line leaves
  // 32 - 3 = 29 bytes: still decodable, but too short for a key.
  for (const std::string& text : {
           std::string(), valid.substr(0, valid.size() - 1),  // no final line break
           valid + "\n",                                      // an empty line after
           valid + valid,                                     // two keys
           "orvo trust anchor \n" + line,                     // header with a blank
           "ORVO TRUST ANCHOR\n" + line,
           "orvo trust anchor\n" + line.substr(4),  // 29 bytes
           "orvo trust anchor\n AAAA" + line,       // not canonical Base64
           std::string(5000, 'A'),                  // oversized
       }) {
    writeBytes(folder / "edited.pub", asBytes(text));
    EXPECT_EQ(readTrustAnchorFile(folder / "edited.pub"), std::nullopt) << text;
  }
}

TEST(TrustAnchorsLoad, TakesEveryAnchorFileAndPassesOverTheRest) {
  TemporaryFolder folder;
  const SecretKey first = SecretKey::generate();
  const SecretKey second = SecretKey::generate();
  writeTrustAnchorFile(folder / "first.pub", first.publicKey());
  writeTrustAnchorFile(folder / "second.pub", second.publicKey());
  writeBytes(folder / "README", asBytes("trust anchors live here\n"));
  // Holds an anchor's key as well, but as a secret key file, which must not make that anchor
  // trusted.
  writeSecretKeyFile(folder / "stray.key", SecretKey::generate(), SecretKeyKind::anchor);
  std::filesystem::create_directory(folder / "subfolder");
  // A valid anchor file, so only its place in a subfolder can keep it out.
  writeTrustAnchorFile(folder / "subfolder" / "nested.pub", SecretKey::generate().publicKey());

  // keys() refers into a temporary, so the copy that auto makes is needed. Both lists are sorted
  // because directory entries come in no set order.
  auto keys = TrustAnchors::load(folder.path()).keys();
  std::sort(keys.begin(), keys.end());
  std::vector<PublicKey> expected{first.publicKey(), second.publicKey()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(TrustAnchors::load(folder / "missing").keys().empty());
}

TEST(CertificateFile, RoundTrips) {
  TemporaryFolder folder;
  const SecretKey anchor = SecretKey::generate();
  const Certificate certificate =
      issueCertificate(anchor, "Orvo", "TEAM", SecretKey::generate().publicKey());
  writeCertificateFile(folder / "team.cert", certificate);
  EXPECT_EQ(readCertificateFile(folder / "team.cert"), certificate);
  // JSON cut off after a colon: reading it gives no certificate, and does not throw.
  writeBytes(folder / "broken.cert", asBytes("{\"subject\":"));
  EXPECT_EQ(readCertificateFile(folder / "broken.cert"), std::nullopt);
}

}  // namespace
}  // namespace orvo::platform::codesign
