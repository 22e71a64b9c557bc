// The key store with its master key in a real Secret Service:
// gnome-keyring-daemon on a private session bus, its login keyring unlocked
// with a test password. Where the daemon cannot be started, every test here
// skips and says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvo/platform/os/files.hpp"
#include "orvo/platform/secrets/testing/keyring_session.hpp"
#include "orvo/store/key_store.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo {
namespace {

using platform::secrets::MasterKeyHome;
using platform::secrets::MasterKeys;
using platform::secrets::StoreFiles;
using ::testing::HasSubstr;
namespace keyring = platform::secrets::testing;

// Each test gets a TemporaryFolder and store paths of its own, while the session is shared.
// GoogleTest leaves the test body out when SetUp skips, so the tests use session without a null
// check.
class KeyStoreInTheKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session = keyring::KeyringSession::shared(keyring::Keyring::gnomeKeyring, why);
    if (session == nullptr) {
      GTEST_SKIP() << "no real Secret Service could be started here (gnome-keyring-daemon on a "
                      "private session bus): "
                   << why;
    }
  }

  keyring::KeyringSession* session = nullptr;
  orvo::testing::TemporaryFolder folder{"orvo-store-keyring"};
  // Members are initialised in the order of their declaration, so folder must stay above files.
  StoreFiles files = StoreFiles::in(folder.path());
};

StoreContents oneKey() {
  StoreContents contents;
  const std::string value = "ghp_0123456789abcdef";
  contents.keys.push_back({"acme", "GITHUB_TOKEN", SecretBytes(value.begin(), value.end())});
  return contents;
}

TEST_F(KeyStoreInTheKeyring, AStoreSealedUnderTheKeyringsKeyOpensWithItAndNoKeyFileIsMade) {
  KeyStore store = KeyStore::open(files, MasterKeys(files));
  EXPECT_EQ(store.masterKeyHome(), MasterKeyHome::secretService);
  store.save(oneKey());
  const KeyStore again = KeyStore::open(files, MasterKeys(files));
  EXPECT_EQ(again.contents(), oneKey());
  EXPECT_EQ(again.masterKeyHome(), MasterKeyHome::secretService);
  EXPECT_FALSE(platform::os::pathExists(files.masterKey));
}

TEST_F(KeyStoreInTheKeyring, OnceTheKeyringItemIsGoneTheStoreSaysWhyAndIsLeftAsItIs) {
  KeyStore::open(files, MasterKeys(files)).save(oneKey());
  const std::string before = platform::os::readFile(files.store);
  // The item is picked out by its store attribute, which holds the path of this test's store file.
  const auto cleared = session->run({"secret-tool", "clear", "store", files.store.string()});
  // With the item still in the keyring the open below could succeed, so the test stops here unless
  // the command ran and reported 0.
  ASSERT_TRUE(cleared && cleared->first == 0);
  try {
    KeyStore::open(files, MasterKeys(files));
    // This records a failure without throwing or returning, so the checks on the files below still
    // run.
    ADD_FAILURE() << "the store opened";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Case::masterKeyUnavailable);
    EXPECT_THAT(error.what(), HasSubstr("Secret Service has no such item"));
    EXPECT_THAT(error.what(), HasSubstr("cannot be opened without it"));
  }
  // A lost master key must not be replaced by a new one: the store keeps its bytes, and neither a
  // key file nor a previous copy appears.
  EXPECT_EQ(platform::os::readFile(files.store), before);
  EXPECT_FALSE(platform::os::pathExists(files.masterKey));
  EXPECT_FALSE(platform::os::pathExists(files.previous));
}

}  // namespace
}  // namespace orvo
