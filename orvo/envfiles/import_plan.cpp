/*
 * Decides which assignments of a .env file become stored keys and rewrites the text to match. A
 * folder path yields the project name, importable filters the parsed entries, and withReferences
 * points the chosen ones at that project. No state is kept between calls.
 */
#include "orvo/envfiles/import_plan.hpp"

#include <map>

#include "orvo/base/text.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::DotEnvImport {

std::string projectForFolder(const std::filesystem::path& folder) {
  // A normalized path that ends in a slash has an empty filename, so "/a/shop/" takes its name
  // from the parent path.
  const std::string name = folder.lexically_normal().filename().string().empty()
                               ? folder.lexically_normal().parent_path().filename().string()
                               : folder.lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..") return "imported";
  std::string project;
  for (std::size_t at = 0; at < name.size();) {
    if (const auto point = text::decodeAt(name, at)) {
      project.append(name, at, point->length);
      at += point->length;
    } else {
      project += '_';
      ++at;
    }
  }
  return project;
}

std::vector<DotEnvEntry> importable(const std::vector<DotEnvEntry>& entries) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].name] = i;
  std::vector<DotEnvEntry> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DotEnvEntry& entry = entries[i];
    // The last assignment decides alone: when it is too short or a reference, an earlier long
    // value does not step in.
    if (last[entry.name] != i || entry.value.size() < ValueForms::minimumLength ||
        entry.reference()) {
      continue;
    }
    keys.push_back(entry);
  }
  return keys;
}

std::string withReferences(std::string_view text, const std::vector<DotEnvEntry>& imported,
                           const std::string& project) {
  std::vector<DotEnv::Replacement> replacing;
  for (const DotEnvEntry& entry : imported) {
    replacing.push_back(DotEnv::Replacement{entry, OrvoReference{project, entry.name}});
  }
  return DotEnv::rewrite(text, replacing);
}

}  // namespace orvo::DotEnvImport
