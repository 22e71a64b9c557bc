// The key store on disk: what is written, what is read back, and that a
// store that cannot be opened is left exactly as it was.
#include "orvo/store/key_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "orvo/platform/os/files.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo {
namespace {

using platform::secrets::MasterKeyHome;
using platform::secrets::MasterKeys;
using platform::secrets::SecretServiceUse;
using platform::secrets::StoreFiles;
using ::testing::HasSubstr;
namespace os = platform::os;

SecretBytes secret(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

// Two generations differ only in the value of the first key, so comparing sample(1) with sample(2)
// tells which save a file came from. The entries cover a folder that is given and one that is
// absent, and both values of the flag.
StoreContents sample(int generation = 1) {
  StoreContents contents;
  contents.keys.push_back({"acme", "OPENAI_API_KEY",
                           secret("sk-proj-" + std::to_string(generation)), "/home/u/acme",
                           Date{789'000'000}, false});
  // The length 3 is passed because the value begins with a zero byte: without it the string would
  // end there and be empty.
  contents.keys.push_back(
      {"acme", "BINARY", secret(std::string("\0\x01\xfe", 3)), std::nullopt, Date{1}, true});
  contents.approvals.push_back(
      {"npm run dev", "/home/u/acme", {"orvo://acme/OPENAI_API_KEY"}, "terminal", Date{2}});
  return contents;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// failed stat gives 0, which cannot pass for the expected 0600.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// this returns. It overwrites in place, unlike KeyStore::save.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives each test its own temporary folder, with the store paths and master keys that belong to
// it. Tests prepare the files, often through savedStore, then damage or remove one and let
// openFails check both the kind of error and that opening changed nothing.
class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStore openStore() const { return KeyStore::open(files, keys); }

  // A saved store of `contents`, as its file holds it.
  std::string savedStore(const StoreContents& contents = sample()) const {
    KeyStore store = openStore();
    store.save(contents);
    return os::readFile(files.store);
  }

  // Opens the store, which must fail with `expected`; the store file, its
  // previous copy and the key file must be as they were.
  StoreError openFails(StoreError::Case expected) const {
    // A path that is absent and one that holds a folder both give nullopt, so the snapshot also
    // works for the test that puts a folder in the store's place.
    const auto snapshot = [&] {
      std::vector<std::optional<std::string>> contents;
      for (const auto& path : {files.store, files.previous, files.masterKey}) {
        contents.push_back(std::filesystem::is_regular_file(path)
                               ? std::optional(os::readFile(path))
                               : std::nullopt);
      }
      return contents;
    };
    const auto before = snapshot();
    try {
      openStore();
    } catch (const StoreError& error) {
      // The comparison comes after the throw, so it also catches a file that was created, changed
      // or removed on the way to the error.
      EXPECT_EQ(error.kind(), expected) << error.what();
      EXPECT_EQ(snapshot(), before) << "a file changed";
      return error;
    }
    // The failure is recorded here; the error returned after it only lets the calling test go on.
    ADD_FAILURE() << "the store opened";
    return StoreError(expected, "");
  }

  // The order of these members matters: files is built from the folder's path, and keys from
  // files.
  orvo::testing::TemporaryFolder folder{"orvo-key-store"};
  StoreFiles files = StoreFiles::in(folder.path());
  MasterKeys keys{files, SecretServiceUse::never};
};

TEST_F(KeyStoreTest, AFolderWithoutAStoreGivesAnEmptyStoreAndWritesNoStoreFile) {
  const KeyStore store = openStore();
  EXPECT_EQ(store.contents(), StoreContents{});
  EXPECT_EQ(store.masterKeyHome(), MasterKeyHome::file);
  // Only the store file is checked, since opening a new store may already make the master key
  // file.
  EXPECT_FALSE(os::pathExists(files.store));
}

TEST_F(KeyStoreTest, SavedContentsReadBackWholeFromAPrivateFile) {
  KeyStore store = openStore();
  store.save(sample());
  // The first comparison sees the contents held in memory; the next one opens the store anew and
  // so sees what reached the disk.
  EXPECT_EQ(store.contents(), sample());
  EXPECT_EQ(openStore().contents(), sample());
  EXPECT_EQ(modeOf(files.store), 0600u);
  EXPECT_EQ(modeOf(files.masterKey), 0600u);
  const std::string file = os::readFile(files.store);
  EXPECT_EQ(file.find("sk-proj-"), std::string::npos) << "a value is in the clear";
  EXPECT_EQ(file.find("OPENAI_API_KEY"), std::string::npos) << "a name is in the clear";
}

TEST_F(KeyStoreTest, EachSaveKeepsTheFileItReplacesAsThePreviousCopy) {
  KeyStore store = openStore();
  store.save(sample(1));
  // The first save replaces nothing, so there is no previous copy until the second.
  EXPECT_FALSE(os::pathExists(files.previous));
  const std::string first = os::readFile(files.store);
  store.save(sample(2));
  EXPECT_EQ(os::readFile(files.previous), first);
  EXPECT_EQ(modeOf(files.previous), 0600u);
  // The copy is unsealed with the same key file as the store, which shows that it is a whole store
  // and not just equal bytes.
  EXPECT_EQ(StoreFile::open(first, keys.existing(MasterKeyHome::file), "copy"), sample(1));
  EXPECT_EQ(openStore().contents(), sample(2));
  // Every save seals with a new nonce: the same contents never give the same file.
  const std::string second = os::readFile(files.store);
  store.save(sample(2));
  EXPECT_NE(os::readFile(files.store), second);
}

TEST_F(KeyStoreTest, AnotherMasterKeyIsNamedAsSuch) {
  savedStore();
  std::filesystem::remove(files.masterKey);
  // The store file is intact and its checksum still matches, so the error must name the key and
  // not call the file damaged.
  MasterKeys(files, SecretServiceUse::never).forNewStore();  // a new, different key file
  const StoreError error = openFails(StoreError::Case::wrongMasterKey);
  EXPECT_THAT(error.what(), HasSubstr("another master key"));
  EXPECT_THAT(error.what(), HasSubstr(files.store.string()));
}

TEST_F(KeyStoreTest, AMissingKeyFileIsNamedAndNoneIsMadeInItsPlace) {
  savedStore();
  // The store file is still there, so open() asks for the existing key and must not fall back to
  // making one, which could not unseal the store.
  std::filesystem::remove(files.masterKey);
  const StoreError error = openFails(StoreError::Case::masterKeyUnavailable);
  EXPECT_THAT(error.what(), HasSubstr(files.masterKey.string()));
  EXPECT_FALSE(os::pathExists(files.masterKey));
}

TEST_F(KeyStoreTest, ANewStoreBesideADamagedKeyFileIsRefusedAndTheFileIsLeftAsItIs) {
  // Without a store file, open() takes the new-store path, where the damaged key file must be
  // reported and not replaced.
  writeFile(files.masterKey, "not a key");
  EXPECT_THAT(openFails(StoreError::Case::masterKeyUnavailable).what(),
              HasSubstr(files.masterKey.string()));
}

TEST_F(KeyStoreTest, ADamagedByteAnywhereIsNamedAndTheFileIsLeftAsItIs) {
  const std::string file = savedStore();
  struct Region {
    const char* name;
    std::size_t from, to;
    const char* says;
  };
  const std::size_t sealedEnd = file.size() - StoreFile::checksumSize;
  // The ranges are half open and join without gaps, from 0 to the end of the file, so every byte
  // is tried: 8 + 4 + 1 + 16 + 24 = 53 bytes of header, then the sealed contents and the checksum.
  // Damage to the magic or the version has its own message, so those two are judged before the
  // checksum.
  const std::vector<Region> regions = {
      {"magic", 0, 8, "does not begin as an Orvo key store"},
      {"version", 8, 12, "version field is damaged"},
      {"key home", 12, 13, "checksum does not match"},
      {"key check", 13, 29, "checksum does not match"},
      {"nonce", 29, 53, "checksum does not match"},
      {"sealed contents", 53, sealedEnd, "checksum does not match"},
      {"checksum", sealedEnd, file.size(), "checksum does not match"},
  };
  for (const Region& region : regions) {
    for (std::size_t at = region.from; at < region.to; ++at) {
      SCOPED_TRACE(std::string(region.name) + " byte " + std::to_string(at));
      std::string damaged = file;
      // XOR with a nonzero value changes the byte whatever it holds, so no round tests an
      // undamaged file.
      damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      writeFile(files.store, damaged);
      EXPECT_THAT(openFails(StoreError::Case::damaged).what(), HasSubstr(region.says));
      // Stops at the first failing byte, as a broken check would otherwise fail again for nearly
      // every byte after it.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(KeyStoreTest, AnAlteredFileWithARightChecksumDoesNotAuthenticate) {
  const std::string file = savedStore();
  // Someone who changes the sealed part or the nonce can write a checksum
  // that matches; the seal, which covers the header, still fails.
  for (const std::size_t at : {std::size_t{30}, std::size_t{60}, file.size() - 40}) {
    // Offset 30 lies in the nonce (29 to 53) and 60 in the sealed contents; the last one must stay
    // in front of the checksum, because the string altered ends there.
    SCOPED_TRACE(at);
    std::string altered = file.substr(0, file.size() - StoreFile::checksumSize);
    altered[at] = static_cast<char>(altered[at] ^ 1);
    std::string checksum(StoreFile::checksumSize, '\0');
    // The checksum is an unkeyed hash of everything before it, so it can be computed without the
    // master key.
    crypto_generichash(reinterpret_cast<unsigned char*>(checksum.data()), checksum.size(),
                       reinterpret_cast<const unsigned char*>(altered.data()), altered.size(),
                       nullptr, 0);
    writeFile(files.store, altered + checksum);
    EXPECT_THAT(openFails(StoreError::Case::damaged).what(), HasSubstr("do not authenticate"));
  }
}

TEST_F(KeyStoreTest, ATruncatedFileIsNamedAsDamaged) {
  const std::string file = savedStore();
  // The cuts fall before and inside the magic, inside the version field, right after it, at the
  // end of the header, and at several places beyond.
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{5}, std::size_t{11}, std::size_t{12}, std::size_t{53},
        std::size_t{100}, file.size() / 2, file.size() - 32, file.size() - 1}) {
    SCOPED_TRACE(length);
    writeFile(files.store, file.substr(0, length));
    openFails(StoreError::Case::damaged);
  }
}

TEST_F(KeyStoreTest, ANewerVersionIsNamedWithBothVersions) {
  std::string file = savedStore();
  // The version is stored low byte first, followed by its bitwise complement: 2 is 02 00, and its
  // complement 0xfffd is fd ff. Without the matching complement the field would count as damaged.
  // The checksum is not renewed, so this also shows that the version is judged before it.
  file[8] = 2;
  file[9] = 0;
  file[10] = static_cast<char>(0xfd);
  file[11] = static_cast<char>(0xff);
  writeFile(files.store, file);
  const StoreError error = openFails(StoreError::Case::newerVersion);
  EXPECT_THAT(error.what(),
              HasSubstr("newer Orvo (store version 2; this one reads up to version 1)"));
}

TEST_F(KeyStoreTest, AStoreThatIsGoneWhileItsPreviousCopyIsThereIsNotStartedAfresh) {
  KeyStore store = openStore();
  store.save(sample(1));
  // The second save is what creates the previous copy; after only one, removing the store file
  // would let open() start an empty store.
  store.save(sample(2));
  std::filesystem::remove(files.store);
  const StoreError error = openFails(StoreError::Case::missing);
  EXPECT_THAT(error.what(), HasSubstr(files.previous.string()));
  EXPECT_FALSE(os::pathExists(files.store));
}

TEST_F(KeyStoreTest, AStoreThatCannotBeReadIsNamedAsUnreadable) {
  std::filesystem::create_directory(files.store);  // read(2) fails: EISDIR
  openFails(StoreError::Case::unreadable);
}

TEST_F(KeyStoreTest, AFileLargerThanAnyStoreIsRefusedUnread) {
  savedStore();
  // One byte over the limit is enough. The message is the one given before reading, not the one
  // for a file that grew.
  std::filesystem::resize_file(files.store, KeyStore::maximumFileSize + 1);
  EXPECT_THAT(openFails(StoreError::Case::damaged).what(), HasSubstr("more than any store"));
}

TEST_F(KeyStoreTest, AFailedSaveLeavesTheStoreAndTheContentsAsTheyWere) {
  KeyStore store = openStore();
  store.save(sample(1));
  store.save(sample(2));
  const std::string before = os::readFile(files.store);
  // The previous copy cannot be replaced while a folder is in its place.
  std::filesystem::remove(files.previous);
  // A file cannot be renamed over a folder, so the save fails at its first write, before it
  // reaches the store file.
  std::filesystem::create_directory(files.previous);
  EXPECT_THROW(store.save(sample(3)), std::system_error);
  // Memory, the raw file and a fresh opening must all still show the second generation.
  EXPECT_EQ(store.contents(), sample(2));
  EXPECT_EQ(os::readFile(files.store), before);
  EXPECT_EQ(openStore().contents(), sample(2));
}

}  // namespace
}  // namespace orvo
