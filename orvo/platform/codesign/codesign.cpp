#include "orvo/platform/codesign/codesign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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
// read error or an early end.
template <class Consume>
bool forEachChunk(int fd, std::uint64_t size, Consume&& consume) {
  std::vector<std::uint8_t> buffer(kChunkSize);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    if (!readAt(fd, offset, buffer.data(), length)) return false;
    consume(BytesView(buffer.data(), length));
    offset += length;
  }
  return true;
}

class Sha256 {
 public:
  Sha256() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    crypto_hash_sha256_init(&state_);
  }
  void update(BytesView bytes) { crypto_hash_sha256_update(&state_, bytes.data(), bytes.size()); }
  Digest finish() {
    Digest digest;
    crypto_hash_sha256_final(&state_, digest.data());
    return digest;
  }

 private:
  crypto_hash_sha256_state state_;
};

std::optional<Digest> digestOfPrefix(int fd, std::uint64_t size) {
  Sha256 hash;
  if (!forEachChunk(fd, size, [&](BytesView chunk) { hash.update(chunk); })) return std::nullopt;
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
  replacement.write(asChars(encodeTrailer(blob)));
  replacement.commit();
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
  using Status = Inspection::Status;
  try {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
      return {Status::unreadable, std::nullopt};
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
      if (!anchors.trust(certificate)) return {Status::untrustedCertificate, blob};
      const Bytes message =
          codeSignatureMessage(blob.identifier, certificate.organizationalUnit, blob.digest);
      if (!verifySignature(certificate.publicKey, message, blob.team->signature)) {
        return {Status::badSignature, blob};
      }
    }
    const auto digest = digestOfPrefix(fd, trailer->location.contentSize);
    if (!digest) return {Status::unreadable, blob};
    if (sodium_memcmp(digest->data(), blob.digest.data(), digest->size()) != 0) {
      return {Status::digestMismatch, blob};
    }
    return {Status::valid, blob};
  } catch (const std::exception&) {
    return {Status::unreadable, std::nullopt};
  }
}

Inspection inspectFile(const std::filesystem::path& path, const TrustAnchors& anchors) {
  const os::UniqueFd fd = openForReading(path.c_str());
  if (!fd) return {Inspection::Status::unreadable, std::nullopt};
  return inspectDescriptor(fd.get(), anchors);
}

Verifier::Verifier(TrustAnchors anchors, std::size_t capacity)
    : anchors_(std::move(anchors)), capacity_(capacity) {}

Verifier& Verifier::shared() {
  // Never destroyed: XPC threads may still be checking a peer while the
  // process exits, and must not find the verifier gone.
  static Verifier* const verifier =
      new Verifier(TrustAnchors::load(TrustAnchors::configuredFolder()));
  return *verifier;
}

std::optional<SigningInfo> Verifier::verifyDescriptor(int fd) {
  const auto keyOf = [](const struct stat& status) {
    return FileKey{status.st_dev,         status.st_ino,          status.st_size,
                   status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                   status.st_ctim.tv_nsec};
  };
  try {
    struct stat before;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    const FileKey key = keyOf(before);
    {
      const std::lock_guard lock(mutex_);
      if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
    }
    ++filesInspected_;
    auto result = inspectDescriptor(fd, anchors_).signingInfo();
    // A file written while it was read may have been judged on a mixture of
    // old and new bytes; its verdict is neither given nor kept.
    struct stat after;
    if (::fstat(fd, &after) != 0 || keyOf(after) != key) return std::nullopt;
    const std::lock_guard lock(mutex_);
    if (cache_.size() >= capacity_) cache_.clear();
    cache_.emplace(key, result);
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SigningInfo> signingInfoOfSelf() { return signingInfoOfFile("/proc/self/exe"); }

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
