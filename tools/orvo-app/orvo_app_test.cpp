// orvo-app as its users meet it, each program a real process: a signed
// broker, the signed app serving on a store of its own and asking a real
// polkitd (on a private system bus) for consent, the signed client and the
// probe as the helper, and the app's own commands.
//
// The programs run as root here, whom polkitd authorises for every action
// without asking: these tests are about the app's answers, not about the
// user's presence (orvo/platform/polkit's tests type passwords).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvo/base/base64.hpp"
#include "orvo/base/bytes.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/broker/testing/accounts.hpp"
#include "orvo/broker/testing/harness.hpp"
#include "orvo/masking/pattern_index.hpp"
#include "orvo/masking/testing/masking_properties.hpp"
#include "orvo/platform/git/testing/git_commands.hpp"
#include "orvo/platform/polkit/testing/polkit_world.hpp"
#include "orvo/secrettext/value_forms.hpp"
#include "orvo/testing/fifo_writer.hpp"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Finished;
using namespace std::chrono_literals;

constexpr const char* kTeam = "ORVOTEST04";
const std::string kValue = "sk_live_0123456789abcdefghij";

OrvoIdentity testIdentity() { return OrvoIdentity{kTeam, ORVO_APP_BUNDLE_ID}; }

class SignedTools : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<testing::TemporaryFolder>("orvo-app-tools");
    team = std::make_unique<testing::TestTeam>(kTeam);
    const OrvoIdentity identity = testIdentity();
    team->sign(testing::builtTool("orvo-broker"), path("broker"), identity.brokerID());
    team->sign(testing::builtTool("orvo-app"), path("app"), identity.appBundleID);
    team->sign(testing::builtTool("orvo"), path("orvo"), identity.helperID());
    team->sign(testing::builtTool("orvo-probe"), path("probe"), identity.helperID());
  }
  void TearDown() override {
    team.reset();
    folder.reset();
  }
  static fs::path path(const std::string& name) { return folder->path() / name; }

  static inline std::unique_ptr<testing::TemporaryFolder> folder;
  static inline std::unique_ptr<testing::TestTeam> team;
};

const auto* const kSignedTools = ::testing::AddGlobalTestEnvironment(new SignedTools);

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::whyNoWorld()) GTEST_SKIP() << *why;
    world_ = std::make_unique<testing::PolkitWorld>(testIdentity().appBundleID);
    broker_ = std::make_unique<Child>(
        SignedTools::path("broker"),
        Child::Options{{SignedTools::path("broker").string()}, environment(), {}});
    ASSERT_TRUE(testing::waitUntil(
        [&] { return fs::exists(runtime_.servicePath(testIdentity().lookupService())); }));
  }

  std::map<std::string, std::string> environment() const {
    auto environment = runtime_.environment();
    environment["XDG_DATA_HOME"] = data_.path().string();
    environment["HOME"] = data_.path().string();
    return environment;
  }

  // Starts the app and waits until it serves, or gives what it said.
  std::unique_ptr<Child> startApp(std::optional<std::string> bus = std::nullopt) {
    const fs::path app = SignedTools::path("app");
    auto started = std::make_unique<Child>(
        app, Child::Options{{app.string(), "serve", "--system-bus", bus.value_or(world_->address())},
                            environment(),
                            {}});
    const fs::path control =
        runtime_.servicePath(testIdentity().teamID + "." + testIdentity().appBundleID + ".control");
    EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(control) || !started->running(); }));
    // Published once the broker names an endpoint to the helper.
    EXPECT_TRUE(testing::waitUntil([&] { return run("probe", {"lookup"}).status == 0; }));
    return started;
  }

  Finished run(const std::string& program, const std::vector<std::string>& words,
               const std::string& input = "") {
    const fs::path executable = SignedTools::path(program);
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    if (input.empty()) return testing::runToEnd(executable, {argv, environment(), {}});
    Child child(executable, Child::Options{argv, environment(), {}});
    child.writeLine(input);
    child.closeInput();
    Finished finished;
    finished.output = child.allOutput(30s);
    finished.errors = child.allErrors(5s);
    finished.status = child.waitForExit(10s).value_or(-1);
    return finished;
  }

  fs::path storeFile() const {
    return data_.path() / "orvo" / (std::to_string(::getuid()) + ".store");
  }

  testing::RuntimeFolder runtime_{"orvo-app-runtime"};
  testing::TemporaryFolder data_{"orvo-app-data"};
  std::unique_ptr<testing::PolkitWorld> world_;
  std::unique_ptr<Child> broker_;
};

TEST_F(AppProcessTest, KeysGoInUseAndComeOutThroughTheRealBrokerAndApp) {
  auto app = startApp();
  const Finished empty = run("orvo", {"status"});
  EXPECT_EQ(empty.status, 0) << empty.errors;
  EXPECT_EQ(empty.output, "Connected to Orvo.\n0 keys that agents can use.\n");

  const Finished added = run("app", {"add", "shop/stripe", "--folder", "/work/shop"}, kValue);
  ASSERT_EQ(added.status, 0) << added.errors;
  EXPECT_EQ(added.output, "Stored orvo://shop/stripe.\n");
  EXPECT_EQ(fileBytes(storeFile()).find(kValue), std::string::npos) << "the store is not sealed";

  const Finished keys = run("app", {"keys", "--cwd", "/work/shop/web"});
  EXPECT_EQ(keys.output, "orvo://shop/stripe  (folder /work/shop)  [this folder]\n");
  EXPECT_EQ(run("orvo", {"status"}).output, "Connected to Orvo.\n1 key that agents can use.\n");

  const std::string runRequest =
      R"({"run":{"_0":{"command":"npm run deploy","cwd":"/work/shop",)"
      R"("env":{"STRIPE_KEY":"orvo:\/\/shop\/stripe"},"client":{"via":"test"}}}})";
  const Finished granted = run("probe", {"perform", runRequest});
  ASSERT_EQ(granted.status, 0) << granted.errors;
  EXPECT_NE(granted.output.find("\"grant\""), std::string::npos) << granted.output;

  const Finished approvals = run("app", {"approvals"});
  EXPECT_NE(approvals.output.find("1. npm run deploy\n   in /work/shop\n"), std::string::npos)
      << approvals.output;
  EXPECT_EQ(run("app", {"approvals", "revoke", "all"}).output, "Revoked 1 approval.\n");

  const std::string scan = R"({"scan":{"_0":{"kind":"toolOutput","texts":[")" +
                           base64::encode(toBytes(kValue)) + R"("],"client":{"via":"test"}}}})";
  const Finished scanned = run("probe", {"perform", scan});
  ASSERT_EQ(scanned.status, 0) << scanned.errors;
  EXPECT_NE(scanned.output.find("orvo:\\/\\/shop\\/stripe"), std::string::npos) << scanned.output;

  EXPECT_EQ(run("app", {"pending"}).output, "No question waits for your answer.\n");
  const Finished wrongPending = run("app", {"pending", "now"});
  EXPECT_EQ(wrongPending.status, 64);
  EXPECT_TRUE(wrongPending.errors.starts_with("usage: orvo-app pending\n")) << wrongPending.errors;

  const Finished deleted = run("app", {"delete", "shop/stripe"});
  EXPECT_EQ(deleted.status, 0) << deleted.errors;
  EXPECT_EQ(run("app", {"keys"}).output, "No keys are stored.\n");
}

TEST_F(AppProcessTest, WithoutPolkitEveryChangeIsDeclinedWithTheReason) {
  auto app = startApp("unix:path=/nonexistent/bus");
  const Finished added = run("app", {"add", "shop/stripe"}, kValue);
  EXPECT_EQ(added.status, 77) << added.output;
  EXPECT_TRUE(added.errors.starts_with("orvo-app: ")) << added.errors;
  EXPECT_EQ(run("app", {"keys"}).output, "No keys are stored.\n");
}

TEST_F(AppProcessTest, AStoreThatCannotBeReadStopsTheAppAndStaysAsItWas) {
  fs::create_directories(storeFile().parent_path());
  std::ofstream(storeFile(), std::ios::binary) << "not a store at all, but someone's file";
  const std::string before = fileBytes(storeFile());
  const fs::path app = SignedTools::path("app");
  const Finished stopped = testing::runToEnd(
      app, {{app.string(), "serve", "--system-bus", world_->address()}, environment(), {}});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.errors.find("cannot open the key store " + storeFile().string()),
            std::string::npos)
      << stopped.errors;
  EXPECT_NE(stopped.errors.find("it was left as it is"), std::string::npos);
  EXPECT_EQ(fileBytes(storeFile()), before);
}

// No exact form of `value` (itself, its Base64, percent-encoding, JSON
// escaping, hex) and no window of it stands in `text`.
void expectNoFormOrWindowOf(const std::string& value, const std::string& text) {
  const masking::Secret secret{"key", toBytes(value)};
  EXPECT_FALSE(masking::testing::holdsPattern({&secret, 1}, toBytes(text))) << text;
}

// Every way the key could show in output: itself, each of its windows
// (the masking engine's, 16 bytes), Base64 and hex.
void expectNoFormOfTheKey(const std::string& text) {
  expectNoFormOrWindowOf(kValue, text);
  EXPECT_EQ(text.find(kValue), std::string::npos) << text;
  for (std::size_t at = 0; at + 16 <= kValue.size(); ++at) {
    EXPECT_EQ(text.find(kValue.substr(at, 16)), std::string::npos) << "window at " << at << ": " << text;
  }
  EXPECT_EQ(text.find(base64::encode(toBytes(kValue)).substr(0, 20)), std::string::npos) << text;
  std::string hex;
  for (const unsigned char c : kValue) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(text.find(hex.substr(0, 20)), std::string::npos) << text;
}

class ExecThroughTheApp : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (IsSkipped()) return;
    app_ = startApp();
    ASSERT_EQ(run("app", {"add", "shop/stripe"}, kValue).status, 0);
  }
  Finished exec(const std::vector<std::string>& tail) {
    std::vector<std::string> words{"exec", "--env", "K=shop/stripe"};
    words.insert(words.end(), tail.begin(), tail.end());
    return run("orvo", words);
  }
  std::unique_ptr<Child> app_;
};

TEST_F(ExecThroughTheApp, TheCommandGetsTheKeyAndNoFormOfItComesOut) {
  const Finished printed = exec({"--", "sh", "-c",
                                 "printenv K; printf %s \"$K\" | base64; printf %s \"$K\" | od -An -tx1 "
                                 "| tr -d ' \\n'; echo; printf %s \"$K\" | xxd -p; "
                                 "[ \"$K\" = '" + kValue + "' ] && exit 3"});
  EXPECT_EQ(printed.status, 3) << printed.errors;
  expectNoFormOfTheKey(printed.output);
  EXPECT_NE(printed.output.find("[orvo:orvo://shop/stripe]"), std::string::npos) << printed.output;

  const Finished slowly = exec(
      {"--", "sh", "-c", "printf %s \"$K\" | fold -w1 | while read -r c; do printf %s \"$c\"; "
                         "sleep 0.001; done; echo"});
  EXPECT_EQ(slowly.status, 0) << slowly.errors;
  expectNoFormOfTheKey(slowly.output);

  const Finished apart = exec({"--", "sh", "-c", "echo out; echo \"$K\" >&2"});
  EXPECT_EQ(apart.output, "out\n");
  EXPECT_NE(apart.errors.find("[orvo:orvo://shop/stripe]"), std::string::npos) << apart.errors;
  expectNoFormOfTheKey(apart.errors);
}

TEST_F(ExecThroughTheApp, AKeyThatJqPrintsUrlEncodedIsMasked) {
  if (::access("/usr/bin/jq", X_OK) != 0) {
    GTEST_SKIP() << "jq is missing (scripts/install-dependencies.sh installs it)";
  }
  // Characters that URL-encoding changes, so that its form is not the key.
  const std::string value = "pk+live/0123456789=abcdef&ghij?k";
  const std::string encoded = "pk%2Blive%2F0123456789%3Dabcdef%26ghij%3Fk";
  ASSERT_EQ(run("app", {"add", "shop/url"}, value).status, 0);
  const std::string script = "printf %s \"$U\" | jq -R @uri; printf '%s\\n' \"$U\" | jq -Rr @uri";
  // Without Orvo, jq prints the encoded key.
  const Finished plain =
      testing::runToEnd("/bin/sh", {{"sh", "-c", script}, testing::environmentWith({{"U", value}}), {}});
  EXPECT_EQ(plain.output, "\"" + encoded + "\"\n" + encoded + "\n");

  const Finished masked = run("orvo", {"exec", "--env", "U=shop/url", "--", "sh", "-c", script});
  EXPECT_EQ(masked.status, 0) << masked.errors;
  EXPECT_EQ(masked.output, "\"[orvo:orvo://shop/url]\"\n[orvo:orvo://shop/url]\n");
  expectNoFormOrWindowOf(value, masked.output + masked.errors);
}

// Key i of the bulk test: 40 bytes, no run of which stands in another key.
std::string bulkValue(int i) {
  std::string value = "sk_bulk_" + std::to_string(i) + "_";
  std::uint32_t state = 2654435761u * static_cast<std::uint32_t>(i + 1);
  while (value.size() < 40) {
    state = state * 1664525u + 1013904223u;
    value += static_cast<char>('a' + (state >> 24) % 26);
  }
  return value;
}

// The size of the filler around the keys.
constexpr std::size_t kBulkOutputBytes = std::size_t{100} << 20;

TEST_F(ExecThroughTheApp, OutputWithAHundredKeysComesThroughByteIdenticalWhereNoKeyStands) {
  constexpr int kKeys = 100;
  std::vector<std::string> exec{"exec"};
  std::vector<std::string> generator{ORVO_KEYED_OUTPUT, std::to_string(kBulkOutputBytes)};
  std::map<std::string, std::string> values, masks;
  for (int i = 0; i < kKeys; ++i) {
    const std::string name = "key" + std::to_string(i);
    const std::string variable = "K" + std::to_string(i);
    ASSERT_EQ(run("app", {"add", "bulk/" + name}, bulkValue(i)).status, 0) << name;
    exec.insert(exec.end(), {"--env", variable + "=bulk/" + name});
    generator.push_back(variable);
    values[variable] = bulkValue(i);
    masks[variable] = "[orvo:orvo://bulk/" + name + "]";
  }
  exec.push_back("--");
  exec.insert(exec.end(), generator.begin(), generator.end());

  // The SHA-256 of what `words` prints, and the pipeline's status.
  const auto digestOf = [&](std::vector<std::string> words,
                            const std::map<std::string, std::string>& variables) {
    words.insert(words.begin(), {"bash", "-c", "set -o pipefail; \"$@\" | sha256sum", "bash"});
    auto environment = this->environment();
    for (const auto& [name, value] : variables) environment[name] = value;
    return testing::runToEnd("/bin/bash", {words, environment, {}}, 120s);
  };
  exec.insert(exec.begin(), SignedTools::path("orvo").string());
  const Finished masked = digestOf(exec, {});
  const Finished expected = digestOf(generator, masks);
  const Finished unmasked = digestOf(generator, values);
  ASSERT_EQ(masked.status, 0) << masked.errors;
  ASSERT_EQ(expected.status, 0) << expected.errors;
  EXPECT_EQ(masked.output, expected.output);
  EXPECT_NE(unmasked.output, expected.output) << "the keys did not stand in the output";
}

TEST_F(ExecThroughTheApp, TheExitStatusIsTheCommandsOrItsSignalsAndTheTimeLimitHolds) {
  EXPECT_EQ(exec({"--", "sh", "-c", "kill -TERM $$"}).status, 128 + 15);
  const Finished stubborn =
      exec({"--timeout", "1", "--", "sh", "-c", "trap '' TERM; sleep 30"});
  EXPECT_EQ(stubborn.status, 128 + 9) << stubborn.errors;
  EXPECT_EQ(exec({"--", "/nonexistent/program"}).status, 127);
}

// The bytes of each writable mapping of `pid` (its heap, its threads'
// stacks, its anonymous memory, the program's own data), read through
// /proc/PID/mem, as root may read any process's; a mapping that cannot be
// read (the kernel's own) is left out, and so is one of terabytes, which
// only a sanitizer's shadow memory is.
std::vector<std::string> writableMemoryOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(memory, 0) << "cannot open " << proc << "/mem";
  std::vector<std::string> regions;
  std::istringstream maps(testing::fileContents(proc + "/maps"));
  for (std::string line; memory >= 0 && std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.size() < 2 || permissions[1] != 'w') continue;
    const std::size_t dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin >= std::uint64_t{1} << 40) continue;
    std::string region(end - begin, '\0');
    const ssize_t read = ::pread(memory, region.data(), region.size(), static_cast<off_t>(begin));
    if (read > 0) regions.push_back(region.substr(0, static_cast<std::size_t>(read)));
  }
  if (memory >= 0) ::close(memory);
  return regions;
}

// How often `needle` stands in the regions, overlapping occurrences each
// counted.
std::size_t occurrences(const std::vector<std::string>& regions, std::string_view needle) {
  std::size_t count = 0;
  for (const std::string& region : regions) {
    for (auto at = region.find(needle); at != std::string::npos; at = region.find(needle, at + 1)) {
      ++count;
    }
  }
  return count;
}

TEST_F(ExecThroughTheApp, OnceTheCommandRunsTheClientHoldsTheKeyOnlyInTheMaskersPatterns) {
  // A key that no library holds a piece of (as one does "0123456789abcdef"),
  // whose Base64 has "+" and "/", which the grant's JSON escapes; long, so
  // that a freed block keeps pieces of it past what the allocator writes
  // over, and that copies made through vector registers show.
  const std::string value =
      "sk_live_?e7A??RR2kCThVi>admGdyzPtyTXNfRxW?dTiHzkySWUajzA~rnCgpfoJagJ"
      "VYBpGDRZyyEYq9YLFQ8nykV3sVm?";
  const std::string encoded = base64::encode(toBytes(value));
  ASSERT_EQ(
      encoded,
      "c2tfbGl2ZV8/ZTdBPz9SUjJrQ1RoVmk+YWRtR2R5elB0eVRYTmZSeFc/ZFRpSHpreVNXVWFqekF+cm5DZ3Bmb0ph"
      "Z0pWWUJwR0RSWnl5RVlxOVlMRlE4bnlrVjNzVm0/");
  ASSERT_EQ(run("app", {"add", "shop/wiped"}, value).status, 0);
  const fs::path orvo = SignedTools::path("orvo");
  Child client(orvo, Child::Options{{orvo.string(), "exec", "--env", "K=shop/wiped", "--", "sh",
                                     "-c", "echo started; read line"},
                                    environment(),
                                    {}});
  ASSERT_EQ(client.readLine(30s), "started");
  const std::vector<std::string> memory = writableMemoryOf(client.pid());
  client.writeLine("done");
  client.closeInput();
  EXPECT_EQ(client.waitForExit(10s), 0) << client.allErrors();

  // What the masker must hold to find the key: each of its patterns once,
  // in one buffer in their sorted order, as the client's PatternIndex
  // keeps them. A form or window may also stand inside a longer pattern
  // (a window inside the value), so the bound of each is how often it
  // stands in that buffer.
  const masking::Secret secret{"orvo://shop/wiped", toBytes(value)};
  const masking::PatternIndex patterns({&secret, 1});
  std::string kept;
  for (std::uint32_t i = 0; i < patterns.patternCount(); ++i) kept += asChars(patterns.pattern(i));

  std::ostringstream counts;
  const auto expectAtMostTheMaskers = [&](const std::string& what, std::string_view pattern) {
    const std::size_t found = occurrences(memory, pattern);
    const std::size_t bound = occurrences({kept}, pattern);
    counts << what << " " << found << "/" << bound << "; ";
    EXPECT_LE(found, bound) << what << " \"" << pattern << "\" stands " << found
                            << " times in the client's memory, the masker's patterns hold it "
                            << bound << " times";
  };
  const std::vector<Bytes> forms = ValueForms::exactForms(toBytes(value));
  for (std::size_t i = 0; i < forms.size(); ++i) {
    expectAtMostTheMaskers("form " + std::to_string(i), asChars(forms[i]));
  }
  for (const ValueForms::Window& window : ValueForms::windows(toBytes(value))) {
    expectAtMostTheMaskers("window " + std::to_string(window.position), asChars(window.bytes));
  }
  // Pieces of the Base64 too, as a freed block keeps all but its first
  // bytes, which the allocator writes over.
  for (std::size_t at = 0; at + ValueForms::windowSize <= encoded.size(); ++at) {
    expectAtMostTheMaskers("Base64 window " + std::to_string(at),
                           std::string_view(encoded).substr(at, ValueForms::windowSize));
  }
  // The grant as the app wrote it: a value as a JSON string, its "/"
  // escaped, and its field.
  std::string quoted = "\"";
  for (const char c : encoded) quoted += c == '/' ? std::string("\\/") : std::string(1, c);
  quoted += '"';
  counts << "quoted Base64 " << occurrences(memory, quoted) << "; ";
  counts << "\"secrets\" " << occurrences(memory, "\"secrets\":{") << "; ";
  EXPECT_EQ(occurrences(memory, quoted), 0u) << "the grant's text is left";
  EXPECT_EQ(occurrences(memory, "\"secrets\":{"), 0u) << "the grant's text is left";
  RecordProperty("occurrences", counts.str());
  // The masker's own copy is found: the memory was read.
  EXPECT_GE(occurrences(memory, value), 1u) << counts.str();
}

TEST_F(ExecThroughTheApp, AMissingKeyOrAWrongLineIsRefused) {
  const Finished missing = run("orvo", {"exec", "--env", "K=shop/nope", "--", "true"});
  EXPECT_EQ(missing.status, 77);
  EXPECT_NE(missing.errors.find("No key orvo://shop/nope"), std::string::npos) << missing.errors;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"exec", "true"},
                                                {"exec", "--env", "K", "--", "true"},
                                                {"exec", "--timeout", "soon", "--", "true"},
                                                {"exec", "--"}}) {
    EXPECT_EQ(run("orvo", words).status, 64) << words.back();
  }
}

TEST_F(ExecThroughTheApp, ADotEnvGivesItsReferencesAndItsPlainLines) {
  const fs::path folder = data_.path() / "project";
  fs::create_directories(folder);
  std::ofstream(folder / ".env") << "PLAIN=hello\nK=orvo://shop/stripe\n";
  const fs::path orvo = SignedTools::path("orvo");
  const Finished ran = testing::runToEnd(
      "/bin/sh", {{"sh", "-c", "cd '" + folder.string() + "' && exec '" + orvo.string() +
                                   "' exec -- sh -c 'echo $PLAIN; echo $K'"},
                  environment(),
                  {}});
  EXPECT_EQ(ran.status, 0) << ran.errors;
  EXPECT_EQ(ran.output, "hello\n[orvo:orvo://shop/stripe]\n");
}

// Claude Code's PostToolUse of a Bash command that printed the key.
std::string claudeBashEvent(const std::string& key) {
  std::string event = fileBytes(fs::path(ORVO_SOURCE_DIR) /
                                "orvo/hookrunner/testdata/claude-code/post_tool_use_bash.json");
  event.replace(event.find("{{KEY}}"), 7, key);
  return event;
}

TEST_F(ExecThroughTheApp, AHookMasksTheKeyInTheAgentsOwnShape) {
  const Finished masked = run("orvo", {"hook"}, claudeBashEvent(kValue));
  EXPECT_EQ(masked.status, 0) << masked.errors;
  EXPECT_NE(masked.output.find("\"hookSpecificOutput\""), std::string::npos) << masked.output;
  EXPECT_NE(masked.output.find("[orvo:orvo://shop/stripe]"), std::string::npos) << masked.output;
  expectNoFormOfTheKey(masked.output + masked.errors);

  const Finished clean = run("orvo", {"hook"}, claudeBashEvent("nothing secret here"));
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.output.find("hookSpecificOutput"), std::string::npos) << clean.output;
}

TEST_F(AppProcessTest, AHookWithoutTheAppLetsTheAgentGoOnAndWarns) {
  const Finished unmasked = run("orvo", {"hook", "--agent", "codex"}, claudeBashEvent(kValue));
  EXPECT_EQ(unmasked.status, 0);
  EXPECT_NE(unmasked.output.find("systemMessage"), std::string::npos) << unmasked.output;
}

TEST_F(ExecThroughTheApp, ImportStoresTheKeysThenRewritesTrashesOrKeepsTheFile) {
  const fs::path project = data_.path() / "web";
  fs::create_directories(project);
  const std::string original =
      "# keys\nAPI_KEY=sk_test_abcdefghijklmnop\nPORT=3000\nREF=orvo://shop/stripe\n";
  std::ofstream(project / ".env") << original;

  const Finished replaced = run("orvo", {"import", (project / ".env").string(), "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.errors;
  // PORT's value is too short to be a key Orvo could mask, so it stays.
  EXPECT_TRUE(replaced.output.starts_with("Imported 1 key into the project web.\n")) << replaced.output;
  EXPECT_EQ(fileBytes(project / ".env"),
            "# keys\nAPI_KEY=orvo://web/API_KEY\nPORT=3000\nREF=orvo://shop/stripe\n");
  EXPECT_NE(run("app", {"keys"}).output.find("orvo://web/API_KEY  (folder " + project.string()),
            std::string::npos);
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(project)) {
    if (entry.path().filename().string().starts_with(".env.orvo-backup-")) {
      ++backups;
      EXPECT_EQ(fileBytes(entry.path()), original);
    }
  }
  EXPECT_EQ(backups, 1);

  std::ofstream(project / "other.env") << "TOKEN=t0k3n-0123456789abcdef\n";
  const Finished kept = run("orvo", {"import", (project / "other.env").string()});
  EXPECT_EQ(kept.status, 0) << kept.errors;
  EXPECT_NE(kept.errors.find("--replace"), std::string::npos) << kept.errors;
  EXPECT_TRUE(fs::exists(project / "other.env"));

  const Finished trashed = run("orvo", {"import", (project / "other.env").string(), "--trash"});
  EXPECT_EQ(trashed.status, 0) << trashed.errors;
  EXPECT_FALSE(fs::exists(project / "other.env"));
  EXPECT_EQ(fileBytes(data_.path() / "Trash/files/other.env"), "TOKEN=t0k3n-0123456789abcdef\n");
  EXPECT_TRUE(fileBytes(data_.path() / "Trash/info/other.env.trashinfo")
                  .starts_with("[Trash Info]\nPath=" + project.string() + "/other.env\n"));

  EXPECT_EQ(run("orvo", {"import", project.string()}).status, 66) << "a folder is no .env file";
}

TEST_F(ExecThroughTheApp, ScanFindsTheKeyAndExitsOneOrZero) {
  const fs::path tree = data_.path() / "tree";
  fs::create_directories(tree / "clean");
  std::ofstream(tree / "notes.md") << "a line\n" << base64::encode(toBytes(kValue)) << "\n";
  std::ofstream(tree / "clean" / "readme") << "nothing here\n";
  const Finished found = run("orvo", {"scan", tree.string()});
  EXPECT_EQ(found.status, 1) << found.errors;
  EXPECT_EQ(found.output, "Found orvo://shop/stripe in " + (tree / "notes.md").string() + ", line 2\n");
  expectNoFormOfTheKey(found.output + found.errors);
  EXPECT_NE(run("app", {"keys"}).output.find("[exposed: replace it]"), std::string::npos);
  EXPECT_EQ(run("orvo", {"scan", (tree / "clean").string()}).status, 0);
}

// What a terminal shows of `bytes`: each line as the cursor left it, after
// carriage returns, erasures to the end of the line (ESC [ K) and line feeds.
std::string screenOf(const std::string& bytes) {
  std::vector<std::string> lines{""};
  std::size_t column = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string& line = lines.back();
    if (bytes[at] == '\r') {
      column = 0;
    } else if (bytes[at] == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (bytes.compare(at, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), column));
      at += 2;
    } else {
      if (column < line.size()) {
        line[column] = bytes[at];
      } else {
        line.resize(column);
        line += bytes[at];
      }
      ++column;
    }
  }
  std::string shown;
  for (const std::string& line : lines) shown += line + "\n";
  return shown;
}

// Whether the process `pid` holds a descriptor of anything under `folder`:
// a scan holds the folders it walks through open, and the file it reads.
bool holdsAnythingUnder(pid_t pid, const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(folder.string())) return true;
  }
  return false;
}

// A tree far larger than a test waits to scan, made at once: one file of
// text without a key, of 16 MiB, under 4000 names (hard links), 64 GiB to
// read in all, since the scan reads every name.
fs::path hugeTree(const fs::path& where) {
  fs::create_directories(where);
  std::string text;
  for (int line = 0; text.size() < (std::size_t{16} << 20); ++line) {
    text += "line " + std::to_string(line) + " of a file that holds no key at all\n";
  }
  std::ofstream(where / "file0.txt", std::ios::binary) << text;
  for (int i = 1; i < 4000; ++i) {
    fs::create_hard_link(where / "file0.txt", where / ("file" + std::to_string(i) + ".txt"));
  }
  return where;
}

// A pseudo-terminal for a child's standard error: what the child writes
// there is read on the test's side, as a terminal would show it.
class Terminal {
 public:
  Terminal() {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    master_.reset(master);
    slave_.reset(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  int childSide() const { return slave_.get(); }
  // Once the child has it: the terminal ends when the child's copy closes.
  void handedOver() { slave_.reset(); }

  // Reads until `text` has come (true) or `limit` has passed, or the
  // terminal has ended (false).
  bool readUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (bytes_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) return false;
    }
    return true;
  }
  // Everything it showed, once every writer has closed it (or `limit` passed).
  const std::string& all(std::chrono::milliseconds limit = 10s) {
    readUntil(std::string(1, '\0'), limit);  // no NUL comes: read to the end
    return bytes_;
  }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd ready{master_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    char block[4096];
    const ssize_t got = ::read(master_.get(), block, sizeof block);
    if (got <= 0) return false;  // EIO once the last writer has gone
    bytes_.append(block, static_cast<std::size_t>(got));
    return true;
  }

  platform::os::UniqueFd master_, slave_;
  std::string bytes_;
};

// A scan of a tree far larger than the test waits for: at a terminal it
// says how long it has run; Ctrl-C (SIGINT) erases that line and ends the
// client as the signal does; and the app, whose asker has gone, stops
// scanning well before the tree's end and answers the next scan.
TEST_F(ExecThroughTheApp, AScanAtATerminalShowsItRunsAndCtrlCEndsItAndTheAppsScan) {
  const fs::path huge = hugeTree(data_.path() / "huge");
  const fs::path orvo = SignedTools::path("orvo");
  Terminal terminal;
  Child scan(orvo, Child::Options{{orvo.string(), "scan", huge.string()},
                                  environment(),
                                  {{terminal.childSide(), 2}}});
  terminal.handedOver();
  ASSERT_TRUE(terminal.readUntil("orvo: scanning… 1s (Ctrl-C stops it)")) << terminal.all(1s);
  ASSERT_TRUE(terminal.readUntil("orvo: scanning… 2s (Ctrl-C stops it)")) << terminal.all(1s);
  // The app holds a file of the tree only while it reads one: between two it
  // may hold none, the longer so on a slow machine.
  EXPECT_TRUE(testing::waitUntil([&] { return holdsAnythingUnder(app_->pid(), huge); }, 10s))
      << "the app is not scanning the tree";

  scan.signal(SIGINT);
  EXPECT_EQ(scan.waitForExit(10s), 128 + SIGINT);
  const std::string shown = screenOf(terminal.all());
  EXPECT_EQ(shown, "\n") << "the status line is left on the terminal: " << shown;
  EXPECT_EQ(scan.allOutput(), "");
  EXPECT_TRUE(testing::waitUntil([&] { return !holdsAnythingUnder(app_->pid(), huge); }, 10s))
      << "the app went on scanning for a client that had gone";

  fs::create_directories(data_.path() / "small");
  std::ofstream(data_.path() / "small" / "readme") << "nothing here\n";
  EXPECT_EQ(run("orvo", {"scan", (data_.path() / "small").string()}).status, 0);
}

// Without a terminal nothing but the findings and notes is written, and
// SIGTERM ends the client, and so the app's scan, all the same.
TEST_F(ExecThroughTheApp, AScanWithoutATerminalShowsNoStatusLineAndStopsOnSigterm) {
  const fs::path huge = hugeTree(data_.path() / "huge");
  const fs::path orvo = SignedTools::path("orvo");
  Child scan(orvo, Child::Options{{orvo.string(), "scan", huge.string()}, environment(), {}});
  ASSERT_TRUE(testing::waitUntil([&] { return holdsAnythingUnder(app_->pid(), huge); }, 10s));
  // Past the second at which a terminal would have been shown the line.
  std::this_thread::sleep_for(1500ms);
  scan.signal(SIGTERM);
  EXPECT_EQ(scan.waitForExit(10s), 128 + SIGTERM);
  EXPECT_EQ(scan.allErrors(), "");
  EXPECT_EQ(scan.allOutput(), "");
  EXPECT_TRUE(testing::waitUntil([&] { return !holdsAnythingUnder(app_->pid(), huge); }, 10s))
      << "the app went on scanning for a client that had gone";
}

TEST_F(AppProcessTest, ScanWithoutTheAppExits69) {
  EXPECT_EQ(run("orvo", {"scan", data_.path().string()}).status, 69);
}

TEST_F(ExecThroughTheApp, TheMcpServerListsKeysAndRunsACommandWithTheOutputMasked) {
  const fs::path orvo = SignedTools::path("orvo");
  Child server(orvo, Child::Options{{orvo.string(), "mcp"}, environment(), {}});
  server.writeLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                   R"("protocolVersion":"2025-06-18","capabilities":{},)"
                   R"("clientInfo":{"name":"test","version":"1"}}})");
  const auto initialized = server.readLine(10s);
  ASSERT_TRUE(initialized.has_value());
  EXPECT_NE(initialized->find("\"protocolVersion\":\"2025-06-18\""), std::string::npos) << *initialized;
  server.writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  server.writeLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_keys","arguments":{}}})");
  const auto listed = server.readLine(10s);
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->find("orvo://shop/stripe"), std::string::npos) << *listed;

  server.writeLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_with_keys",)"
                   R"("arguments":{"command":"printenv K; printf %s \"$K\" | base64","env":{"K":"shop/stripe"}}}})");
  const auto ran = server.readLine(30s);
  ASSERT_TRUE(ran.has_value());
  EXPECT_NE(ran->find("[orvo:orvo://shop/stripe]"), std::string::npos) << *ran;
  expectNoFormOfTheKey(*ran);
  server.closeInput();
  EXPECT_EQ(server.waitForExit(10s), 0);
}

// The broker, the app and the client as a user who is not root, whom
// polkitd asks for a password (root it authorises without asking): each
// command that asks the app has a pkttyagent of its own, in tmux, and the
// test types the password there. The action file is the package's, which
// names no owner, so polkitd takes no details from the app (it is not
// root): the dialog shows each action's own message.
class AppAsAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testing::whyNoWorld()) GTEST_SKIP() << *why;
    user_ = testing::consentAccount();
    world_ = std::make_unique<testing::PolkitWorld>(testIdentity().appBundleID);
    // The user runs the signed tools and serves on folders of its own.
    const auto searchable = fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(SignedTools::folder->path(), searchable, fs::perm_options::add);
    for (const char* tool : {"broker", "app", "orvo", "probe"})
      fs::permissions(SignedTools::path(tool), searchable, fs::perm_options::add);
    testing::handOver(runtime_.path(), user_);
    testing::handOver(data_.path(), user_);
    broker_ = std::make_unique<Child>(SignedTools::path("broker"),
                                      asUser(SignedTools::path("broker"), {}));
    ASSERT_TRUE(testing::waitUntil(
        [&] { return fs::exists(runtime_.servicePath(testIdentity().lookupService())); }));
    app_ = std::make_unique<Child>(
        SignedTools::path("app"),
        asUser(SignedTools::path("app"), {"serve", "--system-bus", world_->address()}));
    ASSERT_TRUE(testing::waitUntil(
        [&] { return testing::runToEnd(SignedTools::path("probe"),
                                       asUser(SignedTools::path("probe"), {"lookup"}))
                         .status == 0; },
        10s))
        << app_->allErrors(1s);
  }

  // polkitd takes the details of a question, which its dialog shows, only
  // from root or from a user that the action names as its owner: this
  // names the test user, as whom the app runs here, in the world's action
  // file, as an administrator of a machine with one user may.
  void nameTheUserAsOwner() const {
    const std::string appID = testIdentity().appBundleID;
    const fs::path actions = world_->folder() / "actions" / (appID + ".policy");
    std::string text = fileBytes(actions);
    const std::string end = "\n  </action>";
    const std::string owned = "\n    <annotate key=\"org.freedesktop.policykit.owner\">unix-user:" +
                              std::string(testing::kConsentUser) + "</annotate>" + end;
    for (std::size_t at = text.find(end); at != std::string::npos; at = text.find(end, at + owned.size()))
      text.replace(at, end.size(), owned);
    std::ofstream(actions, std::ios::binary | std::ios::trunc) << text;
    // polkitd reads its actions again once it sees the file change.
    const std::string importAction = appID + ".import";
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          return testing::runToEnd("/usr/bin/pkaction",
                                   {{"pkaction", "--verbose", "--action-id", importAction},
                                    testing::environmentWith(
                                        {{"DBUS_SYSTEM_BUS_ADDRESS", world_->address()}}),
                                    {}})
                     .output.find("org.freedesktop.policykit.owner") != std::string::npos;
        },
        10s))
        << text;
  }

  Child::Options asUser(const fs::path& program, std::vector<std::string> words) const {
    auto environment = runtime_.environment();
    environment["XDG_DATA_HOME"] = data_.path().string();
    environment["HOME"] = data_.path().string();
    words.insert(words.begin(), program.string());
    return Child::Options{std::move(words), std::move(environment), {}, user_};
  }

  struct Answered {
    Finished finished;
    std::string screen;  // what the agent's terminal showed
  };

  // Runs the signed `program` with `words` as the user, with `input` on
  // its standard input, and types `password` at the prompt its request
  // brings, once `whilePrompted` has run. The agent is registered for the
  // program's process before it starts: a shell of the user's waits for a
  // line, and then becomes the program (exec keeps its pid).
  Answered runTyping(const std::string& program, const std::vector<std::string>& words,
                     const std::string& password, const std::string& input = "",
                     const std::function<void()>& whilePrompted = {}) {
    std::vector<std::string> shell{"-c", "read go && exec \"$0\" \"$@\"",
                                   SignedTools::path(program).string()};
    shell.insert(shell.end(), words.begin(), words.end());
    Child client("/bin/sh", asUser("/bin/sh", shell));
    // Each agent makes its ready FIFO anew in the world's folder.
    fs::remove(world_->folder() / "agent-ready");
    testing::TtyAgent agent(*world_, user_, client.pid());
    client.writeLine("go");
    if (!input.empty()) client.writeLine(input);
    client.closeInput();
    Answered answered;
    EXPECT_TRUE(agent.waitFor("Password:")) << agent.screen();
    answered.screen = agent.screen();
    if (whilePrompted) whilePrompted();
    agent.type(password);
    answered.finished.output = client.allOutput(30s);
    answered.finished.errors = client.allErrors(5s);
    answered.finished.status = client.waitForExit(10s).value_or(-1);
    return answered;
  }

  fs::path storeFile() const { return data_.path() / "orvo" / (std::to_string(user_.uid) + ".store"); }

  // Runs the signed `program` with `words` as the user.
  Finished runAsUser(const std::string& program, const std::vector<std::string>& words) const {
    return testing::runToEnd(SignedTools::path(program), asUser(SignedTools::path(program), words));
  }

  // A file of the user's, as the user's own .env files are.
  void writeUsersFile(const fs::path& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary) << text;
    testing::handOver(path, user_);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }

  testing::Account user_;
  testing::RuntimeFolder runtime_{"orvo-app-runtime"};
  testing::TemporaryFolder data_{"orvo-app-data"};
  std::unique_ptr<testing::PolkitWorld> world_;
  std::unique_ptr<Child> broker_;
  std::unique_ptr<Child> app_;
};

// The right password imports (which shows that the road works), and a
// wrong one, for a file whose key would replace the stored one, imports
// nothing: the store is as it was, byte for byte, and the file is
// untouched, with no backup beside it. The user is the actions' owner
// here, so the dialog shows what is imported.
TEST_F(AppAsAUser, AWrongPasswordImportsNothing) {
  ASSERT_NO_FATAL_FAILURE(nameTheUserAsOwner());
  const fs::path project = data_.path() / "web";
  fs::create_directories(project);
  testing::handOver(project, user_);
  writeUsersFile(project / ".env", "API_KEY=sk_test_abcdefghijklmnop\n");
  const Answered right = runTyping("orvo", {"import", (project / ".env").string(), "--keep"},
                                   testing::kConsentPassword);
  ASSERT_EQ(right.finished.status, 0) << right.finished.errors << right.screen;
  EXPECT_TRUE(right.finished.output.starts_with("Imported 1 key into the project web.\n"))
      << right.finished.output;
  const std::string storeBefore = fileBytes(storeFile());
  ASSERT_FALSE(storeBefore.empty());

  const std::string other = "API_KEY=sk_live_zyxwvutsrqponmlk\nTOKEN=t0k3n-0123456789abcdef\n";
  writeUsersFile(project / "other.env", other);
  const auto modified = fs::last_write_time(project / "other.env");
  const Answered wrong = runTyping(
      "orvo", {"import", (project / "other.env").string(), "--replace"}, "not the password");
  EXPECT_NE(wrong.screen.find("orvo://web/API_KEY (replaces the stored one)"), std::string::npos)
      << wrong.screen;
  EXPECT_EQ(wrong.screen.find("sk_live_zyxwvutsrqponmlk"), std::string::npos) << wrong.screen;
  EXPECT_EQ(wrong.finished.status, 77) << wrong.finished.errors;
  EXPECT_EQ(wrong.finished.output, "");
  EXPECT_TRUE(wrong.finished.errors.starts_with("orvo: The password was not accepted"))
      << wrong.finished.errors;
  EXPECT_EQ(fileBytes(storeFile()), storeBefore);
  EXPECT_EQ(fileBytes(project / "other.env"), other);
  EXPECT_EQ(fs::last_write_time(project / "other.env"), modified);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(project)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".env", "other.env"}));
}

// What `orvo-app pending` prints before the line that says since when.
std::string pendingUpToSince(const std::string& text) {
  return text.substr(0, text.find("   since:   "));
}

// The dialog of the app as the user cannot show what is asked: it says so,
// in the action's own message, and where to look; `orvo-app pending` shows
// the question while the prompt is up, and nothing once it is answered. The
// right password adds the key and grants a run, which is remembered; a
// wrong one denies the run.
TEST_F(AppAsAUser, TheDialogSaysWhereToLookAndPendingShowsTheQuestionWhileItIsAsked) {
  const std::string folder = (data_.path() / "shop").string();
  Finished whileAdding;
  const Answered added =
      runTyping("app", {"add", "shop/stripe", "--folder", folder}, testing::kConsentPassword,
                kValue, [&] { whileAdding = runAsUser("app", {"pending"}); });
  EXPECT_EQ(added.finished.status, 0) << added.finished.errors << added.screen;
  EXPECT_EQ(added.finished.output, "Stored orvo://shop/stripe.\n");
  EXPECT_NE(added.screen.find("A program asks to add a key to Orvo. To see which key, for which "
                              "folder, run “orvo-app pending” in a terminal of your own."),
            std::string::npos)
      << added.screen;
  EXPECT_EQ(added.screen.find("stripe"), std::string::npos) << added.screen;
  EXPECT_EQ(whileAdding.status, 0) << whileAdding.errors;
  EXPECT_EQ(pendingUpToSince(whileAdding.output),
            "Orvo asks one question at a time; the password dialog asks about the first.\n"
            "1. add  (the password dialog asks about this one)\n"
            "   folder:  " +
                folder +
                "\n"
                "   keys:    orvo://shop/stripe\n"
                "   caller:  orvo-app\n")
      << whileAdding.output;
  EXPECT_TRUE(whileAdding.output.ends_with(" UTC\n")) << whileAdding.output;
  EXPECT_EQ(whileAdding.output.find(kValue), std::string::npos);
  EXPECT_EQ(runAsUser("app", {"pending"}).output, "No question waits for your answer.\n");

  const std::vector<std::string> exec{"exec", "--env", "K=shop/stripe", "--", "printenv", "K"};
  const std::string asked =
      "1. run  (the password dialog asks about this one)\n"
      "   command: printenv K\n"
      "   folder:  " +
      fs::current_path().string() +
      "\n"
      "   keys:    orvo://shop/stripe\n";
  Finished whileRunning;
  const Answered wrong = runTyping("orvo", exec, "not the password", "",
                                   [&] { whileRunning = runAsUser("app", {"pending"}); });
  EXPECT_EQ(wrong.finished.status, 77) << wrong.finished.errors;
  EXPECT_TRUE(wrong.finished.errors.starts_with("orvo: The password was not accepted"))
      << wrong.finished.errors;
  EXPECT_NE(wrong.screen.find("If you allow it, Orvo allows the same command in the same folder "
                              "with the same keys for 8 hours."),
            std::string::npos)
      << wrong.screen;
  EXPECT_NE(whileRunning.output.find(asked), std::string::npos) << whileRunning.output;
  EXPECT_EQ(runAsUser("app", {"pending"}).output, "No question waits for your answer.\n");
  EXPECT_EQ(runAsUser("app", {"approvals"}).output, "No approvals are remembered.\n");

  const Answered right = runTyping("orvo", exec, testing::kConsentPassword);
  EXPECT_EQ(right.finished.status, 0) << right.finished.errors << right.screen;
  EXPECT_EQ(right.finished.output.find(kValue), std::string::npos) << "the output is not masked";
  EXPECT_NE(runAsUser("app", {"approvals"}).output.find("1. printenv K\n"), std::string::npos);
  EXPECT_EQ(runAsUser("app", {"pending"}).output, "No question waits for your answer.\n");
}

// Files that cannot be imported are refused with a clear message before
// anyone is asked (no agent is registered here, so a question would be
// declined with another message): nothing is stored, no file is changed,
// and no FIFO or device is opened for reading, by the client or the app.
TEST_F(AppAsAUser, WhatIsNoReadableUtf8EnvFileIsRefusedAndNothingChanges) {
  const fs::path project = data_.path() / "web";
  fs::create_directories(project);
  testing::handOver(project, user_);
  // Root's own file, which the user may not read.
  std::ofstream(project / "root.env") << "API_KEY=sk_test_abcdefghijklmnop\n";
  fs::permissions(project / "root.env", fs::perms::owner_read | fs::perms::owner_write);
  const std::string latin1 = "API_KEY=sk_test_abcdefghijklmnop\n# caf\xe9\n";
  writeUsersFile(project / "latin1.env", latin1);
  const orvo::testing::FifoWriter fifo(project / "fifo.env");
  const struct {
    fs::path file;
    int status;
    std::string said;    // how the message begins
    std::string reason;  // and what it says of why
  } cases[] = {
      {project / "root.env", 66, "orvo: cannot import " + (project / "root.env").string(),
       "Permission denied"},
      {project, 66, "orvo: cannot import " + project.string(), "not a regular file"},
      {fifo.path(), 66, "orvo: cannot import " + fifo.path().string(), "not a regular file"},
      {"/dev/zero", 66, "orvo: cannot import /dev/zero", "not a regular file"},
      {project / "latin1.env", 77, "orvo: " + (project / "latin1.env").string(),
       "is not UTF-8 text (line 2)"},
  };
  for (const auto& [file, status, said, reason] : cases) {
    const Finished refused = testing::runToEnd(
        SignedTools::path("orvo"),
        asUser(SignedTools::path("orvo"), {"import", file.string(), "--replace"}));
    EXPECT_EQ(refused.status, status) << file << ": " << refused.errors;
    EXPECT_TRUE(refused.errors.starts_with(said)) << file << ": " << refused.errors;
    EXPECT_NE(refused.errors.find(reason), std::string::npos) << file << ": " << refused.errors;
    EXPECT_EQ(refused.output, "") << file;
  }
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
  EXPECT_FALSE(fs::exists(storeFile())) << "a key store was written";
  EXPECT_EQ(fileBytes(project / "latin1.env"), latin1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(project)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo.env", "latin1.env", "root.env"}));
}

// A scan through the app, as the user, of a tree with what cannot or must
// not be read: each place passed over is said on standard error, the rest
// is read, and nothing is found (the store is empty), so it exits 0.
TEST_F(AppAsAUser, AScanSaysWhatItPassedOverAndReadsTheRest) {
  const fs::path tree = data_.path() / "tree";
  const fs::path repository = tree / "repository";
  fs::create_directories(repository);
  testing::runGit(repository, "init -q");
  std::ofstream(repository / "README") << "a shop\n";
  testing::runGit(repository, "add README");
  testing::runGit(repository, "commit -qm start");
  const std::string readme = testing::runGit(repository, "rev-parse HEAD:README");
  const fs::path object = testing::looseObjectFile(repository, readme);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(object, std::ios::trunc) << "broken";
  std::ofstream(tree / "notes.txt") << "nothing secret\n";
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    ASSERT_EQ(::lchown(entry.path().c_str(), user_.uid, user_.gid), 0) << entry.path();
  testing::handOver(tree, user_);
  // Root's own file, which the user may not read, and a FIFO with a writer.
  std::ofstream(tree / "root.txt") << "nothing secret\n";
  fs::permissions(tree / "root.txt", fs::perms::owner_read | fs::perms::owner_write);
  const orvo::testing::FifoWriter fifo(tree / "queue");

  const Finished scanned = testing::runToEnd(
      SignedTools::path("orvo"), asUser(SignedTools::path("orvo"), {"scan", tree.string()}));
  EXPECT_EQ(scanned.status, 0) << scanned.errors;
  EXPECT_EQ(scanned.output, "");
  for (const std::string& note :
       {(tree / "queue").string() +
            ": skipped, not a regular file (FIFOs, sockets and devices are never read)\n",
        (tree / "root.txt").string() + ": could not be read: Permission denied\n",
        "history of " + repository.string() + ": blob " + readme + " (README in commit "}) {
    EXPECT_NE(scanned.errors.find("orvo: " + note), std::string::npos) << note << scanned.errors;
  }
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
}

// The store's folder as the package makes it (root, the app's group, 1770)
// with a user's store in it (the user's own, 0600), and the user's other
// programs, which run without the group: none of them can open, list,
// rename, replace or delete the store. A process with the app's group (as
// the hardened app runs) can open it; another user with the group cannot,
// as the file is not theirs.
TEST(HardenedStoreFolder, NoOtherProgramOfTheUserReachesTheStore) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root to make the folder and the users";
  const auto user = testing::unprivilegedAccount();
  ASSERT_TRUE(user.has_value());
  const gid_t appGroup = testing::ensureGroup(testing::kTestGroups.app);
  testing::TemporaryFolder parent("orvo-store-folder", "/run");
  fs::permissions(parent.path(), fs::perms(0755));
  const fs::path folder = parent.path() / "store";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, appGroup), 0);
  fs::permissions(folder, fs::perms(01770));
  const fs::path store = folder / (std::to_string(user->uid) + ".store");
  std::ofstream(store) << "sealed";
  ASSERT_EQ(::chown(store.c_str(), user->uid, user->gid), 0);
  fs::permissions(store, fs::perms(0600));

  const auto as = [&](const testing::Account& account, const std::string& script) {
    return testing::runToEnd("/bin/sh", {{"sh", "-c", script}, testing::environmentWith({}), {}, account})
        .status;
  };
  const std::string path = "'" + store.string() + "'";
  const std::string inside = "'" + folder.string() + "'";
  const struct {
    const char* what;
    std::string script;
  } attacks[] = {
      {"open", "cat " + path},
      {"list", "ls " + inside},
      {"rename", "mv " + path + " " + path + ".x"},
      {"delete", "rm -f " + path + " && [ ! -e " + path + " ]"},
      {"replace", "echo forged > " + inside + "/new && mv -f " + inside + "/new " + path},
      {"change its mode", "chmod 0644 " + path},
  };
  for (const auto& attack : attacks) {
    EXPECT_NE(as(*user, attack.script), 0) << "the user's program could " << attack.what;
  }
  EXPECT_EQ(testing::fileContents(store), "sealed");

  testing::Account withGroup = *user;
  withGroup.groups = {appGroup};
  EXPECT_EQ(as(withGroup, "cat " + path), 0) << "the app's group reaches the store";
  testing::Account other{65534, 65534, {appGroup}};
  EXPECT_NE(as(other, "cat " + path), 0) << "another user's app opened the store";
  EXPECT_NE(as(other, "mv " + path + " " + path + ".x"), 0) << "another user renamed the store";
}

TEST(AppCommandLine, HelpVersionAndUsage) {
  const fs::path app = testing::builtTool("orvo-app");
  const auto help = testing::runToEnd(app, {{"orvo-app", "--help"}, testing::environmentWith({}), {}});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: orvo-app serve")) << help.output;
  EXPECT_NE(help.output.find("       orvo-app pending\n"), std::string::npos) << help.output;
  const auto version =
      testing::runToEnd(app, {{"orvo-app", "--version"}, testing::environmentWith({}), {}});
  EXPECT_EQ(version.output, "orvo-app " ORVO_VERSION "\n");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"orvo-app"}, {"orvo-app", "--bogus"}}) {
    const auto wrong = testing::runToEnd(app, {words, testing::environmentWith({}), {}});
    EXPECT_EQ(wrong.status, 64);
    EXPECT_TRUE(wrong.errors.starts_with("usage: orvo-app serve")) << wrong.errors;
  }
  const auto unsigned_ =
      testing::runToEnd(app, {{"orvo-app", "keys"}, testing::environmentWith({}), {}});
  EXPECT_EQ(unsigned_.status, 78);
  EXPECT_EQ(unsigned_.errors, "orvo-app: not signed with a team identity\n");
}

}  // namespace
}  // namespace orvo
