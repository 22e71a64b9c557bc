/*
 * Creates, stores and uses Ed25519 keys, and decides whether a certificate comes from a trust
 * anchor. Secret keys and trust anchors are kept as a header line and a Base64 line, which
 * keyFileText writes and keyFromText takes apart; certificates are stored as JSON.
 * issueCertificate signs the bytes of certificateMessage, and isIssuedBy rebuilds those bytes from
 * the certificate to verify them. TrustAnchors::load gathers public keys from a folder, and trust
 * tries them in turn. The file readers throw when a file cannot be opened or read, and return
 * nothing when its content is wrong.
 */
#include "orvo/platform/codesign/signing_keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "orvo/base/base64.hpp"
#include "orvo/platform/os/internal/system_error.hpp"
#include "orvo/platform/os/unique_fd.hpp"

#ifndef ORVO_TRUST_ANCHORS_DIR
#error "ORVO_TRUST_ANCHORS_DIR must name the trust anchors folder"
#endif

namespace orvo::platform::codesign {
namespace {

// The header tells the kinds of key file apart: a team key file read as an anchor key fails in
// keyFromText, although both hold a seed of the same length.
constexpr std::string_view kAnchorSecretHeader = "orvo anchor secret key";
constexpr std::string_view kTeamSecretHeader = "orvo team secret key";
constexpr std::string_view kTrustAnchorHeader = "orvo trust anchor";
// Key files are two short lines and a certificate is a few hundred bytes; a
// file much larger than that is not one, and is not read into memory whole.
constexpr std::size_t kMaxKeyFileSize = 4096;

// sodium_init may be called repeatedly and returns 1 when the library is already set up, so only a
// negative result is a failure.
void initializeSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

using os::internal::throwErrno;

// The contents of `path`, or nothing when it is larger than kMaxKeyFileSize.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  os::UniqueFd fd;
  // O_NONBLOCK keeps open from waiting when the path is a FIFO without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  if (!fd) throwErrno("cannot open " + path.string());
  std::string contents;
  char buffer[1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throwErrno("cannot read " + path.string());
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
    // Tested after each read of at most 1024 bytes, so no more than 4096 + 1024 = 5120 bytes are
    // ever held. A file of exactly 4096 bytes is still accepted.
    if (contents.size() > kMaxKeyFileSize) return std::nullopt;
  }
}

// Creates `path` with `mode` (never widened: it is given to open itself) and
// writes `contents`. A file that cannot be written whole is removed again.
void createFile(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  os::UniqueFd fd;
  do {
    // O_EXCL makes the call fail if the path exists, so no key is overwritten, and the unlink
    // calls below run only after this call has created the file. The umask can narrow the mode
    // further.
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  } while (!fd && errno == EINTR);
  if (!fd) throwErrno("cannot create " + path.string());
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t count = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Saved first because unlink may change errno.
      const int error = errno;
      ::unlink(path.c_str());
      throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    written += static_cast<std::size_t>(count);
  }
  // Some write errors show up only when the data reaches the disk, so a failure here also counts
  // as a file not written.
  if (::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
  }
}

std::string keyFileText(std::string_view header, BytesView key) {
  std::string text(header);
  text += '\n';
  base64::encodeInto(key, text);
  text += '\n';
  return text;
}

// The key bytes of a key file with `header`, or nothing when `text` is not
// exactly that header line and one line of canonical Base64.
std::optional<Bytes> keyFromText(std::string_view text, std::string_view header) {
  // The 2 stands for the two newlines. Without it the header and a single newline would pass, with
  // that newline counted as both, and the size test also keeps the index in range. For the 17
  // characters of "orvo trust anchor" the shortest text let through is 19 bytes. The key's length
  // is left to the callers.
  if (text.size() < header.size() + 2 || !text.starts_with(header) || text[header.size()] != '\n' ||
      !text.ends_with('\n')) {
    return std::nullopt;
  }
  text.remove_prefix(header.size() + 1);
  text.remove_suffix(1);
  return base64::decode(text);
}

std::string_view secretHeader(SecretKeyKind kind) {
  return kind == SecretKeyKind::anchor ? kAnchorSecretHeader : kTeamSecretHeader;
}

}  // namespace

// Spelt out as ASCII ranges because isalnum depends on the locale. The empty text needs its own
// test, since all_of is true for it.
bool isTeamIdentifier(std::string_view text) {
  const auto isLetterOrDigit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  return !text.empty() && std::all_of(text.begin(), text.end(), isLetterOrDigit);
}

SecretKey SecretKey::generate() {
  initializeSodium();
  std::array<std::uint8_t, seedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  // The optional always holds a key here, because fromSeed returns nothing only for a seed of the
  // wrong size.
  SecretKey key = *fromSeed(seed);
  // A plain memset on a buffer that is not read again may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::optional<SecretKey> SecretKey::fromSeed(BytesView seed) {
  // libsodium reads the seed through a bare pointer and cannot notice a short one.
  if (seed.size() != seedSize) return std::nullopt;
  initializeSodium();
  SecretKey key;
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

// Moving a std::array only copies it, so the source must be wiped or the secret would stay in two
// places. A moved-from key holds zeros and must not be used to sign.
SecretKey::SecretKey(SecretKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  other.wipe();
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe it.
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() { sodium_memzero(secret_.data(), secret_.size()); }

// Does not initialise libsodium itself, because generate and fromSeed have done so before they
// hand out a key.
Ed25519Signature SecretKey::sign(BytesView message) const {
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

// libsodium's 64-byte secret key is the seed followed by the public key, so the first half is the
// seed. The span points into this object and must not outlive it.
std::span<const std::uint8_t, SecretKey::seedSize> SecretKey::seed() const {
  return std::span<const std::uint8_t, seedSize>(secret_.data(), seedSize);
}

bool verifySignature(const PublicKey& key, BytesView message, const Ed25519Signature& signature) {
  initializeSodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

Certificate issueCertificate(const SecretKey& anchorKey, std::string_view commonName,
                             std::string_view teamIdentifier, const PublicKey& teamKey) {
  // certificateFromJson refuses an empty common name, so a certificate issued with one could not
  // be read back.
  if (commonName.empty()) throw std::invalid_argument("a certificate needs a common name");
  if (!isTeamIdentifier(teamIdentifier)) {
    throw std::invalid_argument("a team identifier is one or more ASCII letters and digits");
  }
  return Certificate{std::string(commonName), std::string(teamIdentifier), teamKey,
                     anchorKey.sign(certificateMessage(commonName, teamIdentifier, teamKey))};
}

// The message is rebuilt from the certificate's own fields, so a change to the name, the unit or
// the key makes the check fail.
bool isIssuedBy(const Certificate& certificate, const PublicKey& anchor) {
  return verifySignature(anchor,
                         certificateMessage(certificate.commonName, certificate.organizationalUnit,
                                            certificate.publicKey),
                         certificate.anchorSignature);
}

void writeSecretKeyFile(const std::filesystem::path& path, const SecretKey& key,
                        SecretKeyKind kind) {
  // Only the seed is stored; readSecretKeyFile derives the full key pair from it again.
  std::string text = keyFileText(secretHeader(kind), key.seed());
  try {
    createFile(path, text, 0600);
  } catch (...) {
    // createFile throws when the file already exists, for example, and the encoded secret must be
    // wiped on that path as well.
    sodium_memzero(text.data(), text.size());
    throw;
  }
  sodium_memzero(text.data(), text.size());
}

std::optional<SecretKey> readSecretKeyFile(const std::filesystem::path& path, SecretKeyKind kind) {
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  auto seed = keyFromText(*text, secretHeader(kind));
  // Wiped before the result is tested, so the text of a file with the wrong header is cleared too.
  sodium_memzero(text->data(), text->size());
  if (!seed) return std::nullopt;
  auto key = SecretKey::fromSeed(*seed);
  sodium_memzero(seed->data(), seed->size());
  return key;
}

void writeTrustAnchorFile(const std::filesystem::path& path, const PublicKey& key) {
  createFile(path, keyFileText(kTrustAnchorHeader, key), 0644);
}

std::optional<PublicKey> readTrustAnchorFile(const std::filesystem::path& path) {
  const auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  const auto bytes = keyFromText(*text, kTrustAnchorHeader);
  // keyFromText accepts a key line of any length, so the size must be checked before the copy into
  // the fixed array.
  if (!bytes || bytes->size() != PublicKey{}.size()) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void writeCertificateFile(const std::filesystem::path& path, const Certificate& certificate) {
  createFile(path, encodeCertificate(certificate), 0644);
}

std::optional<Certificate> readCertificateFile(const std::filesystem::path& path) {
  const auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  return decodeCertificate(*text);
}

// A folder that is missing or cannot be listed sets error and ends the loop, leaving an empty set
// rather than an exception. A failed file type test also sets error, but the increment overwrites
// it before the loop condition looks at it.
TrustAnchors TrustAnchors::load(const std::filesystem::path& folder) {
  std::vector<PublicKey> keys;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (!entry->is_regular_file(error)) continue;
    try {
      if (auto key = readTrustAnchorFile(entry->path())) keys.push_back(*key);
    } catch (const std::exception&) {
      // An anchor file that cannot be read trusts nothing; the others still count.
    }
  }
  return TrustAnchors(std::move(keys));
}

std::filesystem::path TrustAnchors::configuredFolder() { return ORVO_TRUST_ANCHORS_DIR; }

// With no anchors loaded any_of is false, so no certificate is trusted. The order in which the
// folder lists its files has no effect, since one matching anchor is enough.
bool TrustAnchors::trust(const Certificate& certificate) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [&](const PublicKey& anchor) { return isIssuedBy(certificate, anchor); });
}

}  // namespace orvo::platform::codesign
