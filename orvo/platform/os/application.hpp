// The application a process runs under, as the desktop records it.
//
// Linux has no signed applications to ask. What there is: the systemd unit or
// scope a desktop starts each application in, named after the application's
// identifier (app-gnome-org.gnome.Terminal-4711.scope), whose .desktop file
// gives its display name; else the program that started this one. This
// identifies an application; it proves nothing, since any program of the
// user can start itself under any name.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::platform::os {

struct RunningApplication {
  std::string name;        // "Terminal"
  std::string identifier;  // "org.gnome.Terminal", or the program's path
  std::string path;        // the program's path, when it can be read
};

// The application identifier in a unit name that follows the desktop's
// naming of application units: "app[-LAUNCHER]-ID[@RANDOM].service" or
// "app[-LAUNCHER]-ID-RANDOM.scope", with systemd's \xNN escapes undone.
// Nothing for any other name.
//   applicationIDOfUnit("app-gnome-org.gnome.Terminal-4711.scope") == "org.gnome.Terminal"
std::optional<std::string> applicationIDOfUnit(std::string_view unit);

// The Name of the [Desktop Entry] group of a .desktop file's text, or nothing.
std::optional<std::string> desktopEntryName(std::string_view text);

// The application this process runs under: the application unit of its
// control group (/proc/self/cgroup), named by its .desktop file found in
// XDG_DATA_HOME and XDG_DATA_DIRS of `environment`; else the nearest
// ancestor process that is not a shell. Nothing when neither can be read.
std::optional<RunningApplication> callingApplication(
    const std::map<std::string, std::string>& environment);

}  // namespace orvo::platform::os
