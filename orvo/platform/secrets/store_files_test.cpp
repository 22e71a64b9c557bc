/*
 * Checks the path rules as plain values; none of the folders named here has to exist.
 */
#include "orvo/platform/secrets/store_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace orvo::platform::secrets {
namespace {

// The uid is asked for at run time, so the test holds for whichever user runs it.
TEST(StoreFiles, AreNamedByTheRealUidInTheFolderGiven) {
  const StoreFiles files = StoreFiles::in("/some/folder");
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(files.store, "/some/folder/" + uid + ".store");
  EXPECT_EQ(files.previous, "/some/folder/" + uid + ".store.previous");
  EXPECT_EQ(files.masterKey, "/some/folder/" + uid + ".master-key");
}

// A relative value is passed over entirely: "relative" leaves no trace in the result, which equals
// that of an empty environment.
TEST(StoreFolders, UnhardenedFollowsXdgDataHomeWhenAbsoluteElseTheHome) {
  EXPECT_EQ(unhardenedStoreFolder({{"XDG_DATA_HOME", "/data"}}, "/home/u"), "/data/orvo");
  EXPECT_EQ(unhardenedStoreFolder({{"XDG_DATA_HOME", "relative"}}, "/home/u"),
            "/home/u/.local/share/orvo");
  EXPECT_EQ(unhardenedStoreFolder({}, "/home/u"), "/home/u/.local/share/orvo");
  EXPECT_EQ(hardenedStoreFolder(), "/var/lib/orvo/store");
}

}  // namespace
}  // namespace orvo::platform::secrets
