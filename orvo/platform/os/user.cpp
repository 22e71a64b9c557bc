/*
 * Finds home folders through the password database and reads the process environment. homeFolder
 * and expandTilde share one lookup loop, homeFromEntry, which turns a missing or unusable entry
 * into nothing so that each caller can apply its own fallback: HOME and then "/" for the current
 * user, the unchanged text for a named account.
 */
#include "orvo/platform/os/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvo::platform::os {
namespace {

// A password database entry is small; growing the buffer past this means the
// database answers nonsense, and the caller's fallback is the better answer.
constexpr std::size_t maximumEntryBuffer = 1 << 20;

// Takes the lookup as a parameter because searching by uid and by name differ in the key alone.
// The entry's strings lie in the local buffer, so the folder is copied into a path before
// returning.
template <class Lookup>
std::optional<std::filesystem::path> homeFromEntry(Lookup lookup) {
  std::vector<char> buffer(1024);
  // The buffer doubles from 1024 on ERANGE; ten doublings reach 1048576, which is still tried, and
  // the next size ends the loop.
  while (buffer.size() <= maximumEntryBuffer) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    // An account that does not exist may come back as error 0 with a null result, so both are
    // tested.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> homeOfUid(uid_t uid) {
  return homeFromEntry([uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, entry, buffer, size, found);
  });
}

std::optional<std::filesystem::path> homeOfAccount(const std::string& name) {
  return homeFromEntry([&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

// `home` joined with what followed "~name": nothing, or "/" and the rest.
std::filesystem::path joinRest(const std::filesystem::path& home, std::string_view rest) {
  if (rest.empty() || rest == "/") return home;
  std::string joined = home.string();
  // Avoids a double slash: home "/" with rest "/cc" gives "/cc". The path operator / would not do
  // here, since an absolute right side replaces the left.
  if (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined.append(rest);
  return joined;
}

}  // namespace

std::filesystem::path homeFolder() {
  if (auto home = homeOfUid(::getuid())) return *home;
  if (auto home = environmentVariable("HOME"); home && !home->empty()) return *home;
  return "/";
}

std::filesystem::path expandTilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::filesystem::path(path);
  const std::size_t slash = path.find('/');
  // For "~bob/x" the slash is at 4, so the account is the 3 characters "bob" and the rest is "/x",
  // slash included.
  const std::string_view account =
      path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  if (account.empty()) return joinRest(homeFolder(), rest);
  if (auto home = homeOfAccount(std::string(account))) return joinRest(*home, rest);
  return std::filesystem::path(path);
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Skips an entry without "=" or with nothing before it. The split is at the first "=", so
    // "A=b=c" gives "A" the value "b=c".
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

std::optional<std::string> environmentVariable(std::string_view name) {
  // A string_view need not end in a null byte, which getenv requires, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace orvo::platform::os
