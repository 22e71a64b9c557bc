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

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvo/platform/codesign/check_queue.hpp"
#include "orvo/platform/codesign/requirement.hpp"
#include "orvo/platform/codesign/signature_blob.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/platform/codesign/verdict_cache.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::codesign {

// The largest file that is signed or verified, trailer included. Checking a
// peer hashes a file that the peer chose, so without a bound a process of
// the same user could make each check cost as long as it liked with a large
// (even sparse) file. Orvo's executables, with their debug information, are
// a few tens of MiB; at this size a check hashes for at most about 0.1 s
// with the CPU's SHA instructions. A larger file is refused before any of it
// is hashed, and signing refuses to make one.
inline constexpr std::uint64_t kMaxSignedFileBytes = 128 * 1024 * 1024;

// The signing information of the running process's own executable, read
// through /proc/self/exe. Nothing when it is unsigned, its signature is
// malformed, or its team signature or certificate does not verify under the
// trusted anchors. Its content is not hashed: a process's check of its own
// bytes proves nothing, and its peers check them. An ad-hoc signature gives
// its identifier and no team.
std::optional<SigningInfo> signingInfoOfSelf();

// Likewise for the file at `path`; nothing also when it cannot be read.
std::optional<SigningInfo> signingInfoOfFile(const std::filesystem::path& path);

// What a full check of a file's signature found, step by step, for tools that
// explain a verdict. Only `valid` stands for a signature; every other status
// means the file's code is unsigned as far as trust goes.
struct Inspection {
  enum class Status {
    unreadable,            // the file could not be opened or read
    tooLarge,              // larger than kMaxSignedFileBytes; not read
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
// A result is kept under the file's version (VerdictCache: device, inode,
// size, mtime and ctime), once the file has settled and when its file
// system is one whose times the kernel keeps. A repeated check of such a
// file costs one fstat and no reading, and touching a file replaces its
// entry rather than adding one. Only verdicts that cost hashing are kept; a
// file refused before that (no signature, too large, an untrusted
// certificate) costs little to refuse again. Safe to use from any thread.
class Verifier {
 public:
  using Verdict = std::optional<SigningInfo>;

  // Each distinct executable that peers run adds one entry. The bound keeps a
  // local process that runs many files from growing this cache without end
  // (see VerdictCache::keep for which entry makes room).
  static constexpr std::size_t defaultCapacity = 256;

  // The threads that hash files without a cached verdict (see CheckQueue).
  // Two keep one long check from holding up all others, while a flood of
  // checks can occupy no more than two cores.
  static constexpr std::size_t kCheckThreads = 2;

  // How many checks may wait for those threads; further checks are refused
  // at once rather than queued behind them. Each waiting check holds a
  // descriptor of the file and of its process.
  static constexpr std::size_t kMaxWaitingChecks = 64;

  // How long an uncached check may take, from when it is asked for, before
  // it is answered with no verdict. An honest executable of at most
  // kMaxSignedFileBytes hashes well within this even on a busy machine;
  // without a limit, a file whose reading blocks (on a file system that its
  // owner serves, such as FUSE) could hold the check, and whatever waits on
  // it, for good.
  static constexpr std::chrono::milliseconds kCheckTimeout{2000};

  // How many team certificates found trusted are remembered, so that the
  // anchor's signature on one is checked once rather than at every check of
  // a file it signs. Orvo's programs are signed by one team, or a few.
  static constexpr std::size_t kTrustedCertificates = 8;

  // `settleTime` is how long before its reading a file's ctime must lie for
  // its verdict to be kept (VerdictCache::kSettleTime); only tests of the
  // cache's own bookkeeping pass less.
  explicit Verifier(TrustAnchors anchors, std::size_t capacity = defaultCapacity,
                    std::chrono::milliseconds settleTime = VerdictCache::kSettleTime);

  // The process-wide verifier under the anchors of TrustAnchors::configuredFolder(),
  // read on first use. Anchors added to or removed from that folder later take
  // effect when the process next starts.
  static Verifier& shared();

  // The signing information of the file open as `fd`, or nothing (see
  // signingInfoOfFile). Not a regular file, or a file that changed while it
  // was read, gives nothing. Hashes on the calling thread when nothing is
  // cached. Never throws.
  Verdict verifyDescriptor(int fd);

  // The same verdict for the file open as `fd`, handed to `done` exactly
  // once: at once on the calling thread when it is cached, or the file is no
  // regular file or is larger than kMaxSignedFileBytes; otherwise from a check thread, or with
  // nothing once kCheckTimeout has passed or when kMaxWaitingChecks checks wait already (see
  // CheckQueue::submit). Checks of the same file asked for while one runs wait for that one's
  // verdict instead of hashing it again, so that many peers that start the same new program at once
  // cost one check. `done` must not throw.
  void verifyDescriptorAsync(os::UniqueFd fd, std::function<void(Verdict)> done);

  // How many times a file has been read and checked in full (each a miss of
  // the cache): the cost that the cache saves, observable for tests and
  // benchmarks.
  std::uint64_t filesInspected() const { return filesInspected_.load(); }

  const TrustAnchors& anchors() const { return anchors_; }

 private:
  // A check under way, and who else waits for its verdict.
  struct Running {
    FileVersion version;
    std::vector<std::function<void(Verdict)>> waiting;
  };

  // Checks the file in full and keeps the verdict when it may be kept.
  Verdict inspectAndRemember(int fd, const struct stat& before, const std::atomic<bool>* abandoned);
  // Whether a trusted anchor issued `certificate`, remembered when it did.
  bool trusts(const Certificate& certificate);
  // Hands the verdict of the check of `version` to every caller that waits for it.
  void finishRunning(const FileVersion& version, const Verdict& verdict);

  TrustAnchors anchors_;
  VerdictCache cache_;
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Running> running_;
  std::vector<Certificate> trusted_;
  std::atomic<std::uint64_t> filesInspected_{0};
  // Last, so that its threads stop before anything they use goes away.
  CheckQueue checks_{kCheckThreads, kMaxWaitingChecks, kCheckTimeout};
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
// std::system_error with EFBIG when the signed file would be larger than
// kMaxSignedFileBytes, and otherwise when the file cannot be read or written.
void signFile(const std::filesystem::path& path, std::string_view identifier,
              const TeamSigner& signer);

// The same with an ad-hoc signature: identifier and digest, no team.
void signFileAdHoc(const std::filesystem::path& path, std::string_view identifier);

}  // namespace orvo::platform::codesign
