// The master key where no Secret Service answers: the key file beside the
// store. The tests run on a private session bus with nothing on it, so that
// the user's own keyring is never reached.
#include "orvo/platform/secrets/master_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orvo/platform/os/files.hpp"
#include "orvo/platform/secrets/testing/keyring_session.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::platform::secrets {
namespace {

using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and no
// key file.
class MasterKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The session is shared by the whole process. GTEST_SKIP in SetUp keeps the test body from
    // running, so no test goes on without the private bus.
    if (testing::KeyringSession::shared(testing::Keyring::none, why) == nullptr) {
      GTEST_SKIP() << "no private session bus could be started here: " << why;
    }
  }

  // Binary mode and no added newline: the file holds exactly `content`, which the length cases
  // below depend on. The temporary stream closes, and so flushes, at the end of the statement.
  void writeKeyFile(const std::string& content) const {
    std::ofstream(files.masterKey, std::ios::binary) << content;
  }

  // Declared before `files`, whose initialiser uses its path; members are initialised in this
  // order.
  orvo::testing::TemporaryFolder folder{"orvo-master-key"};
  StoreFiles files = StoreFiles::in(folder.path());
};

TEST_F(MasterKeyFile, ANewStoreGetsAKeyFileMadePrivateAndSaysWhyNotTheSecretService) {
  const MasterKeyChoice choice = MasterKeys(files).forNewStore();
  EXPECT_EQ(choice.home, MasterKeyHome::file);
  ASSERT_TRUE(choice.whyNotSecretService.has_value());
  EXPECT_THAT(*choice.whyNotSecretService, HasSubstr("No Secret Service answers"));
  EXPECT_THAT(*choice.whyNotSecretService, HasSubstr(files.masterKey.string()));
  struct stat info {};
  ASSERT_EQ(::stat(files.masterKey.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // 0600 and nothing more.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A second MasterKeys object has nothing in memory to go by, so an equal key must have come from
  // the file.
  EXPECT_EQ(MasterKeys(files).existing(MasterKeyHome::file), choice.key);
}

TEST_F(MasterKeyFile, AKeyFileThatIsThereIsUsedAndNeverReplaced) {
  const MasterKey first = MasterKeys(files).forNewStore().key;
  // Comparing the file's bytes as well as the keys shows that the second call did not rewrite the
  // file.
  const std::string before = os::readFile(files.masterKey);
  const MasterKey second = MasterKeys(files).forNewStore().key;
  EXPECT_EQ(first, second);
  EXPECT_EQ(os::readFile(files.masterKey), before);
}

// Both stores belong to the same uid and so have the same file names; only their folders tell them
// apart.
TEST_F(MasterKeyFile, KeysOfTwoStoresDiffer) {
  const orvo::testing::TemporaryFolder other("orvo-master-key");
  EXPECT_FALSE(MasterKeys(files).forNewStore().key ==
               MasterKeys(StoreFiles::in(other.path())).forNewStore().key);
}

// The bus is as empty as in the first test, so the missing reason comes from `never` alone: a
// fallback that was asked for needs no explanation.
TEST_F(MasterKeyFile, NeverUsingTheSecretServiceGivesTheFileWithoutAReason) {
  const MasterKeyChoice choice = MasterKeys(files, SecretServiceUse::never).forNewStore();
  EXPECT_EQ(choice.home, MasterKeyHome::file);
  EXPECT_FALSE(choice.whyNotSecretService.has_value());
}

TEST_F(MasterKeyFile, AMissingOrDamagedKeyFileIsReportedAndLeftAsItIs) {
  struct Case {
    const char* name;
    // Nothing means that no file is written, while an empty string means a file of no bytes; the
    // two give different errors.
    std::optional<std::string> content;
    MasterKeyError::Case expected;
  };
  // A good file has 8 + 32 = 40 bytes. The cases with 31 and 33 key bytes make 39 and 41 and fail
  // on length, while "ORVOXKEY" with 32 bytes has the right length and fails on the tag alone.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, MasterKeyError::Case::fileMissing},
      {"empty", "", MasterKeyError::Case::fileDamaged},
      {"tag only", "ORVOMKEY", MasterKeyError::Case::fileDamaged},
      {"one byte short", "ORVOMKEY" + std::string(31, 'k'), MasterKeyError::Case::fileDamaged},
      {"one byte over", "ORVOMKEY" + std::string(33, 'k'), MasterKeyError::Case::fileDamaged},
      {"another tag", "ORVOXKEY" + std::string(32, 'k'), MasterKeyError::Case::fileDamaged},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Clears what the case before left. Removing a file that is not there is no error, so the
    // first case passes here too.
    std::filesystem::remove(files.masterKey);
    if (test.content) writeKeyFile(*test.content);
    try {
      MasterKeys(files).existing(MasterKeyHome::file);
      ADD_FAILURE() << "a key was read";
    } catch (const MasterKeyError& error) {
      EXPECT_EQ(error.kind(), test.expected);
      EXPECT_THAT(error.what(), HasSubstr(files.masterKey.string()));
    }
    if (test.content) {
      // The damaged file must keep its bytes: a reading that repaired or replaced it would destroy
      // what might still be recovered.
      EXPECT_EQ(os::readFile(files.masterKey), *test.content);
    } else {
      EXPECT_FALSE(os::pathExists(files.masterKey));
    }
  }
}

TEST_F(MasterKeyFile, AKeyInTheSecretServiceIsAnErrorWhenNoneAnswersAndNoFileIsMade) {
  // The two uses fail at different points, one after trying the bus and the other before it, yet
  // must give the same kind of error.
  for (const SecretServiceUse use : {SecretServiceUse::whereOneAnswers, SecretServiceUse::never}) {
    try {
      MasterKeys(files, use).existing(MasterKeyHome::secretService);
      ADD_FAILURE() << "a key was given";
    } catch (const MasterKeyError& error) {
      EXPECT_EQ(error.kind(), MasterKeyError::Case::noSecretService);
      EXPECT_THAT(error.what(), HasSubstr("Secret Service"));
    }
  }
  // existing() must not fall back to the file as forNewStore() does, since a new key could not
  // open the store.
  EXPECT_FALSE(os::pathExists(files.masterKey));
}

}  // namespace
}  // namespace orvo::platform::secrets
