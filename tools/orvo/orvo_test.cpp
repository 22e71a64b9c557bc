// The orvo command line, run as a real process: help, usage and version,
// the connector's commands on a temporary home, and `status` and `whoami`
// through a real broker with the probe playing the app.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/harness.hpp"
#include "orvo/connector/testing/temp_home.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Finished;

// Signs the tools and also builds the identity the tests use, so both sides derive the same
// service names from it.
constexpr const char* kTeam = "ORVOTEST03";

OrvoIdentity testIdentity() { return OrvoIdentity{kTeam, ORVO_APP_BUNDLE_ID}; }

// The test team and its signed copies of the built tools, made once for the
// program: the client as the helper, the broker, and the probe as the app.
class SignedTools : public ::testing::Environment {
 public:
  // The folder must come first, since client(), broker() and app() build their paths from it, and
  // the team must exist before it can sign.
  void SetUp() override {
    folder = std::make_unique<testing::TemporaryFolder>("orvo-client-tools");
    team = std::make_unique<testing::TestTeam>(kTeam);
    const OrvoIdentity identity = testIdentity();
    team->sign(testing::builtTool("orvo"), client(), identity.helperID());
    team->sign(testing::builtTool("orvo-broker"), broker(), identity.brokerID());
    // The probe is signed as the app, not as the helper, because serve publishes an endpoint, and
    // the broker takes that from the app's identity.
    team->sign(testing::builtTool("orvo-probe"), app(), identity.appBundleID);
  }
  void TearDown() override {
    team.reset();
    folder.reset();
  }
  // These three paths dereference the folder, so they can be used only between SetUp and TearDown,
  // never while the program's globals are being initialised.
  static fs::path client() { return folder->path() / "orvo"; }
  static fs::path broker() { return folder->path() / "orvo-broker"; }
  static fs::path app() { return folder->path() / "probe.app"; }

  // Static, so that tests reach them through the class name, without the instance that GoogleTest
  // holds.
  static inline std::unique_ptr<testing::TemporaryFolder> folder;
  static inline std::unique_ptr<testing::TestTeam> team;
};

// The initialiser registers the environment before main runs the tests; GoogleTest then owns the
// object and deletes it.
const auto* const kSignedTools = ::testing::AddGlobalTestEnvironment(new SignedTools);

class ClientCommandLine : public ::testing::Test {
 protected:
  // Runs the client to its end in this test's own home and runtime folder. By default it is the
  // unsigned build; tests that talk to the broker pass SignedTools::client() instead.
  Finished orvo(const std::vector<std::string>& words,
                std::map<std::string, std::string> changes = {},
                const fs::path& program = testing::builtTool("orvo")) {
    std::vector<std::string> argv{"orvo"};
    argv.insert(argv.end(), words.begin(), words.end());
    // emplace keeps a value that is already there, so the caller's changes win over these
    // defaults: {{"COLUMNS", "40"}} stays 40 and does not become 80. The loop below then
    // overwrites whatever the runtime environment held under the same names.
    changes.emplace("HOME", home_.home().string());
    changes.emplace("COLUMNS", "80");
    changes.emplace("PATH", home_.path("bin").string() + ":/usr/bin:/bin");
    auto environment = runtime_.environment();
    for (const auto& [name, value] : changes) environment[name] = value;
    return testing::runToEnd(program, {argv, environment, {}});
  }

  // GoogleTest builds a new fixture for each test, so an agent connected in one test is not seen
  // by another.
  testing::TempHome home_;
  testing::RuntimeFolder runtime_{"orvo-client-runtime"};
};

TEST_F(ClientCommandLine, HelpTextsFollowTheCatalogAtTheWidthAsked) {
  const Finished overview = orvo({});
  EXPECT_EQ(overview.status, 0);
  EXPECT_TRUE(overview.output.starts_with("orvo uses your keys from Orvo without showing them."));
  EXPECT_EQ(orvo({"help"}).output, overview.output);
  EXPECT_EQ(orvo({"--help"}).output, overview.output);

  // The second line shows the wrapping: six spaces of indent and 31 characters of text make 37 of
  // the 40 columns, and the sentence goes on below.
  const Finished status = orvo({"help", "status"}, {{"COLUMNS", "40"}});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.output.starts_with("  orvo status\n      Checks that Orvo is running and\n"))
      << status.output;
  EXPECT_EQ(orvo({"status", "--help"}, {{"COLUMNS", "40"}}).output, status.output);
  EXPECT_TRUE(orvo({"help", "mcp"}).output.starts_with("orvo mcp: The MCP server"));

  const Finished version = orvo({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "orvo " ORVO_VERSION "\n");
}

TEST_F(ClientCommandLine, WrongCommandLinesGiveUsageOnStandardErrorAnd64) {
  // A near miss gets a suggestion before the usage, while "deploy" below resembles no command and
  // gets none.
  const Finished slip = orvo({"conect", "codex"});
  EXPECT_EQ(slip.status, 64);
  EXPECT_TRUE(slip.errors.starts_with("orvo: \"conect\" is not a command; did you mean \"connect\"?\n"
                                      "usage:\n"))
      << slip.errors;
  EXPECT_EQ(slip.output, "");

  const Finished unknown = orvo({"deploy"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_TRUE(unknown.errors.starts_with("orvo: \"deploy\" is not a command\nusage:\n"));

  const Finished noAgent = orvo({"connect"});
  EXPECT_EQ(noAgent.status, 64);
  // The escapes are the UTF-8 bytes of curly quotation marks. A hex escape runs on through every
  // hex digit after it, so the letter or space that follows must not be one; "o" and a space are
  // fine here.
  EXPECT_EQ(noAgent.errors,
            "usage: orvo connect AGENT [--no-masking]\nRun \xE2\x80\x9Corvo help connect\xE2\x80\x9D "
            "for details.\n");
  EXPECT_EQ(orvo({"help", "nope"}).status, 64);
}

TEST_F(ClientCommandLine, ConnectsAnAgentInTheHomeItIsGiven) {
  const Finished connected = orvo({"connect", "cursor"});
  EXPECT_EQ(connected.status, 0) << connected.errors;
  // The hook command and the server entry name this very client.
  const auto servers = home_.readJSON(".cursor/mcp.json");
  // The client takes its own path from /proc/self/exe, where links are already resolved, so the
  // expected path must be resolved too.
  const std::string client = fs::canonical(testing::builtTool("orvo")).string();
  EXPECT_EQ(servers["mcpServers"]["orvo"]["command"], client);
  const Finished agents = orvo({"agents"});
  EXPECT_EQ(agents.status, 0);
  // Being found and being connected are separate states: connecting works in this bare home
  // although the agent itself is not found there.
  EXPECT_NE(agents.output.find("cursor \u2014 Grok Build (Cursor): not found; connected; masking on\n"),
            std::string::npos)
      << agents.output;
  EXPECT_EQ(orvo({"disconnect", "cursor"}).status, 0);
  EXPECT_EQ(orvo({"hooks", "status"}).status, 1);
}

TEST_F(ClientCommandLine, StatusNamesWhatIsMissing) {
  // Without a signature there is no team identity, so this ends with 77 rather than the 69 of a
  // missing broker.
  const Finished unsigned_ = orvo({"status"});
  EXPECT_EQ(unsigned_.status, 77);

  const Finished noBroker = orvo({"status"}, {}, SignedTools::client());
  EXPECT_EQ(noBroker.status, 69);
  EXPECT_TRUE(noBroker.errors.starts_with("orvo: Orvo is not running: no broker serves "))
      << noBroker.errors;

  // The broker gets the same runtime environment as the client, so both look for the socket in one
  // folder.
  Child broker(SignedTools::broker(),
               Child::Options{{SignedTools::broker().string()}, runtime_.environment(), {}});
  const OrvoIdentity identity = testIdentity();
  // The broker starts alongside the test; without this wait the next client could run before the
  // socket exists and report that no broker serves.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return fs::exists(runtime_.servicePath(identity.lookupService())); }));
  const Finished noApp = orvo({"status"}, {}, SignedTools::client());
  EXPECT_EQ(noApp.status, 69);
  EXPECT_EQ(noApp.errors, "orvo: the broker runs, but the Orvo app does not\n");

  Child app(SignedTools::app(),
            Child::Options{{SignedTools::app().string(), "serve"}, runtime_.environment(), {}});
  // The probe prints this line only after the broker has stored its endpoint, so once it is read
  // the client can no longer find the broker without an app.
  ASSERT_TRUE(app.readLineStartingWith("orvo-probe: serving").has_value());
  const Finished connected = orvo({"status"}, {}, SignedTools::client());
  EXPECT_EQ(connected.status, 0) << connected.errors;
  // The probe answers a list request with an empty set of keys, hence the count of 0.
  EXPECT_EQ(connected.output, "Connected to Orvo.\n0 keys that agents can use.\n");
}

TEST_F(ClientCommandLine, WhoamiNamesTheProgramThatStartedIt) {
  // The unsigned build is enough here, and no broker is started: whoami succeeds without either.
  const Finished whoami = orvo({"whoami"});
  EXPECT_EQ(whoami.status, 0);
  // This test started the client directly, and it is no shell.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The line breaks on both sides make the path match a whole line, not just the beginning of a
  // longer path.
  EXPECT_NE(whoami.output.find("\nIdentifier: " + self + "\n"), std::string::npos)
      << whoami.output;
  EXPECT_TRUE(whoami.output.starts_with("Name: ")) << whoami.output;
}

}  // namespace
}  // namespace orvo
