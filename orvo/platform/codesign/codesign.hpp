// Code signatures of Orvo executables on Linux.
//
// An Orvo executable is an ELF file with a signature appended at its end;
// loaders ignore trailing bytes, as they do for signed kernel modules:
//
//   [ executable bytes ][ signature blob: JSON ][ blob length: u32 LE ][ "ORVOSIG1" ]
//
// The blob (signature_blob.hpp) names the signing identifier, the team
// identifier, the SHA-256 digest of the executable bytes, the team's
// certificate issued by a trust anchor, and the team key's signature over
// the identifiers and the digest. Trust anchors are Ed25519 public keys, one
// file each, in the folder fixed at build time (ORVO_TRUST_ANCHORS_DIR);
// nothing a peer sends can add one. Keys and certificates are made with
// signing_keys.hpp.
//
// This header verifies signatures, gives the signing information of the
// running process and of a file, and signs files. Checking a peer process is
// in peer_check.hpp, the requirement language in requirement.hpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "orvo/platform/codesign/requirement.hpp"
#include "orvo/platform/codesign/signature_blob.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"

namespace orvo::platform::codesign {

// The signing information of the running process's own executable, read
// through /proc/self/exe. Nothing when it is unsigned, its signature is
// malformed, its digest does not match, or its team signature or certificate
// does not verify under the trusted anchors. An ad-hoc signature gives its
// identifier and no team.
std::optional<SigningInfo> signingInfoOfSelf();

// Likewise for the file at `path`; nothing also when it cannot be read.
std::optional<SigningInfo> signingInfoOfFile(const std::filesystem::path& path);

// What a full check of a file's signature found, step by step, for tools that
// explain a verdict. Only `valid` stands for a signature; every other status
// means the file's code is unsigned as far as trust goes.
struct Inspection {
  enum class Status {
    unreadable,            // the file could not be opened or read
    unsigned_,             // no trailer
    malformed,             // a trailer whose length or blob is not well formed
    digestMismatch,        // the content is not what was signed
    untrustedCertificate,  // no trusted anchor issued the team certificate
    badSignature,          // the team key did not sign this identifier and digest
    valid,
  };
  Status status = Status::unreadable;
  std::optional<SignatureBlob> blob;  // whenever one was decoded

  // The signing information of a valid signature, else nothing.
  std::optional<SigningInfo> signingInfo() const;
};

// The name of a status for people, e.g. "the content does not match its digest".
std::string_view describe(Inspection::Status status);

// Checks the signature of the file open as `fd` (readable, positioned
// anywhere; pread is used) under `anchors`. Never throws.
Inspection inspectDescriptor(int fd, const TrustAnchors& anchors);
Inspection inspectFile(const std::filesystem::path& path, const TrustAnchors& anchors);

// Verifies files under one set of trust anchors and remembers the results.
//
// A result is kept under the file's (device, inode, size, mtime, ctime): any
// write to a file changes its ctime, which no process can set back, and a
// file put in its place is another inode. A repeated check of the same file
// therefore costs one fstat and no reading. Safe to use from any thread.
class Verifier {
 public:
  // Each distinct executable that peers run adds one entry. The bound keeps a
  // local process that runs many files from growing this cache without end;
  // when it is reached the cache starts over, which costs only re-hashing.
  static constexpr std::size_t defaultCapacity = 256;

  explicit Verifier(TrustAnchors anchors, std::size_t capacity = defaultCapacity);

  // The process-wide verifier under the anchors of TrustAnchors::configuredFolder(),
  // read on first use. Anchors added to or removed from that folder later take
  // effect when the process next starts.
  static Verifier& shared();

  // The signing information of the file open as `fd`, or nothing (see
  // signingInfoOfFile). Not a regular file, or a file that changed while it
  // was read, gives nothing. Never throws.
  std::optional<SigningInfo> verifyDescriptor(int fd);

  // How many times a file has been read and checked in full (each a miss of
  // the cache): the cost that the cache saves, observable for tests and
  // benchmarks.
  std::uint64_t filesInspected() const { return filesInspected_.load(); }

  const TrustAnchors& anchors() const { return anchors_; }

 private:
  // (device, inode, size, mtime s, mtime ns, ctime s, ctime ns)
  using FileKey =
      std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

  TrustAnchors anchors_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::map<FileKey, std::optional<SigningInfo>> cache_;
  std::atomic<std::uint64_t> filesInspected_{0};
};

// A team's means of signing: its secret key and its certificate.
struct TeamSigner {
  SecretKey key;
  Certificate certificate;
};

// Signs the file at `path` in place (through a symbolic link, its target)
// with `identifier` and `signer`'s team signature. A file that is signed
// already has its signature replaced: the new one covers the bytes before the
// old trailer. The file is replaced atomically (a temporary file in the same
// folder, fsync, rename), keeping its permission bits; on any failure it is
// left as it was.
//
// Throws std::invalid_argument when the identifier is empty or holds a double
// quote, backslash or line break (no requirement could name it), or when the
// signer's key is not the one its certificate names; std::runtime_error when
// the file ends in a malformed trailer (where its content ends cannot be told);
// std::system_error when the file cannot be read or written.
void signFile(const std::filesystem::path& path, std::string_view identifier,
              const TeamSigner& signer);

// The same with an ad-hoc signature: identifier and digest, no team.
void signFileAdHoc(const std::filesystem::path& path, std::string_view identifier);

}  // namespace orvo::platform::codesign
