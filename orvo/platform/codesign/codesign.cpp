#include "orvo/platform/codesign/codesign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "orvo/base/sha256.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/platform/os/internal/system_error.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::codesign {
namespace {

// Files are hashed in pieces of this size: large enough for few system calls,
// small enough to stay on the stack of any thread.
constexpr std::size_t kChunkSize = 64 * 1024;

using os::internal::throwErrno;

os::UniqueFd openForReading(const char* path) {
  os::UniqueFd fd;
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it changes
  // nothing for the regular files that are read.
  do {
    fd.reset(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  return fd;
}

// Reads exactly `size` bytes at `offset`; false, with errno set, on an error
// or an early end (EIO: the file shrank while it was read).
bool readAt(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) {
      errno = EIO;
      return false;
    }
    buffer += count;
    offset += static_cast<std::uint64_t>(count);
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Streams the first `size` bytes of `fd` through `consume(chunk)`; false on a
// read error, an early end, or once `abandoned` is set.
template <class Consume>
bool forEachChunk(int fd, std::uint64_t size, Consume&& consume,
                  const std::atomic<bool>* abandoned = nullptr) {
  std::vector<std::uint8_t> buffer(kChunkSize);
  for (std::uint64_t offset = 0; offset < size;) {
    if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) return false;
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    if (!readAt(fd, offset, buffer.data(), length)) return false;
    consume(BytesView(buffer.data(), length));
    offset += length;
  }
  return true;
}

std::optional<Digest> digestOfPrefix(int fd, std::uint64_t size,
                                     const std::atomic<bool>* abandoned) {
  Sha256 hash;
  if (!forEachChunk(
          fd, size, [&](BytesView chunk) { hash.update(chunk); }, abandoned))
    return std::nullopt;
  return hash.finish();
}

struct Trailer {
  TrailerLocation location;
  std::optional<SignatureBlob> blob;  // decoded when location is present
};

// Reads the trailer of the file `fd` of `fileSize` bytes. Nothing when the
// file cannot be read.
std::optional<Trailer> readTrailer(int fd, std::uint64_t fileSize) {
  std::uint8_t footer[footerSize];
  const std::size_t footerLength = fileSize < footerSize ? 0 : footerSize;
  if (!readAt(fd, fileSize - footerLength, footer, footerLength)) return std::nullopt;
  Trailer trailer{locateTrailer(fileSize, BytesView(footer, footerLength)), std::nullopt};
  if (trailer.location.status != TrailerLocation::Status::present) return trailer;
  std::vector<std::uint8_t> text(trailer.location.blobSize);
  if (!readAt(fd, trailer.location.contentSize, text.data(), text.size())) return std::nullopt;
  trailer.blob = decodeBlob(asChars(text));
  return trailer;
}

bool isNameableInRequirement(std::string_view text) {
  return !text.empty() && text.find_first_of("\"\\\n\r") == std::string_view::npos;
}

void checkSigningInputs(std::string_view identifier, const TeamSigner* signer) {
  if (!isNameableInRequirement(identifier)) {
    throw std::invalid_argument(
        "an identifier must be non-empty and hold no double quote, backslash or line break");
  }
  if (signer && signer->key.publicKey() != signer->certificate.publicKey) {
    throw std::invalid_argument("the team key is not the one its certificate names");
  }
}

// The number of bytes of `fd` (a file of `fileSize` bytes) that a new
// signature covers: all of them, or those before an existing trailer.
std::uint64_t contentSizeToSign(int fd, std::uint64_t fileSize, const std::string& name) {
  const auto trailer = readTrailer(fd, fileSize);
  if (!trailer) throwErrno("cannot read " + name);
  if (trailer->location.status == TrailerLocation::Status::absent) return fileSize;
  if (!trailer->blob) {
    throw std::runtime_error(name +
                             " ends in a malformed signature; where its content ends is unknown");
  }
  return trailer->location.contentSize;
}

[[noreturn]] void throwTooLarge(const std::string& name) {
  throw std::system_error(EFBIG, std::generic_category(),
                          name + " would be larger than a signed file may be (" +
                              std::to_string(kMaxSignedFileBytes / (1024 * 1024)) + " MiB)");
}

void sign(const std::filesystem::path& path, std::string_view identifier,
          const TeamSigner* signer) {
  checkSigningInputs(identifier, signer);
  const std::filesystem::path target = std::filesystem::canonical(path);
  const std::string name = target.string();
  const os::UniqueFd source = openForReading(target.c_str());
  if (!source) throwErrno("cannot open " + name);
  struct stat status;
  if (::fstat(source.get(), &status) != 0) throwErrno("cannot read " + name);
  if (!S_ISREG(status.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), name + " is not a regular file");
  }
  const std::uint64_t contentSize =
      contentSizeToSign(source.get(), static_cast<std::uint64_t>(status.st_size), name);
  if (contentSize > kMaxSignedFileBytes) throwTooLarge(name);

  os::AtomicWrite replacement = os::AtomicWrite::begin(target, status.st_mode & 07777);
  Sha256 hash;
  const bool copied = forEachChunk(source.get(), contentSize, [&](BytesView chunk) {
    hash.update(chunk);
    replacement.write(asChars(chunk));
  });
  if (!copied) throwErrno("cannot read " + name);
  SignatureBlob blob{std::string(identifier), hash.finish(), std::nullopt};
  if (signer) {
    const auto& team = signer->certificate.organizationalUnit;
    blob.team = TeamSignature{
        signer->certificate, signer->key.sign(codeSignatureMessage(identifier, team, blob.digest))};
  }
  const Bytes trailer = encodeTrailer(blob);
  if (contentSize + trailer.size() > kMaxSignedFileBytes) throwTooLarge(name);
  replacement.write(asChars(trailer));
  replacement.commit();
}

// Whether a check hashes the file's content and compares it with the signed
// digest, or takes the content as what was signed.
enum class Content { hashed, taken };

// Checks the file open as `fd` step by step, cheapest first; hashing stops
// early, as unreadable, once `abandoned` (when given) is set.
Inspection inspect(int fd, const std::function<bool(const Certificate&)>& trusts,
                   const std::atomic<bool>* abandoned, Content content = Content::hashed) {
  using Status = Inspection::Status;
  try {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
      return {Status::unreadable, std::nullopt};
    if (static_cast<std::uint64_t>(status.st_size) > kMaxSignedFileBytes)
      return {Status::tooLarge, std::nullopt};
    const auto trailer = readTrailer(fd, static_cast<std::uint64_t>(status.st_size));
    if (!trailer) return {Status::unreadable, std::nullopt};
    if (trailer->location.status == TrailerLocation::Status::absent)
      return {Status::unsigned_, std::nullopt};
    if (!trailer->blob) return {Status::malformed, std::nullopt};
    const SignatureBlob& blob = *trailer->blob;
    // The certificate and the team signature are checked before the content
    // is hashed, so that a file that cannot pass costs no reading.
    if (blob.team) {
      const Certificate& certificate = blob.team->certificate;
      if (!trusts(certificate)) return {Status::untrustedCertificate, blob};
      const Bytes message =
          codeSignatureMessage(blob.identifier, certificate.organizationalUnit, blob.digest);
      if (!verifySignature(certificate.publicKey, message, blob.team->signature)) {
        return {Status::badSignature, blob};
      }
    }
    if (content == Content::taken) return {Status::valid, blob};
    const auto digest = digestOfPrefix(fd, trailer->location.contentSize, abandoned);
    if (!digest) return {Status::unreadable, blob};
    if (sodium_memcmp(digest->data(), blob.digest.data(), digest->size()) != 0) {
      return {Status::digestMismatch, blob};
    }
    return {Status::valid, blob};
  } catch (const std::exception&) {
    return {Status::unreadable, std::nullopt};
  }
}

// Whether a verdict cost hashing the file, so that it is worth keeping.
bool isWorthKeeping(Inspection::Status status) {
  return status == Inspection::Status::valid || status == Inspection::Status::digestMismatch;
}

}  // namespace

std::optional<SigningInfo> Inspection::signingInfo() const {
  if (status != Status::valid || !blob) return std::nullopt;
  return SigningInfo{blob->identifier, blob->teamIdentifier()};
}

std::string_view describe(Inspection::Status status) {
  switch (status) {
    case Inspection::Status::unreadable:
      return "the file cannot be read";
    case Inspection::Status::tooLarge:
      return "the file is larger than a signed file may be";
    case Inspection::Status::unsigned_:
      return "the file is not signed";
    case Inspection::Status::malformed:
      return "the signature is malformed";
    case Inspection::Status::digestMismatch:
      return "the content does not match its digest";
    case Inspection::Status::untrustedCertificate:
      return "the team certificate was not issued by a trusted anchor";
    case Inspection::Status::badSignature:
      return "the team signature does not verify";
    case Inspection::Status::valid:
      return "valid";
  }
  return "unknown";
}

Inspection inspectDescriptor(int fd, const TrustAnchors& anchors) {
  return inspect(
      fd, [&](const Certificate& certificate) { return anchors.trust(certificate); }, nullptr);
}

Inspection inspectFile(const std::filesystem::path& path, const TrustAnchors& anchors) {
  const os::UniqueFd fd = openForReading(path.c_str());
  if (!fd) return {Inspection::Status::unreadable, std::nullopt};
  return inspectDescriptor(fd.get(), anchors);
}

Verifier::Verifier(TrustAnchors anchors, std::size_t capacity,
                   std::chrono::milliseconds settleTime)
    : anchors_(std::move(anchors)), cache_(capacity, settleTime) {}

Verifier& Verifier::shared() {
  // Never destroyed: XPC threads may still be checking a peer while the
  // process exits, and must not find the verifier gone.
  static Verifier* const verifier =
      new Verifier(TrustAnchors::load(TrustAnchors::configuredFolder()));
  return *verifier;
}

Verifier::Verdict Verifier::inspectAndRemember(int fd, const struct stat& before,
                                               const std::atomic<bool>* abandoned) {
  ++filesInspected_;
  const auto readFrom = VerdictCache::now();
  const Inspection inspection = inspect(
      fd, [this](const Certificate& certificate) { return trusts(certificate); }, abandoned);
  // A file written while it was read may have been judged on a mixture of
  // old and new bytes; its verdict is neither given nor kept.
  struct stat after;
  const FileVersion version = FileVersion::of(before);
  if (::fstat(fd, &after) != 0 || FileVersion::of(after) != version) return std::nullopt;
  Verdict verdict = inspection.signingInfo();
  if (isWorthKeeping(inspection.status)) cache_.keep(fd, version, readFrom, verdict);
  return verdict;
}

bool Verifier::trusts(const Certificate& certificate) {
  {
    const std::lock_guard lock(mutex_);
    if (std::find(trusted_.begin(), trusted_.end(), certificate) != trusted_.end()) return true;
  }
  if (!anchors_.trust(certificate)) return false;
  const std::lock_guard lock(mutex_);
  if (trusted_.size() >= kTrustedCertificates) trusted_.erase(trusted_.begin());
  trusted_.push_back(certificate);
  return true;
}

Verifier::Verdict Verifier::verifyDescriptor(int fd) {
  try {
    struct stat before;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    if (auto known = cache_.find(FileVersion::of(before))) return *known;
    return inspectAndRemember(fd, before, nullptr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Verifier::verifyDescriptorAsync(os::UniqueFd fd, std::function<void(Verdict)> done) {
  struct stat before;
  std::optional<Verdict> known;
  bool joined = false;
  try {
    // A file too large to pass is refused here, without taking a place in
    // the queue.
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        static_cast<std::uint64_t>(before.st_size) > kMaxSignedFileBytes) {
      known = Verdict();
    } else if (!(known = cache_.find(FileVersion::of(before)))) {
      const std::lock_guard lock(mutex_);
      const FileVersion version = FileVersion::of(before);
      const auto running = running_.find(version.file());
      if (running != running_.end() && running->second.version == version) {
        running->second.waiting.push_back(std::move(done));
        joined = true;
      } else if (running == running_.end()) {
        running_.emplace(version.file(), Running{version, {}});
      }
    }
  } catch (const std::exception&) {
    known = Verdict();
  }
  if (known) return done(std::move(*known));
  if (joined) return;
  auto file = std::make_shared<os::UniqueFd>(std::move(fd));
  checks_.submit(
      [this, file, before](const std::atomic<bool>& abandoned) -> Verdict {
        try {
          return inspectAndRemember(file->get(), before, &abandoned);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      },
      [this, version = FileVersion::of(before), done = std::move(done)](Verdict verdict) {
        finishRunning(version, verdict);
        done(std::move(verdict));
      });
}

void Verifier::finishRunning(const FileVersion& version, const Verdict& verdict) {
  std::vector<std::function<void(Verdict)>> waiting;
  {
    const std::lock_guard lock(mutex_);
    const auto running = running_.find(version.file());
    if (running == running_.end() || running->second.version != version) return;
    waiting = std::move(running->second.waiting);
    running_.erase(running);
  }
  for (auto& done : waiting) done(verdict);
}

std::optional<SigningInfo> signingInfoOfSelf() {
  // A program that hashed its own file would prove nothing to itself: whoever
  // could change those bytes could as well change the code that checks them,
  // and every peer hashes them in full anyway. So the content is taken as
  // signed, while the certificate and the team signature over it, which
  // give the identity that this process asks its peers to prove, must still
  // verify.
  const os::UniqueFd fd = openForReading("/proc/self/exe");
  if (!fd) return std::nullopt;
  const TrustAnchors& anchors = Verifier::shared().anchors();
  return inspect(
             fd.get(), [&](const Certificate& certificate) { return anchors.trust(certificate); },
             nullptr, Content::taken)
      .signingInfo();
}

std::optional<SigningInfo> signingInfoOfFile(const std::filesystem::path& path) {
  const os::UniqueFd fd = openForReading(path.c_str());
  if (!fd) return std::nullopt;
  return Verifier::shared().verifyDescriptor(fd.get());
}

void signFile(const std::filesystem::path& path, std::string_view identifier,
              const TeamSigner& signer) {
  sign(path, identifier, &signer);
}

void signFileAdHoc(const std::filesystem::path& path, std::string_view identifier) {
  sign(path, identifier, nullptr);
}

}  // namespace orvo::platform::codesign
