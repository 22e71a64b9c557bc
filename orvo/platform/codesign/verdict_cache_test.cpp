/*
 * Checks when a verdict on a file may be kept and when it is found again. The settle rule is tried
 * on a made-up version, the file system rule on real paths, and then keep and find together on a
 * real file. Reading times are computed from a ctime instead of taken from the clock, so the tests
 * need not wait for a file to settle.
 */
#include "orvo/platform/codesign/verdict_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orvo/platform/codesign/testdata/signing_fixture.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::codesign {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::TemporaryFolder;

constexpr std::string_view kIdentifier = "dev.orvo.app.helper";

FileVersion versionOf(const fs::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  return FileVersion::of(status);
}

system_clock::time_point ctimeOf(const FileVersion& version) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(version.ctimeSeconds) +
      std::chrono::nanoseconds(version.ctimeNanoseconds)));
}

os::UniqueFd openRead(const fs::path& path) {
  return os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(VerdictCache, AFileIsSettledOnceItsCtimeLiesTheSettleTimeBeforeItsReading) {
  const VerdictCache cache(4);
  FileVersion version;
  // The ctime is 1'700'000'000.25 s, so with a settle time of 3 s a reading from 1'700'000'003.25
  // on is settled and one at 1'700'000'003.249 is not. The fraction makes the nanoseconds count.
  version.ctimeSeconds = 1'700'000'000;
  version.ctimeNanoseconds = 250'000'000;
  const system_clock::time_point ctime = ctimeOf(version);
  const struct {
    const char* what;
    system_clock::duration readAfterCtime;
    bool settled;
  } cases[] = {
      {"read at its ctime", 0s, false},
      {"read a tick after", 4ms, false},
      {"read just before the settle time is up", VerdictCache::kSettleTime - 1ms, false},
      {"read once the settle time is up", VerdictCache::kSettleTime, true},
      {"read an hour after", 1h, true},
      {"a ctime ahead of the clock, which was set back", -10s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache.isSettled(version, ctime + c.readAfterCtime), c.settled) << c.what;
  }
  // With a settle time of 100 ms the rows above would still hold, so this line is what keeps the
  // constant from shrinking below two seconds.
  EXPECT_GE(VerdictCache::kSettleTime, 2s);
}

TEST(VerdictCache, OnlyFileSystemsWhoseTimesTheKernelKeepsMayHaveVerdictsKept) {
  TemporaryFolder folder;
  std::ofstream(folder / "file") << "bytes";
  // The first row holds only where the temporary folder lies on one of the file systems that
  // kernelKeepsTimesOf lists; on a network folder it would fail.
  const struct {
    fs::path path;
    bool kept;
  } cases[] = {
      {folder / "file", true},           // the temporary folder: a disk or tmpfs
      {"/dev/shm", true},                // tmpfs
      {"/proc/self/status", false},      // procfs makes up its times
      {"/sys/kernel/uevent_seqnum", false},
  };
  for (const auto& c : cases) {
    const os::UniqueFd fd = openRead(c.path);
    if (!fd) continue;  // not on every machine
    EXPECT_EQ(kernelKeepsTimesOf(fd.get()), c.kept) << c.path;
  }
}

TEST(VerdictCache, AVerdictIsKeptOnlyForASettledFileAndFoundOnlyUnderItsVersion) {
  TemporaryFolder folder;
  std::ofstream(folder / "file") << "signed bytes";
  const os::UniqueFd fd = openRead(folder / "file");
  const FileVersion version = versionOf(folder / "file");
  const VerdictCache::Verdict verdict = SigningInfo{std::string(kIdentifier), "TEAM"};
  VerdictCache cache(4);

  // Read straight after its last write: not kept.
  EXPECT_FALSE(cache.keep(fd.get(), version, ctimeOf(version) + 1ms, verdict));
  // A verdict is itself an optional, empty for a refusal. Comparing with nullopt tests the outer
  // one: nothing was kept, not even a refusal.
  EXPECT_EQ(cache.find(version), std::nullopt);

  // The earliest reading time that counts as settled, since the comparison in isSettled includes
  // equality.
  ASSERT_TRUE(cache.keep(fd.get(), version, ctimeOf(version) + VerdictCache::kSettleTime, verdict));
  EXPECT_EQ(cache.find(version), verdict);
  // A changed inode or device gives another map key, so no entry is found. A changed size or time
  // still leads to the entry, and only the comparison of whole versions turns it down.
  const struct {
    const char* what;
    void (*change)(FileVersion&);
  } others[] = {
      {"another size", [](FileVersion& v) { ++v.size; }},
      {"another mtime", [](FileVersion& v) { ++v.mtimeNanoseconds; }},
      {"a ctime a nanosecond on", [](FileVersion& v) { ++v.ctimeNanoseconds; }},
      {"a ctime a second on", [](FileVersion& v) { ++v.ctimeSeconds; }},
      {"another inode", [](FileVersion& v) { ++v.inode; }},
      {"another device", [](FileVersion& v) { ++v.device; }},
  };
  for (const auto& other : others) {
    FileVersion changed = version;
    other.change(changed);
    EXPECT_EQ(cache.find(changed), std::nullopt) << other.what;
  }
  EXPECT_EQ(cache.find(version), verdict);
}

}  // namespace
}  // namespace orvo::platform::codesign
