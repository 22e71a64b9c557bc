// The master key in a real Secret Service: gnome-keyring-daemon on a private
// session bus, its login keyring unlocked with a test password. Where the
// daemon cannot be started, every test here skips and says why.
#include "orvo/platform/secrets/internal/secret_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvo/platform/os/files.hpp"
#include "orvo/platform/secrets/master_key.hpp"
#include "orvo/platform/secrets/testing/keyring_session.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::secrets {
namespace {

using ::testing::HasSubstr;

// The daemon lives on from test to test, so items stay in it. Each test has a folder of its own,
// hence a store path and an item that no other test uses.
class SecretServiceKey : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session = testing::KeyringSession::shared(testing::Keyring::gnomeKeyring, why);
    if (session == nullptr) {
      GTEST_SKIP() << "no real Secret Service could be started here (gnome-keyring-daemon on a "
                      "private session bus): "
                   << why;
    }
  }

  // The secret of the store's item, as another program of the user sees it.
  std::optional<std::string> itemSecret() const {
    // secret-tool is a separate program, so this checks what the service really holds, without
    // going through the code under test.
    const auto answer = session->run({"secret-tool", "lookup", "store", files.store.string()});
    // No answer and a non-zero exit, which secret-tool gives when nothing matches, both count as
    // no item.
    if (!answer || answer->first != 0) return std::nullopt;
    return answer->second;
  }

  bool clearItem() const {
    const auto answer = session->run({"secret-tool", "clear", "store", files.store.string()});
    return answer && answer->first == 0;
  }

  // Borrowed from the process-wide session and not to be deleted here. It is null until SetUp has
  // run.
  testing::KeyringSession* session = nullptr;
  orvo::testing::TemporaryFolder folder{"orvo-secret-service"};
  StoreFiles files = StoreFiles::in(folder.path());
};

TEST_F(SecretServiceKey, ANewStoresKeyGoesToTheSecretServiceAndNoFileIsMade) {
  const MasterKeyChoice choice = MasterKeys(files).forNewStore();
  EXPECT_EQ(choice.home, MasterKeyHome::secretService);
  EXPECT_FALSE(choice.whyNotSecretService.has_value());
  EXPECT_FALSE(os::pathExists(files.masterKey));
  // Compares raw bytes: the item holds the 32 key bytes alone, without the tag that a key file
  // starts with.
  EXPECT_EQ(itemSecret(), asChars(choice.key.bytes()));
  // Read back over a new connection, so the key is found by the store's path and not by anything
  // remembered.
  EXPECT_EQ(MasterKeys(files).existing(MasterKeyHome::secretService), choice.key);
}

// The second store has the same uid and file name, so only its folder makes its item another one.
TEST_F(SecretServiceKey, AKeyThatIsThereIsUsedAgainAndEachStoreHasItsOwn) {
  const MasterKey first = MasterKeys(files).forNewStore().key;
  EXPECT_EQ(MasterKeys(files).forNewStore().key, first);
  const orvo::testing::TemporaryFolder other("orvo-secret-service");
  EXPECT_FALSE(MasterKeys(StoreFiles::in(other.path())).forNewStore().key == first);
}

TEST_F(SecretServiceKey, AnItemThatIsGoneIsReportedAndNothingIsMadeInItsPlace) {
  // Only the item this call leaves behind matters; the key itself is dropped at once.
  MasterKeys(files).forNewStore();
  // Must succeed, or the lookup below would find the key and the test would show nothing about a
  // missing item.
  ASSERT_TRUE(clearItem());
  try {
    MasterKeys(files).existing(MasterKeyHome::secretService);
    ADD_FAILURE() << "a key was given";
  } catch (const MasterKeyError& error) {
    EXPECT_EQ(error.kind(), MasterKeyError::Case::itemMissing);
    EXPECT_THAT(error.what(), HasSubstr("has no such item"));
  }
  // Asks the service again after the error, since a lookup that quietly made a new key would hide
  // the loss and still not open the store.
  EXPECT_EQ(itemSecret(), std::nullopt);
  EXPECT_FALSE(os::pathExists(files.masterKey));
}

TEST_F(SecretServiceKey, AnItemThatHoldsNoKeyIsReportedAsSuch) {
  // The xdg:schema attribute is what libsecret matches the schema's name against; without it the
  // lookup would find no item and report itemMissing. The secret, "short", comes from standard
  // input and has 5 bytes instead of 32.
  const auto stored = session->run({"secret-tool", "store", "--label=not a key", "xdg:schema",
                                    "dev.orvo.StoreMasterKey", "store", files.store.string()},
                                   "short");
  ASSERT_TRUE(stored && stored->first == 0);
  try {
    MasterKeys(files).existing(MasterKeyHome::secretService);
    ADD_FAILURE() << "a key was given";
  } catch (const MasterKeyError& error) {
    EXPECT_EQ(error.kind(), MasterKeyError::Case::itemDamaged);
  }
}

TEST_F(SecretServiceKey, NeverUsingTheSecretServiceLeavesItAlone) {
  // A working service is on the bus here, so the file is chosen because of `never` and not for
  // want of an answer.
  const MasterKeyChoice choice = MasterKeys(files, SecretServiceUse::never).forNewStore();
  EXPECT_EQ(choice.home, MasterKeyHome::file);
  // The store's path is new to the service, so any item found now would have been put there by the
  // call above.
  EXPECT_EQ(itemSecret(), std::nullopt);
}

}  // namespace
}  // namespace orvo::platform::secrets
