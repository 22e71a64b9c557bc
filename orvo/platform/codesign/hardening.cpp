/*
 * Holds the process-wide table of hardened roles and decides from /proc/<pid>/status whether a
 * process holds one of them. A check takes the current table, finds the role by the identifier in
 * the requirement, then reads the status text, parses its groups and tracer and compares them with
 * the role's group. Text that cannot be read or parsed counts as not holding the role. Configuring
 * appends a new table and switches an atomic pointer, so readers take no lock.
 */
#include "orvo/platform/codesign/hardening.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>
#include <string>

#include "orvo/platform/os/credentials.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::codesign {
namespace {

// Every configuration stays: a check on another thread may still read the
// roles it found. Programs configure once; tests a few times.
struct Configurations {
  std::mutex mutex;
  // A deque keeps references to its elements valid when it grows at the end, which the pointers
  // handed out by current() rely on. It must be declared before `current`, whose initializer takes
  // the address of its first element.
  std::deque<Hardening> all{Hardening()};
  std::atomic<const Hardening*> current{&all.front()};
};

Configurations& configurations() {
  static Configurations* const made = new Configurations;  // never torn down
  return *made;
}

// The value after "Name:" on its own line of `text`, up to the line's end.
std::optional<std::string_view> field(std::string_view text, std::string_view name) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // The length test keeps the index of the colon within the line. Matching from the line's start
    // with the colon right after the name means that "XGid:" does not pass for "Gid".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
    // For a last line without a newline this goes one past the size, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

// The leading decimal numbers of `text`, separated by tabs or spaces.
template <class Number>
std::vector<Number> numbers(std::string_view text) {
  std::vector<Number> values;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && (text[i] == '\t' || text[i] == ' ')) ++i;
    if (i == text.size()) return values;
    Number value{};
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    // One bad entry discards the numbers already read: "2x" stops at the x, and 99999999999 does
    // not fit a gid_t. The empty result then fails the caller's count check.
    if (error != std::errc() || (end != text.data() + text.size() && *end != '\t' && *end != ' '))
      return {};
    values.push_back(value);
    i = static_cast<std::size_t>(end - text.data());
  }
}

std::optional<std::string> readStatus(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  os::UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  } while (!fd && errno == EINTR);
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(chunk, static_cast<std::size_t>(count));
    // Checked after the append, so the text can pass 65536 bytes by at most one chunk before it is
    // given up.
    if (text.size() > 64 * 1024) return std::nullopt;  // no status file is this long
  }
}

}  // namespace

const Hardening& Hardening::current() { return *configurations().current.load(); }

void Hardening::configure(std::vector<HardenedRole> roles) {
  Configurations& made = configurations();
  // The lock orders writers only. The pointer is stored after the table is fully built, so a
  // reader sees either the old table or the complete new one.
  const std::lock_guard lock(made.mutex);
  made.all.emplace_back(std::move(roles));
  made.current.store(&made.all.back());
}

std::vector<HardenedRole> Hardening::rolesNamed(
    const std::vector<std::pair<std::string, std::string>>& identifiersAndGroups,
    const std::string& teamIdentifier) {
  std::vector<HardenedRole> roles;
  for (const auto& [identifier, groupName] : identifiersAndGroups) {
    roles.push_back(HardenedRole{SigningInfo{identifier, teamIdentifier}, groupName,
                                 os::groupNamed(groupName)});
  }
  return roles;
}

const HardenedRole* Hardening::roleFor(const Requirement& requirement) const {
  const auto identifier = requirement.namedIdentifier();
  if (!identifier) return nullptr;
  // When two roles share an identifier, the first one listed wins.
  for (const HardenedRole& role : roles_) {
    if (role.signing.identifier == *identifier) return &role;
  }
  return nullptr;
}

std::optional<ProcessStatus> parseProcessStatus(std::string_view text) {
  const auto groups = field(text, "Gid");
  const auto tracer = field(text, "TracerPid");
  if (!groups || !tracer) return std::nullopt;
  const auto gids = numbers<gid_t>(*groups);
  const auto tracers = numbers<pid_t>(*tracer);
  // The kernel lists the real, effective, saved and filesystem group in that order, so "1000 990
  // 990 990" gives real 1000 and effective 990.
  if (gids.size() != 4 || tracers.size() != 1) return std::nullopt;
  return ProcessStatus{gids[0], gids[1], tracers[0]};
}

bool holdsGroupBySetGroupID(const ProcessStatus& status, gid_t group) {
  return status.effectiveGroup == group && status.realGroup != group && status.tracer == 0;
}

bool satisfiesByRole(pid_t pid, const HardenedRole& role, const Requirement& requirement) {
  // Settled before /proc is touched; it also guarantees that role.group holds a value when it is
  // dereferenced below.
  if (!role.group || !requirement.isSatisfiedBy(role.signing)) return false;
  const auto text = readStatus(pid);
  if (!text) return false;
  const auto status = parseProcessStatus(*text);
  return status && holdsGroupBySetGroupID(*status, *role.group);
}

}  // namespace orvo::platform::codesign
