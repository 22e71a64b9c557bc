// Signed copies for the benchmarks that run Orvo's programs as separate,
// signed processes: a throw-away anchor, trusted for the run in the build's
// trust-anchors folder, a team under it, and each program copied into a
// fresh folder and signed as its role, and given the time after which a
// verifier keeps verdicts on them, as installed programs have had long
// since. The caller removes the anchor file and the folder when the run ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvo/base/uuid.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::bench {

struct Copy {
  std::filesystem::path source;
  std::string name;        // in the folder
  std::string identifier;  // the signing identifier of its role
};

struct SignedCopies {
  std::filesystem::path folder;
  std::filesystem::path anchorFile;
};

// The copies signed by a new team `team`, or nothing when a step fails.
inline std::optional<SignedCopies> signCopies(const std::string& folderPrefix,
                                              const std::string& team,
                                              const std::vector<Copy>& copies) {
  namespace codesign = platform::codesign;
  namespace fs = std::filesystem;
  try {
    SignedCopies made{testing::makeTemporaryFolder(folderPrefix, "/tmp"), {}};
    auto anchor = codesign::SecretKey::generate();
    const fs::path anchors = codesign::TrustAnchors::configuredFolder();
    fs::create_directories(anchors);
    made.anchorFile = anchors / ("bench-" + Uuid::random().string() + ".anchor");
    codesign::writeTrustAnchorFile(made.anchorFile, anchor.publicKey());
    auto teamKey = codesign::SecretKey::generate();
    auto certificate =
        codesign::issueCertificate(anchor, "Orvo benchmark team", team, teamKey.publicKey());
    const codesign::TeamSigner signer{std::move(teamKey), std::move(certificate)};
    for (const Copy& copy : copies) {
      fs::copy_file(copy.source, made.folder / copy.name);
      codesign::signFile(made.folder / copy.name, copy.identifier, signer);
    }
    std::this_thread::sleep_for(codesign::VerdictCache::kSettleTime);
    return made;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvo::bench
