// Shared helpers of the code-signing tests: a temporary folder, file bytes,
// and a trust anchor with a team it has certified.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvo/base/bytes.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::codesign::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
using ::orvo::testing::TemporaryFolder;

inline Bytes readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents in place (same inode).
inline void writeBytes(const std::filesystem::path& path, BytesView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path copyOf(const std::filesystem::path& source,
                                    const std::filesystem::path& destination) {
  std::filesystem::copy_file(source, destination,
                             std::filesystem::copy_options::overwrite_existing);
  return destination;
}

// An anchor key, and the signer of a team that the anchor has certified.
struct Team {
  SecretKey anchor = SecretKey::generate();
  TeamSigner signer;

  explicit Team(std::string_view teamIdentifier) : signer(makeSigner(anchor, teamIdentifier)) {}

  TrustAnchors trustedAnchors() const { return TrustAnchors({anchor.publicKey()}); }

  static TeamSigner makeSigner(const SecretKey& anchorKey, std::string_view teamIdentifier) {
    SecretKey key = SecretKey::generate();
    Certificate certificate =
        issueCertificate(anchorKey, "Test Team", teamIdentifier, key.publicKey());
    return TeamSigner{std::move(key), std::move(certificate)};
  }
};

}  // namespace orvo::platform::codesign::testing
