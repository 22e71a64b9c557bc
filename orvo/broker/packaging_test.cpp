// The files that have a service manager start orvo-broker, and the Info
// property list embedded in it: generated from the team and app bundle
// identifier settings, they must name the services the broker derives.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/harness.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

std::string contents(const fs::path& path) { return testing::fileContents(path); }

testing::Finished generateUnits(const fs::path& output, const std::string& team,
                                const std::string& app) {
  return testing::runToEnd(
      ORVO_CMAKE_COMMAND,
      {{"cmake", "-DORVO_TEAM_ID=" + team, "-DORVO_APP_BUNDLE_ID=" + app,
        "-DORVO_BROKER_PROGRAM=/opt/orvo/libexec/orvo-broker", "-DOUTPUT_DIR=" + output.string(),
        "-P", std::string(ORVO_SOURCE_DIR) + "/packaging/BrokerUnits.cmake"},
       testing::environmentWith({}),
       {}});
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

TEST(BrokerUnits, AreValidSystemdUnitsWhereSystemdAnalyzeIsAvailable) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  TemporaryFolder folder;
  TemporaryFolder runtime;
  ASSERT_EQ(generateUnits(folder.path(), "TEAM42", "com.example.orvo").status, 0);
  std::vector<std::string> arguments{"systemd-analyze", "verify", "--user", "--man=no"};
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().extension() != ".plist") arguments.push_back(entry.path().string());
  }
  // systemd-analyze checks that the program exists: point it at one that does.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().extension() != ".service") continue;
    std::string text = contents(entry.path());
    text.replace(text.find("/opt/orvo/libexec/orvo-broker"),
                 std::string_view("/opt/orvo/libexec/orvo-broker").size(), "/bin/true");
    std::ofstream(entry.path(), std::ios::trunc) << text;
  }
  auto verified = testing::runToEnd(
      "/usr/bin/systemd-analyze",
      {arguments, testing::environmentWith({{"XDG_RUNTIME_DIR", runtime.path().string()}}), {}});
  EXPECT_EQ(verified.status, 0) << verified.errors;
  EXPECT_EQ(verified.errors, "");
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
