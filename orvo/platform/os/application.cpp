/*
 * Finds the application around this process in two ways, tried in order. The first takes the last
 * part of the control group's path, reads an application identifier out of that unit name and
 * looks for a .desktop file with a display name. When the unit name yields no identifier, the
 * second climbs the parent processes through /proc until one is not a shell. Files that cannot be
 * read count as empty text, so a failed read leads to the next folder or to no answer instead of
 * an exception.
 */
#include "orvo/platform/os/application.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvo::platform::os {
namespace {

namespace fs = std::filesystem;

// Undoes systemd's escaping of a unit name's characters as \xNN.
std::string unescapeUnitName(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape takes four characters, and i + 3 must still lie inside the text before they are
    // looked at. With both digits checked, stoi cannot fail: \x2d gives 0x2d, a dash. An
    // incomplete escape is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      plain += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// Gives empty text for a file that cannot be opened, which the callers treat as nothing found.
std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A variable that is missing and one that is set but empty give the same result.
std::string variable(const std::map<std::string, std::string>& environment,
                     const std::string& name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

// The folders a .desktop file may be in, most important first.
std::vector<fs::path> applicationFolders(const std::map<std::string, std::string>& environment) {
  std::vector<fs::path> folders;
  const std::string dataHome = variable(environment, "XDG_DATA_HOME");
  const std::string home = variable(environment, "HOME");
  if (!dataHome.empty()) {
    folders.push_back(fs::path(dataHome) / "applications");
  } else if (!home.empty()) {
    folders.push_back(fs::path(home) / ".local/share/applications");
  }
  std::string dataDirs = variable(environment, "XDG_DATA_DIRS");
  // The default that the XDG base directory specification sets for an unset or empty variable.
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  std::stringstream list(dataDirs);
  for (std::string folder; std::getline(list, folder, ':');) {
    // Skips the empty parts that a doubled or leading colon leaves; such a part would otherwise
    // become the relative path "applications".
    if (!folder.empty()) folders.push_back(fs::path(folder) / "applications");
  }
  return folders;
}

// The unit of this process's control group: the last part of its path.
std::optional<std::string> ownUnit() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // Only the line of the unified hierarchy (cgroup v2) starts with "0::". From
    // "0::/user.slice/app-x.scope" the result is "app-x.scope"; from "0::/" it is an empty name,
    // which applicationIDOfUnit turns down.
    if (!line.starts_with("0::")) continue;
    const std::size_t slash = line.rfind('/');
    if (slash != std::string::npos) return line.substr(slash + 1);
  }
  return std::nullopt;
}

std::string programPath(pid_t pid) {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : exe.string();
}

// The parent of `pid` and its name, from /proc/PID/stat.
std::optional<std::pair<pid_t, std::string>> parentOf(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself hold spaces and parentheses, so it runs from the
  // first "(" to the last ")". In "42 (a) b) S 7" the name is "a) b", the state S and the parent
  // 7.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::pair{parent, stat.substr(open + 1, close - open - 1)};
}

std::string processName(pid_t pid) {
  std::string name = fileText("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool isShell(std::string_view name) {
  // The names must match in full. login is passed over just as the shells are.
  static constexpr std::array<std::string_view, 9> shells = {
      "sh", "bash", "zsh", "fish", "dash", "ksh", "tcsh", "csh", "login"};
  return std::find(shells.begin(), shells.end(), name) != shells.end();
}

// The nearest ancestor of this process that is not a shell: the terminal,
// editor or agent that started the shell the command was typed in.
std::optional<RunningApplication> startingProgram() {
  pid_t pid = ::getppid();
  // Deep enough for any real chain of shells; a loop in /proc cannot hold us.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    const std::string name = processName(pid);
    if (name.empty()) return std::nullopt;
    if (!isShell(name)) {
      const std::string path = programPath(pid);
      // The link to the executable may be unreadable, for example for a process of another user;
      // the name then serves as the identifier and the path stays empty.
      return RunningApplication{name, path.empty() ? name : path, path};
    }
    const auto parent = parentOf(pid);
    if (!parent) return std::nullopt;
    pid = parent->first;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> applicationIDOfUnit(std::string_view unit) {
  std::string_view rest;
  bool scope = false;
  if (unit.starts_with("app-") && unit.ends_with(".scope")) {
    // Takes off "app-" (4 characters) and ".scope" (6). The two cannot overlap in a name that has
    // both, so the length never wraps below zero; "app-.scope" leaves an empty rest.
    rest = unit.substr(4, unit.size() - 4 - 6);
    scope = true;
  } else if (unit.starts_with("app-") && unit.ends_with(".service")) {
    rest = unit.substr(4, unit.size() - 4 - 8);
  } else {
    return std::nullopt;
  }
  if (scope) {
    // A scope ends with "-RANDOM".
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // The random part follows the last dash: "gnome-org.gnome.Terminal-4711" becomes
    // "gnome-org.gnome.Terminal".
    rest = rest.substr(0, dash);
  } else if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    rest = rest.substr(0, at);
  }
  // "LAUNCHER-ID": a launcher's name holds no dot, an identifier does.
  if (const std::size_t dash = rest.find('-');
      dash != std::string_view::npos && rest.substr(0, dash).find('.') == std::string_view::npos &&
      rest.substr(dash + 1).find('.') != std::string_view::npos) {
    // Drops the launcher, giving "org.gnome.Terminal". In "gnome-code" no dot follows the dash, so
    // launcher and identifier cannot be told apart and the whole is kept.
    rest = rest.substr(dash + 1);
  }
  if (rest.empty()) return std::nullopt;
  // Unescaping comes last, so that a dash written as \x2d is not taken for a separator above.
  return unescapeUnitName(rest);
}

std::optional<std::string> desktopEntryName(std::string_view text) {
  std::istringstream lines{std::string(text)};
  bool inEntry = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Every group header decides anew, so a Name in a later or earlier group, such as an
      // action's, is not taken.
      inEntry = line == "[Desktop Entry]";
    } else if (inEntry && line.starts_with("Name=")) {
      return line.substr(5);
    }
  }
  return std::nullopt;
}

std::optional<RunningApplication> callingApplication(
    const std::map<std::string, std::string>& environment) {
  if (const auto unit = ownUnit()) {
    if (const auto id = applicationIDOfUnit(*unit)) {
      // The identifier doubles as the name until a .desktop file gives a better one. The path
      // stays empty on this route.
      RunningApplication application{*id, *id, {}};
      for (const fs::path& folder : applicationFolders(environment)) {
        const std::string text = fileText(folder / (*id + ".desktop"));
        if (const auto name = desktopEntryName(text)) {
          application.name = *name;
          // The folders come in order of importance, so the first one that gives a name wins.
          break;
        }
      }
      return application;
    }
  }
  return startingProgram();
}

}  // namespace orvo::platform::os
