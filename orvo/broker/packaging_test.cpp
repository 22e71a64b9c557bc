// The files that have a service manager start orvo-broker, and the Info
// property list embedded in it: generated from the team and app bundle
// identifier settings, they must name the services the broker derives.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/harness.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

std::string contents(const fs::path& path) { return testing::fileContents(path); }

testing::Finished generateUnits(const fs::path& output, const std::string& team,
                                const std::string& app, const std::string& brokerGroup = "") {
  return testing::runToEnd(
      ORVO_CMAKE_COMMAND, {{"cmake", "-DORVO_TEAM_ID=" + team, "-DORVO_APP_BUNDLE_ID=" + app,
                            "-DORVO_BROKER_PROGRAM=/opt/orvo/libexec/orvo-broker",
                            "-DORVO_BROKER_GROUP=" + brokerGroup, "-DOUTPUT_DIR=" + output.string(),
                            "-P", std::string(ORVO_SOURCE_DIR) + "/packaging/BrokerUnits.cmake"},
                           testing::environmentWith({}),
                           {}});
}

// The settings of a unit file, "Name=value" without comments.
std::vector<std::string> settingsOf(const std::string& unit) {
  std::vector<std::string> settings;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('=') != std::string::npos && !line.starts_with("#")) settings.push_back(line);
  }
  return settings;
}

// The settings of `unit` as generated for a test team and app, unhardened
// (no `brokerGroup`) or hardened; none when the generation failed.
std::vector<std::string> generatedSettings(const std::string& unit,
                                           const std::string& brokerGroup) {
  TemporaryFolder folder;
  if (generateUnits(folder.path(), "TEAM42", "com.example.orvo", brokerGroup).status != 0)
    return {};
  return settingsOf(contents(folder.path() / unit));
}

bool hasSetting(const std::vector<std::string>& settings, std::string_view prefix) {
  return std::any_of(settings.begin(), settings.end(),
                     [&](const std::string& setting) { return setting.starts_with(prefix); });
}

using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

PlistPtr parsePlist(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  return PlistPtr(root, &plist_free);
}

std::optional<std::string> stringAt(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string value(text);
  std::free(text);
  return value;
}

TEST(BrokerUnits, NameBothServicesForTheTeamAndTheApp) {
  TemporaryFolder folder;
  auto generated = generateUnits(folder.path(), "TEAM42", "com.example.orvo");
  ASSERT_EQ(generated.status, 0) << generated.errors;
  const OrvoIdentity identity{"TEAM42", "com.example.orvo"};

  const std::string publish = contents(folder.path() / "com.example.orvo.broker-publish.socket");
  EXPECT_NE(publish.find("\nListenSequentialPacket=%t/orvo/" + identity.publishService() + "\n"),
            std::string::npos)
      << publish;
  EXPECT_NE(publish.find("\nFileDescriptorName=" + identity.publishService() + "\n"),
            std::string::npos);
  EXPECT_NE(publish.find("\nService=com.example.orvo.broker.service\n"), std::string::npos);

  const std::string lookup = contents(folder.path() / "com.example.orvo.broker-lookup.socket");
  EXPECT_NE(lookup.find("\nListenSequentialPacket=%t/orvo/" + identity.lookupService() + "\n"),
            std::string::npos)
      << lookup;
  EXPECT_NE(lookup.find("\nFileDescriptorName=" + identity.lookupService() + "\n"),
            std::string::npos);

  const std::string service = contents(folder.path() / "com.example.orvo.broker.service");
  EXPECT_NE(service.find("\nExecStart=/opt/orvo/libexec/orvo-broker\n"), std::string::npos)
      << service;
  EXPECT_NE(service.find("\nSockets=com.example.orvo.broker-publish.socket "
                         "com.example.orvo.broker-lookup.socket\n"),
            std::string::npos);
}

// A set-group-ID broker takes no socket passed to it, so a hardened build
// writes no socket units: its user service starts with the session, and the
// broker makes its own sockets.
TEST(BrokerUnits, AHardenedBuildHasNoSocketUnitsAndStartsWithTheSession) {
  TemporaryFolder folder;
  auto generated = generateUnits(folder.path(), "TEAM42", "com.example.orvo", "orvo-broker");
  ASSERT_EQ(generated.status, 0) << generated.errors;
  EXPECT_FALSE(fs::exists(folder.path() / "com.example.orvo.broker-publish.socket"));
  EXPECT_FALSE(fs::exists(folder.path() / "com.example.orvo.broker-lookup.socket"));
  const auto settings = settingsOf(contents(folder.path() / "com.example.orvo.broker.service"));
  for (const char* socketSetting : {"Sockets=", "Requires=", "After="}) {
    EXPECT_FALSE(hasSetting(settings, socketSetting)) << socketSetting;
  }
  EXPECT_TRUE(hasSetting(settings, "WantedBy=default.target"));
  EXPECT_TRUE(hasSetting(settings, "Restart=on-success"));
}

// A unit's text with the broker it starts replaced by a program that
// exists, as systemd-analyze checks that it does.
std::string withAProgramThatExists(std::string text) {
  constexpr std::string_view kBroker = "/opt/orvo/libexec/orvo-broker";
  text.replace(text.find(kBroker), kBroker.size(), "/bin/true");
  return text;
}

// The system service template, "<brokerID>@.service", which the system's
// manager runs once per user.
bool isSystemTemplate(const fs::path& unit) {
  return unit.filename().string().ends_with("@.service");
}

TEST(BrokerUnits, AreValidSystemdUnitsWhereSystemdAnalyzeIsAvailable) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  TemporaryFolder folder;
  TemporaryFolder runtime;
  ASSERT_EQ(generateUnits(folder.path(), "TEAM42", "com.example.orvo").status, 0);
  std::vector<std::string> arguments{"systemd-analyze", "verify", "--user", "--man=no"};
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().extension() != ".plist" && !isSystemTemplate(entry.path())) {
      arguments.push_back(entry.path().string());
    }
  }
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().extension() != ".service") continue;
    const std::string text = withAProgramThatExists(contents(entry.path()));
    std::ofstream(entry.path(), std::ios::trunc) << text;
  }
  auto verified = testing::runToEnd(
      "/usr/bin/systemd-analyze",
      {arguments, testing::environmentWith({{"XDG_RUNTIME_DIR", runtime.path().string()}}), {}});
  EXPECT_EQ(verified.status, 0) << verified.errors;
  EXPECT_EQ(verified.errors, "");
}

// A user service can sandbox the broker only with settings that need neither
// a namespace nor a capability dropped (the service manager could set those
// up only in a user namespace of the broker's own, from where the kernel
// lets nobody open a peer's /proc/<pid>/exe). A hardened broker must also
// start with its group, so nothing may set no_new_privs: not the setting
// itself, and none that needs a seccomp filter.
TEST(BrokerService, IsSandboxedWithoutLosingItsPeersOrItsGroup) {
  constexpr std::string_view kNeedAUserNamespace[] = {"PrivateUsers=",
                                                      "ProtectSystem=",
                                                      "ProtectHome=",
                                                      "PrivateTmp=",
                                                      "PrivateNetwork=",
                                                      "PrivateIPC=",
                                                      "PrivateMounts=",
                                                      "ProtectProc=",
                                                      "ProcSubset=",
                                                      "ProtectHostname=",
                                                      "ProtectKernelTunables=",
                                                      "ProtectKernelModules=",
                                                      "ProtectKernelLogs=",
                                                      "ProtectControlGroups=",
                                                      "PrivateDevices=",
                                                      "ProtectClock=",
                                                      "CapabilityBoundingSet=",
                                                      "ReadOnlyPaths=",
                                                      "InaccessiblePaths=",
                                                      "DynamicUser="};
  constexpr std::string_view kSetNoNewPrivileges[] = {
      "NoNewPrivileges=yes",      "SystemCallFilter=",   "SystemCallArchitectures=",
      "RestrictAddressFamilies=", "RestrictNamespaces=", "RestrictRealtime=",
      "RestrictSUIDSGID=",        "LockPersonality=",    "MemoryDenyWriteExecute="};
  const std::string service = "com.example.orvo.broker.service";

  const auto unhardened = generatedSettings(service, "");
  const auto hardened = generatedSettings(service, "orvo-broker");
  ASSERT_FALSE(unhardened.empty());
  ASSERT_FALSE(hardened.empty());

  for (const auto* settings : {&unhardened, &hardened}) {
    for (std::string_view setting : kNeedAUserNamespace) {
      EXPECT_FALSE(hasSetting(*settings, setting)) << setting;
    }
    EXPECT_TRUE(hasSetting(*settings, "UMask=0077"));
  }
  for (std::string_view setting : kSetNoNewPrivileges) {
    EXPECT_FALSE(hasSetting(hardened, setting)) << setting;
    EXPECT_TRUE(hasSetting(unhardened, setting)) << setting;
  }
}

// The exposure systemd-analyze rates each service at, which the settings
// above reach: 5.9 unhardened, 9.6 hardened (its scale is tenths, up to 100).
TEST(BrokerService, ExposureStaysWithinItsBoundWhereSystemdAnalyzeIsAvailable) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  TemporaryFolder runtime;
  for (const auto& [group, threshold] : {std::pair{"", "59"}, {"orvo-broker", "96"}}) {
    TemporaryFolder folder;
    ASSERT_EQ(generateUnits(folder.path(), "TEAM42", "com.example.orvo", group).status, 0);
    auto rated =
        testing::runToEnd("/usr/bin/systemd-analyze",
                          {{"systemd-analyze", "security", "--offline=yes", "--user", "--no-pager",
                            std::string("--threshold=") + threshold,
                            (folder.path() / "com.example.orvo.broker.service").string()},
                           testing::environmentWith({{"XDG_RUNTIME_DIR", runtime.path().string()}}),
                           {}});
    EXPECT_EQ(rated.status, 0) << group << ":\n" << rated.output << rated.errors;
  }
}

// The system service runs the broker as the user whose uid names the
// instance, with every namespace and no capability but, in a hardened build,
// CAP_SETGID for the broker to take its group (no_new_privs rules out its
// set-group-ID bit). Left out: what hides a hardened peer's /proc/<pid> from
// the broker or its /proc/<pid>/exe (ProtectProc=, PrivateUsers=), and what
// would remove every IPC object of the user at stop (RemoveIPC=).
TEST(BrokerSystemService, RunsAsTheUserSandboxedWithAtMostTheGroupCapability) {
  const std::string service = "com.example.orvo.broker@.service";
  const auto unhardened = generatedSettings(service, "");
  const auto hardened = generatedSettings(service, "orvo-broker");
  ASSERT_FALSE(unhardened.empty());
  ASSERT_FALSE(hardened.empty());

  for (const auto* settings : {&unhardened, &hardened}) {
    for (std::string_view setting :
         {"User=%i", "Environment=XDG_RUNTIME_DIR=/run/user/%i", "BindsTo=user-runtime-dir@%i",
          "WantedBy=user@%i.service", "NoNewPrivileges=yes", "ProtectSystem=strict",
          "PrivateNetwork=yes", "BindPaths=/run/user/%i", "SystemCallFilter=@system-service"}) {
      EXPECT_TRUE(hasSetting(*settings, setting)) << setting;
    }
    for (std::string_view setting : {"ProtectProc=", "PrivateUsers=", "RemoveIPC="}) {
      EXPECT_FALSE(hasSetting(*settings, setting)) << setting;
    }
  }
  // An empty bounding set: no capability at all.
  EXPECT_NE(std::find(unhardened.begin(), unhardened.end(), "CapabilityBoundingSet="),
            unhardened.end());
  EXPECT_FALSE(hasSetting(unhardened, "AmbientCapabilities="));
  EXPECT_TRUE(hasSetting(hardened, "CapabilityBoundingSet=CAP_SETGID"));
  EXPECT_TRUE(hasSetting(hardened, "AmbientCapabilities=CAP_SETGID"));
}

// systemd-analyze verifies an instance of the system service and rates it
// at an exposure of at most 2.0 (tenths: 20), unhardened and hardened.
TEST(BrokerSystemService, IsValidAndExposedAtMostTwoWhereSystemdAnalyzeIsAvailable) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  for (const char* group : {"", "orvo-broker"}) {
    TemporaryFolder folder;
    ASSERT_EQ(generateUnits(folder.path(), "TEAM42", "com.example.orvo", group).status, 0);
    const fs::path instance = folder.path() / "com.example.orvo.broker@65534.service";
    std::ofstream(instance) << withAProgramThatExists(
        contents(folder.path() / "com.example.orvo.broker@.service"));
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"systemd-analyze", "verify", "--man=no", instance.string()},
          {"systemd-analyze", "security", "--offline=yes", "--no-pager", "--threshold=20",
           instance.string()}}) {
      auto analysed = testing::runToEnd("/usr/bin/systemd-analyze",
                                        {arguments, testing::environmentWith({}), {}});
      EXPECT_EQ(analysed.status, 0) << group << " " << arguments[1] << ":\n"
                                    << analysed.output << analysed.errors;
    }
  }
}

TEST(BrokerUnits, TheLaunchAgentIsNamedBrokerPlistNameAndAdvertisesBothServices) {
  TemporaryFolder folder;
  ASSERT_EQ(generateUnits(folder.path(), "TEAM42", "com.example.orvo").status, 0);
  const OrvoIdentity identity{"TEAM42", "com.example.orvo"};
  auto plist = parsePlist(contents(folder.path() / identity.brokerPlistName()));
  ASSERT_TRUE(plist);
  ASSERT_EQ(plist_get_node_type(plist.get()), PLIST_DICT);
  EXPECT_EQ(stringAt(plist.get(), "Label"), identity.brokerID());
  plist_t services = plist_dict_get_item(plist.get(), "MachServices");
  ASSERT_NE(services, nullptr);
  ASSERT_EQ(plist_get_node_type(services), PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(services), 2u);
  for (const std::string& name : {identity.publishService(), identity.lookupService()}) {
    plist_t advertised = plist_dict_get_item(services, name.c_str());
    ASSERT_NE(advertised, nullptr) << name;
    std::uint8_t yes = 0;
    plist_get_bool_val(advertised, &yes);
    EXPECT_TRUE(yes) << name;
  }
}

TEST(BrokerUnits, RefuseSettingsThatCannotBeNamesAndWriteNothing) {
  const std::pair<const char*, const char*> bad[] = {{"TEAM42", "com.example orvo"},
                                                     {"TEAM42", "com/example"},
                                                     {"TEAM42", ""},
                                                     {"TEAM 42", "com.example.orvo"},
                                                     {"TEAM\"42", "com.example.orvo"},
                                                     {"TEAM-42", "com.example.orvo"},
                                                     {"TEAM_42", "com.example.orvo"}};
  for (const auto& [team, app] : bad) {
    TemporaryFolder folder;
    auto generated = generateUnits(folder.path(), team, app);
    EXPECT_NE(generated.status, 0) << team << " " << app;
    EXPECT_NE(generated.errors.find("CMake Error"), std::string::npos) << generated.errors;
    EXPECT_TRUE(fs::is_empty(folder.path())) << team << " " << app;
  }
}

TEST(BrokerInfoPropertyList, CarriesEveryKeyTheBrokerAndItsBundleNeed) {
  TemporaryFolder folder;
  const fs::path section = folder.path() / "Info.plist";
  auto extracted = testing::runToEnd(
      "/usr/bin/objcopy", {{"objcopy", "-O", "binary", "--only-section=orvo_info_plist",
                            testing::builtTool("orvo-broker").string(), section.string()},
                           testing::environmentWith({}),
                           {}});
  ASSERT_EQ(extracted.status, 0) << extracted.errors;
  auto plist = parsePlist(contents(section));
  ASSERT_TRUE(plist);
  ASSERT_EQ(plist_get_node_type(plist.get()), PLIST_DICT);

  const std::map<std::string, std::string> expected = {
      {"CFBundleIdentifier", std::string(ORVO_APP_BUNDLE_ID) + ".broker"},
      {"CFBundleExecutable", "orvo-broker"},
      {"CFBundleName", "orvo-broker"},
      {"CFBundleShortVersionString", "1.1.1"},
      {"CFBundleVersion", "4"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleDevelopmentRegion", "en"},
      {"LSMinimumSystemVersion", "14.0"},
      // The build's hardening: empty in an unhardened build.
      {"OrvoAppGroup", ORVO_APP_GROUP},
      {"OrvoHelperGroup", ORVO_HELPER_GROUP},
      {"OrvoBrokerGroup", ORVO_BROKER_GROUP},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(stringAt(plist.get(), key.c_str()), value) << key;
  }
  plist_t platforms = plist_dict_get_item(plist.get(), "CFBundleSupportedPlatforms");
  ASSERT_NE(platforms, nullptr);
  ASSERT_EQ(plist_get_node_type(platforms), PLIST_ARRAY);
  ASSERT_EQ(plist_array_get_size(platforms), 1u);
  char* platform = nullptr;
  plist_get_string_val(plist_array_get_item(platforms, 0), &platform);
  EXPECT_STREQ(platform, "MacOSX");
  std::free(platform);
  EXPECT_EQ(plist_dict_get_size(plist.get()), expected.size() + 1);
}

}  // namespace
}  // namespace orvo
