/*
 * Works in two passes over one list. The first opens each program and checks its place, owner,
 * write bits and signature, keeping the descriptor; the second changes owner and mode through the
 * kept descriptors. Failed checks leave the first pass as HardeningRefused, while a failed change
 * in the second surfaces as std::system_error.
 */
#include "orvo/platform/codesign/hardened_install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/os/root_only_path.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::codesign {

namespace {

constexpr mode_t kHardenedMode = S_ISGID | 0755;

[[noreturn]] void refuse(const ProgramToHarden& program, const std::string& why) {
  throw HardeningRefused(program.path.string() + ": " + why);
}

// The program, open for reading, placed and owned as a hardened program must
// be; throws HardeningRefused when it is not.
os::UniqueFd openPlaced(const ProgramToHarden& program) {
  os::UniqueFd fd;
  try {
    fd = os::openUnderRootOnlyFolders(program.path);
  } catch (const os::UntrustedPath& untrusted) {
    // Placement errors and plain system errors, such as a missing file, both become
    // HardeningRefused, so callers meet one type for everything found before a change.
    refuse(program, untrusted.what());
  } catch (const std::system_error& error) {
    refuse(program, error.code().message());
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) refuse(program, std::system_category().message(errno));
  if (status.st_uid != 0) refuse(program, "it is not owned by root");
  // Root's own write bit does not count: 0755 passes, while 0775 has S_IWGRP set and is refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(program, "it is writable by others than root");
  }
  return fd;
}

void requireSignature(const ProgramToHarden& program, int fd, const TrustAnchors& anchors) {
  const Inspection inspection = inspectDescriptor(fd, anchors);
  const auto info = inspection.signingInfo();
  if (!info) refuse(program, std::string(describe(inspection.status)));
  if (!program.requirement.isSatisfiedBy(*info)) {
    refuse(program, "signed as \"" + info->identifier + "\" by " +
                        (info->teamIdentifier ? "the team " + *info->teamIdentifier : "no team") +
                        ", which does not meet its role's requirement");
  }
}

// Owner first: fchown clears the set-group-ID bit, so the mode comes after.
void giveGroup(const ProgramToHarden& program, int fd) {
  if (::fchown(fd, 0, program.group) != 0) {
    throw std::system_error(errno, std::system_category(), "fchown " + program.path.string());
  }
  if (::fchmod(fd, kHardenedMode) != 0) {
    throw std::system_error(errno, std::system_category(), "fchmod " + program.path.string());
  }
}

}  // namespace

void installHardened(const std::vector<ProgramToHarden>& programs, const TrustAnchors& anchors) {
  std::vector<os::UniqueFd> opened;
  for (const ProgramToHarden& program : programs) {
    // Each round pushes one descriptor or throws, so opened[i] always belongs to programs[i] in
    // the loop below.
    opened.push_back(openPlaced(program));
    requireSignature(program, opened.back().get(), anchors);
  }
  // Reached only once every program has passed; an empty list changes nothing.
  for (std::size_t i = 0; i < programs.size(); ++i) giveGroup(programs[i], opened[i].get());
}

}  // namespace orvo::platform::codesign
