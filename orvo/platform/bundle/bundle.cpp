#include "orvo/platform/bundle/bundle.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>

// The bounds of the embedded property list. The linker defines both only in
// an executable that has the section; declared weak, they are null in one
// that does not, instead of failing the link.
extern "C" {
extern const char __start_orvo_info_plist[] __attribute__((weak));
extern const char __stop_orvo_info_plist[] __attribute__((weak));
}

namespace orvo::platform::bundle {
namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::string_view embeddedInfoPropertyList() {
  // Read through volatile pointers so that the compiler cannot assume that
  // the addresses of two declared arrays are non-null, which would fold the
  // check away.
  const char* volatile start = __start_orvo_info_plist;
  const char* volatile stop = __stop_orvo_info_plist;
  if (start == nullptr || stop == nullptr || stop <= start) return {};
  return {start, static_cast<std::size_t>(stop - start)};
}

// The string values at the top level of `dictionary`.
std::map<std::string, std::string> topLevelStrings(plist_t dictionary) {
  std::map<std::string, std::string> strings;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(dictionary, &iterator);
  if (iterator == nullptr) return strings;
  const std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iterator, &key, &value);
    if (key == nullptr) break;
    const std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) continue;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (text != nullptr) strings.emplace(key, std::string(text, static_cast<std::size_t>(length)));
  }
  return strings;
}

std::filesystem::path ownExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

std::optional<std::string> Bundle::infoString(std::string_view key) const {
  const auto found = infoStrings.find(std::string(key));
  if (found == infoStrings.end()) return std::nullopt;
  return found->second;
}

Bundle Bundle::fromInfoPropertyList(std::string_view infoPropertyList,
                                    std::filesystem::path executablePath) {
  Bundle bundle;
  bundle.executablePath = std::move(executablePath);
  // libplist takes a 32-bit length; an Info property list is a few hundred
  // bytes, so anything longer is not one.
  if (infoPropertyList.empty() || infoPropertyList.size() > UINT32_MAX) return bundle;
  try {
    plist_t root = nullptr;
    plist_from_xml(infoPropertyList.data(), static_cast<std::uint32_t>(infoPropertyList.size()),
                   &root);
    const PlistPtr owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return bundle;
    bundle.infoStrings = topLevelStrings(root);
    bundle.bundleIdentifier = bundle.infoString("CFBundleIdentifier");
  } catch (const std::exception&) {
    bundle.infoStrings.clear();
    bundle.bundleIdentifier.reset();
  }
  return bundle;
}

const Bundle& Bundle::main() {
  static const Bundle bundle =
      fromInfoPropertyList(embeddedInfoPropertyList(), ownExecutablePath());
  return bundle;
}

}  // namespace orvo::platform::bundle
