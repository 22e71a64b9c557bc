// The key store's file reader: any bytes give contents or a StoreError,
// never a crash, and only the very file that was sealed opens.
//
// The first byte of the input chooses what the rest is:
//   - a whole store file, opened under a fixed master key, in memory and
//     through KeyStore::open on a file (sampled), which must agree, and
//     leave the file as it was;
//   - a plaintext, sealed under the fixed key and opened again: it opens
//     exactly when it is an encoding of contents, and then encodes back to
//     the same bytes;
//   - a plaintext, sealed, and then edited (flip, insert or delete a byte,
//     cut the file short, append): the edited file opens only when it is
//     the sealed file unchanged.
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/store/key_store.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace {

namespace secrets = orvo::platform::secrets;

const secrets::MasterKey& fixedKey() {
  static const secrets::MasterKey key =
      *secrets::MasterKey::fromBytes(orvo::Bytes(secrets::MasterKey::size, 7));
  return key;
}

// The folder of the KeyStore checks, with the fixed key as its key file.
const secrets::StoreFiles& storeFiles() {
  static const orvo::testing::TemporaryFolder folder("orvo-fuzz-store",
                                                     orvo::fuzz::scratchFolder());
  static const secrets::StoreFiles files = [] {
    secrets::StoreFiles made = secrets::StoreFiles::in(folder.path());
    std::ofstream(made.masterKey, std::ios::binary)
        << "ORVOMKEY" << orvo::asChars(fixedKey().bytes());
    return made;
  }();
  return files;
}

// The contents of `file` under the fixed key, or nothing for a StoreError.
std::optional<orvo::StoreContents> opened(std::string_view file) {
  try {
    return orvo::StoreFile::open(file, fixedKey(), "fuzz");
  } catch (const orvo::StoreError&) {
    return std::nullopt;
  }
}

void checkThroughAFile(const std::string& file,
                       const std::optional<orvo::StoreContents>& expected) {
  const secrets::StoreFiles& files = storeFiles();
  std::ofstream(files.store, std::ios::binary | std::ios::trunc) << file;
  try {
    const orvo::KeyStore store =
        orvo::KeyStore::open(files, secrets::MasterKeys(files, secrets::SecretServiceUse::never));
    ORVO_FUZZ_CHECK(expected.has_value() && store.contents() == *expected);
  } catch (const orvo::StoreError& error) {
    // A file whose key rests in the Secret Service gets no key here, since
    // the check never asks one.
    ORVO_FUZZ_CHECK(
        !expected.has_value() ||
        (error.kind() == orvo::StoreError::Case::masterKeyUnavailable &&
         orvo::StoreFile::readHeader(file, "fuzz").home == secrets::MasterKeyHome::secretService));
  }
  ORVO_FUZZ_CHECK(orvo::platform::os::readFile(files.store) == file);
  ORVO_FUZZ_CHECK(!orvo::platform::os::pathExists(files.previous));
}

void checkWholeFile(const std::string& file) {
  const std::optional<orvo::StoreContents> contents = opened(file);
  static std::size_t calls = 0;
  if (orvo::fuzz::sampled(calls, 64)) checkThroughAFile(file, contents);
}

void checkPlaintext(const std::string& plaintext) {
  const std::string file =
      orvo::StoreFile::seal(orvo::asBytes(plaintext), secrets::MasterKeyHome::file, fixedKey());
  const std::optional<orvo::StoreContents> contents = opened(file);
  const std::optional<orvo::StoreContents> decoded = orvo::decodeContents(orvo::asBytes(plaintext));
  ORVO_FUZZ_CHECK(contents == decoded);
  if (contents) {
    const orvo::SecretBytes again = orvo::encodeContents(*contents);
    ORVO_FUZZ_CHECK(orvo::asChars(again) == plaintext);
  }
}

void checkSealedThenEdited(orvo::fuzz::InputReader& input) {
  const std::string plaintext = input.piece();
  const std::string file =
      orvo::StoreFile::seal(orvo::asBytes(plaintext), secrets::MasterKeyHome::file, fixedKey());
  const std::string changed = orvo::fuzz::edited(file, input);
  if (changed != file) ORVO_FUZZ_CHECK(!opened(changed).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::InputReader input(data, size);
  switch (input.byte() % 3) {
    case 0:
      checkWholeFile(input.rest());
      break;
    case 1:
      checkPlaintext(input.rest());
      break;
    default:
      checkSealedThenEdited(input);
      break;
  }
  return 0;
}
