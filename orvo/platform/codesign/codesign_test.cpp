/*
 * Tests signing and verification end to end: real executables are copied into a temporary folder,
 * signed, damaged in chosen ways and then checked. Two views of a file are compared: inspectFile
 * tells at which step a check stopped, while a Verifier gives only the signing information or
 * nothing. The cache tests can't see the cache itself, so they infer hits and misses from
 * filesInspected(), which rises on a miss and stays put on a hit; their expected counts therefore
 * depend on the exact order of the calls. The later tests cover the size limit, asynchronous
 * checks, and a signed child process that reads its own signature.
 */
#include "orvo/platform/codesign/codesign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "orvo/platform/codesign/testdata/signing_fixture.hpp"
#include "orvo/platform/os/unique_fd.hpp"

// POSIX leaves the declaration of environ to the program; run() passes it on so that the child
// inherits this process's environment.
extern char** environ;

namespace orvo::platform::codesign {
namespace {

using testing::copyOf;
using testing::readBytes;
using testing::Team;
using testing::TemporaryFolder;
using testing::writeBytes;
using Status = Inspection::Status;
using namespace std::chrono_literals;

constexpr std::string_view kIdentifier = "dev.orvo.app.helper";
// The organizational unit has to equal the team name of the fixture below, and the identifier has
// to equal kIdentifier. Changing one of these strings alone makes the positive tests fail, while
// the tests that expect a refusal would still pass.
constexpr std::string_view kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"TEAM\" and identifier "
    "\"dev.orvo.app.helper\"";

// Opens a new descriptor at each call and closes it on return, so a cache hit seen through this
// helper comes from the file's identity and not from a descriptor left open. A file that can't be
// opened throws, so that it is not mistaken for a refused signature, which is an empty result.
std::optional<SigningInfo> verify(Verifier& verifier, const std::filesystem::path& path) {
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + path.string());
  return verifier.verifyDescriptor(fd.get());
}

// The cache's bookkeeping is tested with files that have just been signed,
// by a verifier that keeps a verdict as soon as the file's ctime is not
// ahead of the clock; when a file has settled enough to be kept is
// verdict_cache_test's to show.
constexpr std::chrono::milliseconds kKeepAtOnce{0};

// A new Verifier for each call means that no verdict from an earlier check of the same path can
// answer this one.
bool satisfiesRequirement(const TrustAnchors& anchors, const std::filesystem::path& path) {
  Verifier verifier(anchors);
  const auto info = verify(verifier, path);
  // The empty verdict is tested first, because a refused file has no information to hold against
  // the requirement.
  return info && Requirement::parse(kRequirement)->isSatisfiedBy(*info);
}

// Runs `program` with `arguments` and gives its exit status.
int run(const std::filesystem::path& program, std::vector<std::string> arguments) {
  // argv[0] is the program's own path by convention. posix_spawn takes pointers to non-const
  // characters, hence the cast.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  // These pointers reach into `arguments`, which is taken by value and so stays alive, unmoved,
  // until the child has been started.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; the wait is then repeated, so that
  // the exit status is collected.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status; -1 keeps it apart from a normal exit, whose
  // status lies between 0 and 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// GoogleTest builds a new fixture object for each test, so the tests share neither files nor keys,
// and file names may repeat between them.
class CodeSigning : public ::testing::Test {
 protected:
  // The copy has to replace an existing file of that name: loops below ask for the same name again
  // and count on getting unsigned bytes back.
  std::filesystem::path freshCopy(std::string_view name) {
    return copyOf("/bin/true", folder / name);
  }
  std::filesystem::path signedCopy(std::string_view name) {
    auto path = freshCopy(name);
    signFile(path, kIdentifier, team.signer);
    return path;
  }

  TemporaryFolder folder;
  Team team{"TEAM"};
};

TEST_F(CodeSigning, SignedFileVerifiesAndStillRuns) {
  const auto path = signedCopy("tool");
  Verifier verifier(team.trustedAnchors());
  EXPECT_EQ(verify(verifier, path), (SigningInfo{std::string(kIdentifier), "TEAM"}));
  EXPECT_TRUE(satisfiesRequirement(team.trustedAnchors(), path));
  EXPECT_EQ(inspectFile(path, team.trustedAnchors()).status, Status::valid);
  // The loader ignores the trailer.
  EXPECT_EQ(run(path, {}), 0);
}

// Each case states the exact status as well as the failed requirement. Three of them are valid
// signatures that fail only because of whom they name, which shows that `valid` alone is not
// enough to accept a program.
TEST_F(CodeSigning, EveryFlawFailsARequirementNamingTeamAndIdentifier) {
  const Team otherAnchor{"TEAM"};  // same team name, certified by an untrusted anchor
  const TeamSigner otherTeam = Team::makeSigner(team.anchor, "OTHER");  // same, trusted anchor
  const Bytes original = readBytes("/bin/true");
  // Offset 1 is the last byte of the file, and offset 0 would index past the end. Toggling one bit
  // is certain to change the byte while the file keeps its size.
  const auto flipByteAt = [](const std::filesystem::path& path, std::size_t offsetFromEnd) {
    Bytes bytes = readBytes(path);
    bytes[bytes.size() - offsetFromEnd] ^= 0x01;
    writeBytes(path, bytes);
  };
  const struct {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make;
    Status status;
  } cases[] = {
      {"changed content byte",
       [&](auto& p) {
         signFile(p, kIdentifier, team.signer);
         Bytes bytes = readBytes(p);
         // Byte 100 belongs to the executable bytes, not to the trailer, so the blob still decodes
         // and its certificate is still trusted; only the digest disagrees.
         bytes[100] ^= 0x01;
         writeBytes(p, bytes);
       },
       Status::digestMismatch},
      {"untrusted anchor", [&](auto& p) { signFile(p, kIdentifier, otherAnchor.signer); },
       Status::untrustedCertificate},
      {"another team", [&](auto& p) { signFile(p, kIdentifier, otherTeam); }, Status::valid},
      {"another identifier", [&](auto& p) { signFile(p, "dev.orvo.app", team.signer); },
       Status::valid},
      {"ad hoc", [&](auto& p) { signFileAdHoc(p, kIdentifier); }, Status::valid},
      {"unsigned", [](auto&) {}, Status::unsigned_},
      {"truncated trailer",
       [&](auto& p) {
         signFile(p, kIdentifier, team.signer);
         // Cutting one byte takes the final "1" off the magic. The last eight bytes no longer
         // match it, so the file counts as unsigned and not as malformed.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
       },
       Status::unsigned_},
      {"trailing garbage after the magic",
       [&](auto& p) {
         signFile(p, kIdentifier, team.signer);
         Bytes bytes = readBytes(p);
         // The magic is looked for at the very end: with a zero appended, the last eight bytes are
         // "RVOSIG1" and the zero, which is no trailer.
         bytes.push_back(0);
         writeBytes(p, bytes);
       },
       Status::unsigned_},
      {"length field too large",
       [&](auto& p) {
         signFile(p, kIdentifier, team.signer);
         // Counted from the end, offsets 1 to 8 are the magic and 9 to 12 the length, lowest byte
         // at 12. Offset 10 is thus worth 65536 per unit: a blob of 400 bytes would claim 65936.
         // The magic is intact, so the result is malformed and not unsigned.
         flipByteAt(p, 10);  // the second byte of the length
       },
       Status::malformed},
      {"garbled blob byte",
       [&](auto& p) {
         signFile(p, kIdentifier, team.signer);
         // Offset footerSize + 1 is the blob's last byte, so this changes the one before it, with
         // the length and the magic left intact.
         flipByteAt(p, footerSize + 2);  // inside the JSON text, near its end
       },
       Status::malformed},
      {"identifier changed in the blob, not re-signed",
       [&](auto& p) {
         // The signed identifier is as long as kIdentifier and differs only in its last letter.
         // Index 5 of "helpes" is that letter, so the patch keeps the blob's length and its JSON
         // well formed. The digest and certificate still hold, which leaves the team key's
         // signature as the one check that can fail.
         signFile(p, "dev.orvo.app.helpes", team.signer);
         Bytes bytes = readBytes(p);
         const std::string text = toString(bytes);
         bytes[text.find("helpes") + 5] = 'r';
         writeBytes(p, bytes);
       },
       Status::badSignature},
      {"trailer of another file",
       [&](auto& p) {
         const auto donor = copyOf("/bin/false", p.parent_path() / "donor");
         signFile(donor, kIdentifier, team.signer);
         const Bytes signedDonor = readBytes(donor);
         Bytes bytes = original;
         // Signing appends to the content, so whatever follows the size of the unsigned /bin/false
         // is exactly the donor's trailer. Its signature is genuine, but its digest is that of
         // other content.
         bytes.insert(bytes.end(),
                      signedDonor.begin() +
                          static_cast<std::ptrdiff_t>(std::filesystem::file_size("/bin/false")),
                      signedDonor.end());
         writeBytes(p, bytes);
       },
       Status::digestMismatch},
  };
  // All cases reuse one path, made anew each time. The checks are non-fatal and print the case's
  // name, so one failure doesn't hide the cases after it.
  for (const auto& c : cases) {
    const auto path = freshCopy("case");
    c.make(path);
    EXPECT_EQ(inspectFile(path, team.trustedAnchors()).status, c.status) << c.name;
    EXPECT_FALSE(satisfiesRequirement(team.trustedAnchors(), path)) << c.name;
  }
}

TEST_F(CodeSigning, AdHocSignatureGivesIdentifierWithoutTeam) {
  const auto path = freshCopy("tool");
  signFileAdHoc(path, "dev.orvo.tool");
  // With no anchors at all the verdict is still given, because an ad-hoc signature carries no
  // certificate that an anchor would have to vouch for.
  Verifier verifier{TrustAnchors()};
  EXPECT_EQ(verify(verifier, path), (SigningInfo{"dev.orvo.tool", std::nullopt}));
  EXPECT_EQ(signingInfoOfFile(path), (SigningInfo{"dev.orvo.tool", std::nullopt}));
}

TEST_F(CodeSigning, UnsignedOrMissingFilesHaveNoSigningInfo) {
  EXPECT_EQ(signingInfoOfFile(freshCopy("tool")), std::nullopt);
  EXPECT_EQ(signingInfoOfFile(folder / "missing"), std::nullopt);
  // Linux lets a folder be opened for reading, so a successful open must not be taken to mean that
  // there is a file to read.
  EXPECT_EQ(signingInfoOfFile(folder.path()), std::nullopt);  // a folder
  // The test program itself is not signed.
  EXPECT_EQ(signingInfoOfSelf(), std::nullopt);
}

TEST_F(CodeSigning, ResigningReplacesTheSignature) {
  // Goes from ad hoc to team and from team to team, so that the old trailer is removed whichever
  // kind it was.
  const auto path = freshCopy("tool");
  signFileAdHoc(path, "first");
  signFile(path, "second", team.signer);
  signFile(path, kIdentifier, team.signer);
  Verifier verifier(team.trustedAnchors());
  EXPECT_EQ(verify(verifier, path), (SigningInfo{std::string(kIdentifier), "TEAM"}));
  // One trailer, covering exactly the original bytes.
  const Bytes original = readBytes("/bin/true");
  const Bytes signedBytes = readBytes(path);
  // Fatal on failure, because the comparison below takes its length from the original and would
  // read past the end of a shorter signed file.
  ASSERT_GT(signedBytes.size(), original.size());
  EXPECT_TRUE(std::equal(original.begin(), original.end(), signedBytes.begin()));
  // find gives the first occurrence. Had an old trailer been left under the new one, its magic
  // would be found earlier than eight bytes from the end.
  EXPECT_EQ(toString(signedBytes).find("ORVOSIG1"), signedBytes.size() - 8);
}

TEST_F(CodeSigning, SigningKeepsPermissionBitsAndSignsThroughALink) {
  const auto path = freshCopy("tool");
  std::filesystem::permissions(path, std::filesystem::perms(0750));
  std::filesystem::create_symlink(path, folder / "link");
  signFile(folder / "link", kIdentifier, team.signer);
  // Signing renames a new file into place. Renaming onto the link's own path would have turned the
  // link into a regular file and left its target unsigned.
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link"));
  EXPECT_EQ(static_cast<int>(std::filesystem::status(path).permissions()), 0750);
  EXPECT_TRUE(satisfiesRequirement(team.trustedAnchors(), path));
}

TEST_F(CodeSigning, RefusalsLeaveTheFileAsItWas) {
  // A file that ends in the magic with an impossible length.
  const auto path = freshCopy("tool");
  Bytes broken = readBytes("/bin/true");
  // The explicit length of 12 is needed because the text holds zero bytes; without it the view
  // would end after the first two. Read as little-endian, the length field claims a blob of 65535
  // bytes.
  const std::string_view footer("\xff\xff\x00\x00ORVOSIG1", 12);
  broken.insert(broken.end(), footer.begin(), footer.end());
  writeBytes(path, broken);

  TeamSigner mismatched{SecretKey::generate(), team.signer.certificate};
  EXPECT_THROW(signFile(path, kIdentifier, team.signer), std::runtime_error);
  // The file still has its malformed trailer, which alone would give std::runtime_error. Getting
  // std::invalid_argument, which is not derived from it, shows that the signer is checked before
  // the trailer is judged. The identifiers below are refused ahead of it in the same way.
  EXPECT_THROW(signFile(path, kIdentifier, mismatched), std::invalid_argument);
  for (std::string_view identifier : {"", "a\"b", "a\\b", "a\nb"}) {
    EXPECT_THROW(signFileAdHoc(path, identifier), std::invalid_argument) << identifier;
  }
  EXPECT_EQ(readBytes(path), broken);
  EXPECT_THROW(signFileAdHoc(folder / "missing", kIdentifier), std::system_error);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CodeSigning, CacheAnswersARepeatedCheckWithoutReading) {
  const auto path = signedCopy("tool");
  // The file was signed a moment ago, so under the default settle time its verdict might not be
  // kept and the later checks would count as new inspections.
  Verifier verifier(team.trustedAnchors(), Verifier::defaultCapacity, kKeepAtOnce);
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(verifier.verifyDescriptor(fd.get()));
  EXPECT_EQ(verifier.filesInspected(), 1u);
  // The same file through another descriptor is the same cache entry.
  EXPECT_TRUE(verify(verifier, path));
  EXPECT_TRUE(verifier.verifyDescriptor(fd.get()));
  EXPECT_EQ(verifier.filesInspected(), 1u);
}

TEST_F(CodeSigning, CacheIsNotFooledByAReplacedOrRewrittenFile) {
  const auto path = signedCopy("tool");
  Verifier verifier(team.trustedAnchors());
  ASSERT_TRUE(verify(verifier, path));

  // Another file renamed over the path: a new inode, checked afresh.
  const auto impostor = copyOf(path, folder / "impostor");
  Bytes bytes = readBytes(impostor);
  bytes[100] ^= 0x01;
  writeBytes(impostor, bytes);
  std::filesystem::rename(impostor, path);
  EXPECT_EQ(verify(verifier, path), std::nullopt);
  // One inspection for the original and one for the file renamed over it: the path is the same,
  // but it plays no part in the cache's key.
  EXPECT_EQ(verifier.filesInspected(), 2u);

  // The same inode written in place with a valid signature of other content:
  // its size is the same, but its ctime has moved on.
  const auto fresh = signedCopy("fresh");
  ASSERT_TRUE(verify(verifier, fresh));
  writeBytes(fresh, bytes);
  EXPECT_EQ(verify(verifier, fresh), std::nullopt);
  // The third inspection is the fresh file as signed, the fourth the same file after it was
  // rewritten.
  EXPECT_EQ(verifier.filesInspected(), 4u);
}

TEST_F(CodeSigning, CacheMakesRoomByDroppingTheEntryUsedLongestAgo) {
  // With room for two, checking a, b and c leaves b and c. Checking c again is a hit; a is then a
  // miss, the fourth inspection, and pushes out b, leaving c and a. The last check of c is
  // therefore a hit.
  Verifier verifier(team.trustedAnchors(), 2, kKeepAtOnce);
  const std::filesystem::path paths[] = {signedCopy("a"), signedCopy("b"), signedCopy("c")};
  for (const auto& path : paths) EXPECT_TRUE(verify(verifier, path));
  EXPECT_EQ(verifier.filesInspected(), 3u);
  EXPECT_TRUE(verify(verifier, paths[2]));  // kept
  EXPECT_EQ(verifier.filesInspected(), 3u);
  EXPECT_TRUE(verify(verifier, paths[0]));  // dropped for c
  EXPECT_EQ(verifier.filesInspected(), 4u);
  EXPECT_TRUE(verify(verifier, paths[2]));  // used more lately than b, which made room for a
  EXPECT_EQ(verifier.filesInspected(), 4u);
}

// Moves the file's ctime (and mtime) on without changing its bytes.
void touch(const std::filesystem::path& path) {
  // A program can't set ctime directly, but the kernel moves it to the current time whenever a
  // file's times are set.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
}

TEST_F(CodeSigning, CacheKeepsOneEntryPerFileHoweverOftenItIsTouched) {
  // The capacity of two is what gives this test its force: if each touch added an entry, the
  // second version of `touched` would already push out `kept`, and the last check would be a
  // seventh inspection.
  Verifier verifier(team.trustedAnchors(), 2, kKeepAtOnce);
  const auto kept = signedCopy("kept");
  const auto touched = signedCopy("touched");
  ASSERT_TRUE(verify(verifier, kept));
  for (int i = 0; i < 5; ++i) {
    touch(touched);
    EXPECT_TRUE(verify(verifier, touched));
  }
  // One inspection for `kept` and five for `touched`, since each touch precedes a check and makes
  // the remembered version stale.
  EXPECT_EQ(verifier.filesInspected(), 6u);
  EXPECT_TRUE(verify(verifier, kept));
  EXPECT_EQ(verifier.filesInspected(), 6u);
}

TEST_F(CodeSigning, CacheKeepsOnlyVerdictsThatCostHashing) {
  Verifier verifier(team.trustedAnchors(), 2, kKeepAtOnce);
  const auto valid = signedCopy("valid");
  ASSERT_TRUE(verify(verifier, valid));
  // Refused before hashing: checked again each time, and never in the way.
  const auto unsignedFile = freshCopy("unsigned");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(verify(verifier, unsignedFile));
  // One for the valid file and three for the unsigned one: a refusal that costs no hashing still
  // counts as an inspection.
  EXPECT_EQ(verifier.filesInspected(), 4u);
  // A digest that does not match cost a hash, and is kept; when room is
  // needed, such a refusal goes before a valid signature used longer ago.
  const auto mismatched = signedCopy("mismatched");
  Bytes bytes = readBytes(mismatched);
  bytes[100] ^= 0x01;
  writeBytes(mismatched, bytes);
  EXPECT_FALSE(verify(verifier, mismatched));
  EXPECT_FALSE(verify(verifier, mismatched));
  EXPECT_EQ(verifier.filesInspected(), 5u);
  // The cache is full with `valid` and `mismatched`. By age alone `valid` would go, so the hit on
  // it in the next check shows that the refusal was dropped instead.
  EXPECT_TRUE(verify(verifier, signedCopy("another")));
  EXPECT_TRUE(verify(verifier, valid));
  EXPECT_EQ(verifier.filesInspected(), 6u);
}

// --- the size limit -----------------------------------------------------------

// A file of `size` bytes, sparse after the bytes of /bin/true, that ends in
// the trailer of a valid signature of /bin/true: the trailer verifies, the
// content does not.
std::filesystem::path withCopiedTrailer(const std::filesystem::path& signedFile,
                                        const std::filesystem::path& path, std::uint64_t size) {
  const Bytes signedBytes = readBytes(signedFile);
  const std::size_t trailerSize = signedBytes.size() - readBytes("/bin/true").size();
  copyOf("/bin/true", path);
  // Room for the trailer is left out here, so that the finished file has exactly `size` bytes.
  // Growing a file this way fills it with zeros that take up no disk space. `size` must be at
  // least that of the signed file, or the content would be cut.
  std::filesystem::resize_file(path, size - trailerSize);
  // Append mode puts the trailer after the zeros; opening for plain output would empty the file
  // first.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(signedBytes.data() + signedBytes.size() - trailerSize),
            static_cast<std::streamsize>(trailerSize));
  // The stream is flushed and closed as the function returns, so the caller finds the complete
  // file.
  return path;
}

TEST_F(CodeSigning, AFileLargerThanTheLimitIsRefusedBeforeHashing) {
  const auto original = signedCopy("tool");
  const auto atLimit = withCopiedTrailer(original, folder / "at-limit", kMaxSignedFileBytes);
  const auto beyond = withCopiedTrailer(original, folder / "beyond", kMaxSignedFileBytes + 1);
  // The limit is inclusive: a file of exactly 134217728 bytes is still hashed, which the digest
  // mismatch proves, while one more byte is refused. The copied trailer is needed here, since a
  // file without a valid one would be refused before hashing whatever its size.
  EXPECT_EQ(inspectFile(atLimit, team.trustedAnchors()).status, Status::digestMismatch);
  EXPECT_EQ(inspectFile(beyond, team.trustedAnchors()).status, Status::tooLarge);
  EXPECT_EQ(describe(Status::tooLarge), "the file is larger than a signed file may be");
}

TEST_F(CodeSigning, SigningRefusesToMakeAFileLargerThanTheLimit) {
  struct Case {
    const char* what;
    std::uint64_t size;
  };
  // The second size fits the limit by itself, but the length and magic alone add 12 bytes, so even
  // an empty blob would take the file 4 bytes beyond.
  for (const Case& c : {Case{"content beyond the limit", kMaxSignedFileBytes + 1},
                        Case{"content that its trailer takes beyond", kMaxSignedFileBytes - 8}}) {
    const auto path = freshCopy("large");
    std::filesystem::resize_file(path, c.size);
    // A plain try block is used because the error code matters: other failures to read or write
    // the file throw std::system_error too.
    try {
      signFileAdHoc(path, kIdentifier);
      ADD_FAILURE() << c.what << ": signed";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), EFBIG) << c.what;
    }
    EXPECT_EQ(std::filesystem::file_size(path), c.size) << c.what;
    // The enlarged file ends in zeros and not in the magic, so the one within the limit reads as
    // unsigned, as it did before the attempt.
    EXPECT_EQ(inspectFile(path, team.trustedAnchors()).status,
              c.size > kMaxSignedFileBytes ? Status::tooLarge : Status::unsigned_)
        << c.what;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// --- checks off the caller's thread -------------------------------------------

struct AsyncVerdict {
  // A promise accepts one value and throws on a second, so this also guards the rule that `done`
  // is called exactly once.
  std::promise<std::pair<Verifier::Verdict, std::thread::id>> promise;
  std::function<void(Verifier::Verdict)> done() {
    // The callback holds a pointer to this object, which must therefore stay at its address until
    // the verdict arrives. The tests keep these objects behind unique_ptr, so that a growing
    // vector moves only the pointers.
    return [this](Verifier::Verdict verdict) {
      promise.set_value({std::move(verdict), std::this_thread::get_id()});
    };
  }
};

// Gives an owned descriptor, because an asynchronous check takes the descriptor over and may use
// it after the caller has gone on.
os::UniqueFd openRead(const std::filesystem::path& path) {
  return os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST_F(CodeSigning, AnUncachedCheckIsAnsweredFromACheckThreadOnceForManyCallers) {
  Verifier verifier(team.trustedAnchors());
  const auto path = signedCopy("tool");
  std::vector<std::unique_ptr<AsyncVerdict>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::make_unique<AsyncVerdict>());
    verifier.verifyDescriptorAsync(openRead(path), answers.back()->done());
  }
  for (auto& answer : answers) {
    auto future = answer->promise.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get().first, (SigningInfo{std::string(kIdentifier), "TEAM"}));
  }
  // Requests that arrive while the first check runs join it, matched by the file and not by the
  // descriptor, so eight descriptors cost one reading.
  EXPECT_EQ(verifier.filesInspected(), 1u);
}

// While the check threads hash large files, a cached verdict is still given
// at once, on the thread that asks.
TEST_F(CodeSigning, ACachedVerdictNeverWaitsBehindUncachedChecks) {
  Verifier verifier(team.trustedAnchors(), Verifier::defaultCapacity, kKeepAtOnce);
  const auto cached = signedCopy("cached");
  ASSERT_TRUE(verify(verifier, cached));
  const auto original = signedCopy("original");
  std::vector<std::unique_ptr<AsyncVerdict>> slow;
  // Four files exceed the two check threads, so some checks have to queue. They are separate
  // files, since checks of a single one would be merged, and each carries a valid trailer so that
  // it is hashed and not refused early.
  for (int i = 0; i < 4; ++i) {
    const auto large =
        withCopiedTrailer(original, folder / ("large" + std::to_string(i)), kMaxSignedFileBytes);
    slow.push_back(std::make_unique<AsyncVerdict>());
    verifier.verifyDescriptorAsync(openRead(large), slow.back()->done());
  }
  AsyncVerdict quick;
  verifier.verifyDescriptorAsync(openRead(cached), quick.done());
  auto future = quick.promise.get_future();
  // Waiting for no time at all succeeds only if the callback has already run by the time
  // verifyDescriptorAsync returns.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  const auto [verdict, thread] = future.get();
  EXPECT_EQ(verdict, (SigningInfo{std::string(kIdentifier), "TEAM"}));
  EXPECT_EQ(thread, std::this_thread::get_id());
  for (auto& answer : slow) {
    auto refused = answer->promise.get_future();
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    // Empty whether the digest was found wrong or kCheckTimeout ran out first; the ten seconds
    // allowed above exceed that limit, so a slow machine gives the same answer.
    EXPECT_EQ(refused.get().first, std::nullopt);
  }
}

// The process-wide verifier trusts the anchors of the configured folder. A
// signed child reports its own signing information through it.
TEST_F(CodeSigning, RunningProcessReadsItsOwnSignatureUnderConfiguredAnchors) {
  const auto anchors = TrustAnchors::configuredFolder();
  std::error_code error;
  // A failure to create the folder is not examined here; writing the anchor file below then fails,
  // and the test is skipped.
  std::filesystem::create_directories(anchors, error);
  // The process id keeps test processes that run at the same time from overwriting or removing
  // each other's anchor.
  const auto anchorFile = anchors / ("codesign-test-" + std::to_string(::getpid()) + ".pub");
  try {
    writeTrustAnchorFile(anchorFile, team.anchor.publicKey());
  } catch (const std::system_error&) {
    GTEST_SKIP() << "the configured trust anchors folder " << anchors << " is not writable";
  }
  // Removes the anchor however the test ends, so that the configured folder doesn't go on trusting
  // a key made for this test.
  const struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove(path); }
  } removeAnchor{anchorFile};

  const auto output = folder / "output";
  // Each call starts a new process, which reads the anchors for itself, so the anchor file has to
  // be in place first. The shell empties the output file before each run, so no answer is mixed
  // with the one before.
  const auto runProbe = [&](const std::filesystem::path& probe) {
    const std::string command = probe.string() + " signing-info > " + output.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return toString(readBytes(output));
  };
  const auto teamProbe = copyOf(ORVO_PLATFORM_PROBE, folder / "team-probe");
  signFile(teamProbe, kIdentifier, team.signer);
  EXPECT_EQ(runProbe(teamProbe), "dev.orvo.app.helper TEAM\n");

  const auto adHocProbe = copyOf(ORVO_PLATFORM_PROBE, folder / "ad-hoc-probe");
  signFileAdHoc(adHocProbe, kIdentifier);
  EXPECT_EQ(runProbe(adHocProbe), "dev.orvo.app.helper -\n");

  // The team name is the same, but this team's anchor is never written to the configured folder,
  // so its certificate is not trusted there.
  const Team untrusted{"TEAM"};
  const auto untrustedProbe = copyOf(ORVO_PLATFORM_PROBE, folder / "untrusted-probe");
  signFile(untrustedProbe, kIdentifier, untrusted.signer);
  EXPECT_EQ(runProbe(untrustedProbe), "none\n");

  // A process does not hash its own bytes: a copy changed after it was
  // signed still names the identity of its signature, and every peer,
  // which hashes them, refuses it.
  const auto changedProbe = copyOf(teamProbe, folder / "changed-probe");
  Bytes bytes = readBytes(changedProbe);
  // The last byte before the trailer. The kernel and the dynamic loader work from the program
  // headers, so the changed copy can still run and report.
  bytes[std::filesystem::file_size(ORVO_PLATFORM_PROBE) - 1] ^= 0x01;  // a section header byte
  writeBytes(changedProbe, bytes);
  EXPECT_EQ(runProbe(changedProbe), "dev.orvo.app.helper TEAM\n");
  EXPECT_EQ(inspectFile(changedProbe, team.trustedAnchors()).status, Status::digestMismatch);
}

}  // namespace
}  // namespace orvo::platform::codesign
