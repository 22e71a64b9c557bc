// A key store killed at any moment of a save leaves the old store or the
// new one, and a whole previous copy beside it.
//
// A child process opens the store and saves it again and again, each time
// with the next generation number in a key, and is killed with SIGKILL at a
// random moment, many times over on the same folder: after a random number
// of its saves have finished, and a random delay more. After each kill the
// store must open, and hold the generation of the last finished save or of
// the one under way; its previous copy must open too, one generation older
// or the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "orvo/platform/os/files.hpp"
#include "orvo/store/key_store.hpp"
#include "orvo/testing/child_progress.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo {
namespace {

using platform::secrets::MasterKeyHome;
using platform::secrets::MasterKeys;
using platform::secrets::SecretServiceUse;
using platform::secrets::StoreFiles;

constexpr std::string_view generationKey = "GENERATION";

// Contents whose generation is `generation`, large enough (some 400 KiB)
// that writing them takes long enough for kills to fall inside.
StoreContents contentsOfGeneration(long generation) {
  StoreContents contents;
  const std::string number = std::to_string(generation);
  contents.keys.push_back(
      {"crash", std::string(generationKey), SecretBytes(number.begin(), number.end())});
  for (int filler = 0; filler < 200; ++filler) {
    contents.keys.push_back({"crash", "FILLER_" + std::to_string(filler),
                             SecretBytes(2048, static_cast<std::uint8_t>(filler))});
  }
  return contents;
}

long generationOf(const StoreContents& contents) {
  for (const StoredKey& key : contents.keys) {
    if (key.name == generationKey) {
      return std::stol(std::string(key.value.begin(), key.value.end()));
    }
  }
  return 0;
}

// The child: saves the next generation until killed, writing a byte to
// `progress` after each save.
void saveUntilKilled(const StoreFiles& files, int progress) {
  KeyStore store = KeyStore::open(files, MasterKeys(files, SecretServiceUse::never));
  for (long generation = generationOf(store.contents()) + 1;; ++generation) {
    store.save(contentsOfGeneration(generation));
    if (::write(progress, "s", 1) != 1) return;
  }
}

TEST(KeyStoreCrash, AKilledSaveLeavesTheOldStoreOrTheNewOneAndAWholePreviousCopy) {
  // At least this many kills, and more until one has fallen inside the
  // writing of a file and one between a rename and its report: where they
  // fall depends on the machine's speed (and on a sanitizer's), so a fixed
  // count would sometimes miss a window, and then show nothing of it.
  constexpr int minimumKills = 100;
  constexpr int maximumKills = 2000;
  const orvo::testing::TemporaryFolder folder("orvo-store-crash");
  const StoreFiles files = StoreFiles::in(folder.path());
  const MasterKeys keys(files, SecretServiceUse::never);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> savesToWaitFor(0, 2);
  std::uniform_int_distribution<int> delayMicroseconds(0, 5000);
  long generation = 0;
  int killsInsideASave = 0;

  const auto temporaries = [&] {
    int count = 0;
    for (const std::string& name : platform::os::folderEntries(folder.path())) {
      if (name.starts_with(".")) ++count;
    }
    return count;
  };
  for (int kill = 0; kill < maximumKills; ++kill) {
    if (kill >= minimumKills && killsInsideASave > 0 && temporaries() > 0) break;
    const testing::KilledChild child = testing::killDuringWork(
        [&](int progress) { saveUntilKilled(files, progress); }, savesToWaitFor(random),
        std::chrono::microseconds(delayMicroseconds(random)));
    ASSERT_TRUE(child.progressed && child.killed)
        << "the child stopped by itself, status " << child.status;

    const long last = generation + child.reported;
    try {
      const KeyStore store = KeyStore::open(files, keys);
      const long now = generationOf(store.contents());
      EXPECT_TRUE(now == last || now == last + 1)
          << "kill " << kill << ": generation " << now << ", last finished " << last;
      if (now == last + 1) ++killsInsideASave;
      if (platform::os::pathExists(files.previous)) {
        const StoreContents previous =
            StoreFile::open(platform::os::readFile(files.previous),
                            keys.existing(MasterKeyHome::file), files.previous.string());
        const long before = generationOf(previous);
        EXPECT_TRUE(before == now || before == now - 1)
            << "kill " << kill << ": previous copy of generation " << before;
      }
      generation = now;
    } catch (const StoreError& error) {
      ADD_FAILURE() << "kill " << kill << ": " << error.what();
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(generation, 0);
  // The kills fell inside saves: some after a rename that was not reported
  // yet, and some in the middle of writing, which leaves a temporary file.
  EXPECT_GT(temporaries(), 0) << "no kill fell inside the writing of a file";
  EXPECT_GT(killsInsideASave, 0) << "no kill fell between a rename and its report";
}

}  // namespace
}  // namespace orvo
