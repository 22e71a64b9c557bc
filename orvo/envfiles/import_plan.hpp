// What importing a .env file brings into Orvo: which of its assignments
// become stored keys, under which project, and how the file then reads with
// references in their place.
//
// The app and the client both follow these rules: the app to store the keys,
// the client to offer the rewrite afterwards, so both agree on every name.
//
//   const auto entries = DotEnv::parse(text);
//   const auto keys = DotEnvImport::importable(entries);   // API_KEY=sk_live_…, not PORT=3000
//   DotEnvImport::projectForFolder("/home/ada/my shop") == "my shop"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/envfiles/dotenv.hpp"

namespace orvo::DotEnvImport {

// The project that keys of a file in `folder` go to unless one is given: the
// folder's own name, with every byte that is not part of valid UTF-8 written
// as "_", or "imported" for a folder without a name (the root).
std::string projectForFolder(const std::filesystem::path& folder);

// The assignments that become stored keys: for each name its last
// assignment, when its value is not already a reference and is at least
// ValueForms::minimumLength bytes long; in the order of those last
// assignments. A shorter value (PORT=3000, DEBUG=true) is configuration far
// more often than a key, and could not be masked reliably if it were one,
// so it stays in the file as it is.
std::vector<DotEnvEntry> importable(const std::vector<DotEnvEntry>& entries);

// `text` with the value of each of `imported` replaced by the reference of
// `project` and its name (DotEnv::rewrite), every other byte unchanged.
std::string withReferences(std::string_view text, const std::vector<DotEnvEntry>& imported,
                           const std::string& project);

}  // namespace orvo::DotEnvImport
