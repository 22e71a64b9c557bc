/*
 * Checks the two text parsers against fixed inputs, then runs callingApplication once in the real
 * process. As that result depends on what started the test, only the presence of a name and an
 * identifier is checked there.
 */
#include "orvo/platform/os/application.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvo::platform::os {
namespace {

// The cases cover identifiers with and without a launcher, both unit endings, an escaped dash, and
// names that must give nothing. "app-nodash.scope" is among the latter because a scope needs a
// dash before its random part.
TEST(ApplicationIDOfUnit, ReadsTheDesktopsNamesOfApplicationUnits) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"app-gnome-org.gnome.Terminal-4711.scope", "org.gnome.Terminal"},
      {"app-org.kde.konsole-1234.scope", "org.kde.konsole"},
      {"app-flatpak-com.visualstudio.code-98765.scope", "com.visualstudio.code"},
      {"app-gnome-code-3333.scope", "gnome-code"},
      {"app-org.gnome.Terminal@abc.service", "org.gnome.Terminal"},
      {"app-kde-org.kde.kate.service", "org.kde.kate"},
      {"app-gnome-my\\x2dtool-7.scope", "gnome-my-tool"},
      {"session-2.scope", std::nullopt},
      {"user@1000.service", std::nullopt},
      {"app-.scope", std::nullopt},
      {"app-nodash.scope", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [unit, id] : cases) EXPECT_EQ(applicationIDOfUnit(unit), id) << unit;
}

TEST(DesktopEntryName, TakesTheNameOfTheDesktopEntryGroupOnly) {
  EXPECT_EQ(desktopEntryName("[Desktop Entry]\nType=Application\nName=Terminal\nName[de]=Terminal"),
            "Terminal");
  // The action's Name comes first and must be passed over. The carriage return has to go before
  // the header is compared, or the group would not be recognised.
  EXPECT_EQ(desktopEntryName("[Desktop Action new]\nName=New Window\n[Desktop Entry]\r\nName=Kate\r\n"),
            "Kate");
  EXPECT_EQ(desktopEntryName("Name=Outside\n"), std::nullopt);
  EXPECT_EQ(desktopEntryName(""), std::nullopt);
}

TEST(CallingApplication, NamesAProcessThatStartedThisOne) {
  // Whatever ran this test (ctest, a shell's terminal, an application unit)
  // is some application with a name.
  const auto application = callingApplication({});
  ASSERT_TRUE(application.has_value());
  EXPECT_FALSE(application->name.empty());
  EXPECT_FALSE(application->identifier.empty());
}

}  // namespace
}  // namespace orvo::platform::os
