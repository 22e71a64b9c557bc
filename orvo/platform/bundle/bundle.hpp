// Bundle information of the running executable.
//
// An Orvo executable carries its Info property list inside itself, in the ELF
// section "orvo_info_plist", as the XML property list text that the build
// generates from a template (cmake/InfoPlist.cmake, orvo_embed_info_plist).
// The linker marks the section's bounds with __start_orvo_info_plist and
// __stop_orvo_info_plist; an executable built without the section has no
// bundle identifier and an empty info dictionary.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::platform::bundle {

struct Bundle {
  // CFBundleIdentifier of the embedded property list, when it is a string.
  std::optional<std::string> bundleIdentifier;
  // The running executable's path, as /proc/self/exe names it; empty when
  // that link cannot be read.
  std::filesystem::path executablePath;
  // The string values at the top level of the embedded property list, by key;
  // values of other kinds are left out.
  std::map<std::string, std::string> infoStrings;

  // The string value under `key`, or nothing.
  std::optional<std::string> infoString(std::string_view key) const;

  // The running executable's bundle, read once on first use. A property list
  // that is malformed, or whose top level is not a dictionary, counts as
  // none. Never throws.
  static const Bundle& main();

  // The bundle described by the XML property list `infoPropertyList` for the
  // executable at `executablePath`, with the same rules as main(); an empty
  // text gives a bundle without information. Never throws.
  static Bundle fromInfoPropertyList(std::string_view infoPropertyList,
                                     std::filesystem::path executablePath);
};

}  // namespace orvo::platform::bundle
