/*
 * Tests how a Bundle is filled, both from the running executable and from text passed in. The
 * BundleMain tests need real processes: this program, and a probe whose output is read back
 * through a pipe. The remaining test hands literal documents to fromInfoPropertyList(), so
 * malformed or oddly typed input needs no executable of its own.
 */
#include "orvo/platform/bundle/bundle.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace orvo::platform::bundle {
namespace {

// This test program is built with testdata/TestInfo.plist.in embedded.
TEST(BundleMain, EmbeddedPropertyListGivesTheBundleIdentifier) {
  const Bundle& bundle = Bundle::main();
  EXPECT_EQ(bundle.bundleIdentifier, ORVO_TEST_BUNDLE_IDENTIFIER);
  EXPECT_EQ(bundle.infoString("CFBundleName"), "orvo_platform_bundle_test");
  EXPECT_EQ(bundle.infoString("CFBundleSupportedPlatforms"), std::nullopt);  // an array
  EXPECT_EQ(bundle.executablePath, std::filesystem::read_symlink("/proc/self/exe"));
  // main() keeps its bundle in a function-local static, so a second call must give the same
  // object, not an equal copy.
  EXPECT_EQ(&Bundle::main(), &bundle);
}

// The probe program is built without a property list.
TEST(BundleMain, ExecutableWithoutTheSectionHasNoBundleIdentifier) {
  const std::string command = std::string(ORVO_PLATFORM_PROBE) + " bundle-id";
  const std::unique_ptr<FILE, int (*)(FILE*)> output(::popen(command.c_str(), "r"), &::pclose);
  ASSERT_TRUE(output);
  // fgets keeps the line break, so the expected text ends in one; a probe that prints nothing
  // already fails at the null check.
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, output.get()), nullptr);
  EXPECT_STREQ(line, "none\n");
}

std::string plist(std::string_view body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n") +
         std::string(body) + "\n</plist>\n";
}

TEST(BundleFromInfoPropertyList, OnlyADictionaryWithAStringIdentifierGivesOne) {
  const struct {
    std::string text;
    std::optional<std::string> identifier;
  } cases[] = {
      {plist("<dict><key>CFBundleIdentifier</key><string>a.b</string></dict>"), "a.b"},
      {plist("<dict><key>CFBundleIdentifier</key><string></string></dict>"), ""},
      {plist("<dict><key>CFBundleIdentifier</key><integer>7</integer></dict>"), std::nullopt},
      {plist("<dict><key>CFBundleName</key><string>a.b</string></dict>"), std::nullopt},
      {plist("<array><string>CFBundleIdentifier</string><string>a.b</string></array>"),
       std::nullopt},
      {plist("<string>a.b</string>"), std::nullopt},
      {plist("<dict><key>CFBundleIdentifier</key><string>a.b</dict>"), std::nullopt},
      {"<dict><key>CFBundleIdentifier</key><string>a.b", std::nullopt},
      {"not a property list", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const Bundle bundle = Bundle::fromInfoPropertyList(c.text, "/x/tool");
    // An empty string value still counts as an identifier, so "" and nullopt are different results
    // here.
    EXPECT_EQ(bundle.bundleIdentifier, c.identifier) << c.text;
    // The path is stored before the text is looked at, so it must survive even a rejected property
    // list.
    EXPECT_EQ(bundle.executablePath, "/x/tool");
  }
}

}  // namespace
}  // namespace orvo::platform::bundle
