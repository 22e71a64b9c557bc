// Code signatures of Orvo executables on Linux.
//
// An Orvo executable is an ELF file with a signature appended at its end;
// loaders ignore trailing bytes, as they do for signed kernel modules:
//
//   [ executable bytes ][ signature blob: JSON ][ blob length: u32 LE ][ "ORVOSIG1" ]
//
// The blob names the signing identifier, the team identifier, the SHA-256
// digest of the executable bytes, the team's certificate (issued by a trust
// anchor) and the team key's signature over all of these. Trust anchors are
// Ed25519 public keys, one file each, in the folder fixed at build time
// (ORVO_TRUST_ANCHORS_DIR); nothing a peer sends can add one.
//
// This header gives the signing information of the running process and of a
// file. Checking a peer process is in peer_check.hpp, the requirement language
// in requirement.hpp.
#pragma once

#include <filesystem>
#include <optional>

#include "orvo/platform/requirement.hpp"

namespace orvo::platform::codesign {

// The signing information of the running process's own executable, read
// through /proc/self/exe. Nothing when it is unsigned, its signature is
// malformed, its digest does not match, or its team signature or certificate
// does not verify under the trusted anchors. An ad-hoc signature gives its
// identifier and no team.
std::optional<SigningInfo> signingInfoOfSelf();

// Likewise for the file at `path`; nothing also when it cannot be read.
std::optional<SigningInfo> signingInfoOfFile(const std::filesystem::path& path);

}  // namespace orvo::platform::codesign
