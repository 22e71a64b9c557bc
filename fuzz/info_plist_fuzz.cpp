// The embedded Info property list: Bundle::fromInfoPropertyList on any text.
//
// Any text gives a bundle and never throws: the string members of a
// dictionary at the top, the identifier exactly when CFBundleIdentifier is
// one of them. The input also makes a dictionary of its own (keys and string
// values cut from it), written as XML with its text escaped; reading that
// property list gives back exactly those strings, whatever bytes they hold
// apart from the ones XML 1.0 cannot carry.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/text.hpp"
#include "orvo/platform/bundle/bundle.hpp"

namespace {

using orvo::platform::bundle::Bundle;

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n";
constexpr std::string_view kFooter = "</dict>\n</plist>\n";

void checkBundle(const Bundle& bundle) {
  ORVO_FUZZ_CHECK(bundle.executablePath == "/fuzz/executable");
  ORVO_FUZZ_CHECK(bundle.bundleIdentifier == bundle.infoString("CFBundleIdentifier"));
}

// Whether XML 1.0 can carry `text` as character data: valid UTF-8 without
// control characters other than tab, line feed and carriage return (which a
// reader may normalise, so they are left out too).
bool carriable(std::string_view text) {
  if (!orvo::text::isValidUtf8(text)) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return text.find("\xEF\xBF\xBE") == std::string_view::npos &&
         text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void checkWrittenDictionary(orvo::fuzz::InputReader& input) {
  std::map<std::string, std::string> strings;
  std::string xml(kHeader);
  while (!input.empty() && strings.size() < 16) {
    const std::string key = input.piece(64);
    const std::string value = input.piece(128);
    if (!carriable(key) || !carriable(value) || strings.contains(key)) continue;
    strings.emplace(key, value);
    xml += "\t<key>" + escaped(key) + "</key>\n\t<string>" + escaped(value) + "</string>\n";
  }
  xml += kFooter;
  const Bundle bundle = Bundle::fromInfoPropertyList(xml, "/fuzz/executable");
  checkBundle(bundle);
  ORVO_FUZZ_CHECK(bundle.infoStrings == strings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkBundle(Bundle::fromInfoPropertyList(text, "/fuzz/executable"));
  orvo::fuzz::InputReader input(data, size);
  checkWrittenDictionary(input);
  return 0;
}
