/*
 * Sends AgentService the requests a client can make and checks three things: the answer, the
 * question put to the user, and what the key store holds afterwards. Every test gets a fresh
 * fixture with store files in its own temporary folder, two keys already added, a scripted user in
 * place of the platform's consent, and a clock that moves only when the test adds to now_.
 * Requests go through the fixture's ask(), which builds the service on first use, and an empty
 * question list shows that the service decided without the user. Dropping service_ and asking
 * again plays a restart on the same store.
 */
#include "orvo/app/agent_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/testing/fifo_writer.hpp"
#include "orvo/testing/temporary_folder.hpp"

namespace orvo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::secrets::MasterKeys;
using platform::secrets::SecretServiceUse;
using platform::secrets::StoreFiles;

// The user, as the tests play them: answers in the order given (yes when
// none is left), and remembers every question.
struct Asked {
  consent::Kind kind;
  consent::Question question;
  Requester requester;
};

class ScriptedUser final : public Consent {
 public:
  // The question is recorded before an answer is chosen, so denied requests count too. Asked holds
  // copies, because the references passed in need not outlive the call.
  ConsentAnswer ask(consent::Kind kind, const consent::Question& question,
                    const Requester& requester) override {
    questions.push_back(Asked{kind, question, requester});
    // Yes by default lets the fixture add its keys unscripted, and lets a test queue one denial
    // and then repeat the request to see it granted.
    if (answers.empty()) return ConsentAnswer::yes();
    ConsentAnswer next = answers.front();
    answers.pop_front();
    return next;
  }
  std::deque<ConsentAnswer> answers;
  std::vector<Asked> questions;
};

// 28 bytes, long enough to be masked; the scan and exposure tests below depend on its exact text.
const std::string kStripe = "sk_live_0123456789abcdefghij";
// Five bytes, under the 8-byte minimum that the grant's note reports, so this value stands for a
// key that cannot be masked.
const std::string kShort = "pin42";

// The leading :: is needed: inside orvo, a plain testing finds orvo::testing, the project's own
// helpers, and not GoogleTest.
class AgentServiceTest : public ::testing::Test {
 protected:
  // The keys are added in a separate void function because GoogleTest's ASSERT macros return from
  // the function they stand in, which a constructor does not allow. All members are initialised by
  // the time this body runs.
  AgentServiceTest() { ensureKeys(); }

  // Builds the service when there is none, reading the store files as they are at that moment. The
  // clock lambda reads now_ at each call, so a test can move time under a running service.
  AgentService& service() {
    if (!service_) {
      service_ = std::make_unique<AgentService>(KeyStore::open(files_, keys_), user_,
                                                [this] { return now_; });
    }
    return *service_;
  }

  // Every request comes from the same made-up process, pid 4242 and uid 1000, without a pidfd; the
  // scripted user only records it.
  AgentResponse ask(AgentRequest::Payload payload) {
    return service().answer(AgentRequest{std::move(payload)}, Requester{4242, 1000});
  }

  // Two keys in the store: shop/stripe (in /work/shop) and shop/pin.
  void ensureKeys() {
    // The order matters: tests take keys()[0] to be shop/stripe and keys()[1] to be shop/pin.
    for (const auto& [name, value, folder] :
         {std::tuple{"stripe", kStripe, std::optional<std::string>("/work/shop")},
          std::tuple{"pin", kShort, std::optional<std::string>()}}) {
      ASSERT_EQ(ask(AddRequest{"shop", name, toBytes(value), folder, ClientInfo{"test"}}).kind(),
                AgentResponse::Case::done);
    }
    // Adding a key asks the user, so the two setup questions are dropped here; otherwise tests
    // that count questions would start at two.
    user_.questions.clear();
  }

  // The defaults give one fixed run. Tests change one part at a time, such as the command, the
  // folder or env, to see whether it still counts as the same run.
  RunRequest stripeRun(std::string command = "npm run deploy",
                       std::string cwd = "/work/shop") const {
    return RunRequest{std::move(command), std::move(cwd),
                      {{"STRIPE_KEY", "orvo://shop/stripe"}}, ClientInfo{"exec"}};
  }

  // Reads the store file itself and not the service's view of it, so that any write which changes
  // the file shows, even if the listed keys stay the same.
  std::string storeBytes() const {
    std::ifstream in(files_.store, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // Declaration order matters from here on: files_ is made from folder_, and keys_ from files_.
  // Destruction runs backwards, so service_ goes first, while the user, the clock and the folder
  // it works with still exist.
  orvo::testing::TemporaryFolder folder_{"orvo-agent-service"};
  StoreFiles files_ = StoreFiles::in(folder_.path());
  MasterKeys keys_{files_, SecretServiceUse::never};
  ScriptedUser user_;
  // A fixed start, so that expiry is reached by adding to now_ and never by waiting.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::unique_ptr<AgentService> service_;
};

TEST_F(AgentServiceTest, ListGivesEveryKeyWithoutItsValueAndTheFolderMatch) {
  // A folder matches when it is the key's folder or lies below it, compared by whole path
  // components: /work/shopping only shares its first letters with /work/shop, and /work is above
  // it. The path is resolved first, so /work/shop/../other counts as /work/other. A relative path
  // or no path matches nothing.
  const struct {
    std::optional<std::string> cwd;
    bool stripeMatches;
  } cases[] = {
      {std::nullopt, false},          {"/work/shop", true},    {"/work/shop/", true},
      {"/work/shop/web/src", true},   {"/work/shopping", false}, {"/work", false},
      {"/work/shop/../other", false}, {"relative/shop", false},
  };
  for (const auto& c : cases) {
    const AgentResponse answer = ask(ListRequest{c.cwd, ClientInfo{"test"}});
    ASSERT_EQ(answer.kind(), AgentResponse::Case::keys);
    const auto& listed = std::get<std::vector<KeyListing>>(answer.payload);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].reference, "orvo://shop/stripe");
    EXPECT_EQ(listed[0].path, "/work/shop");
    EXPECT_EQ(listed[0].matchesCwd, c.stripeMatches) << c.cwd.value_or("(none)");
    // shop/pin was stored without a folder, so no working directory can match it.
    EXPECT_FALSE(listed[1].matchesCwd);
  }
  EXPECT_TRUE(user_.questions.empty()) << "a list asks nobody";
}

TEST_F(AgentServiceTest, RunAsksThenGrantsTheValuesAndSaysWhatCannotBeMasked) {
  RunRequest both = stripeRun();
  both.env["PIN"] = "orvo://shop/pin";
  const AgentResponse answer = ask(both);
  ASSERT_EQ(answer.kind(), AgentResponse::Case::grant);
  const auto& grant = std::get<RunGrant>(answer.payload);
  // env is looked up by variable name and secrets by key reference: the first is what the command
  // receives, the second ties each value to the key it came from.
  EXPECT_EQ(grant.env.at("STRIPE_KEY"), toBytes(kStripe));
  EXPECT_EQ(grant.env.at("PIN"), toBytes(kShort));
  EXPECT_EQ(grant.secrets.at("orvo://shop/stripe"), toBytes(kStripe));
  // Only the five-byte pin earns a note. It is still granted, as the check on PIN above shows.
  ASSERT_EQ(grant.notes.size(), 1U);
  EXPECT_NE(grant.notes[0].find("orvo://shop/pin is shorter than 8 bytes"), std::string::npos);

  // Two keys in one run make one question that names both, not one question per key.
  ASSERT_EQ(user_.questions.size(), 1U);
  const Asked& asked = user_.questions[0];
  EXPECT_EQ(asked.kind, consent::Kind::run);
  EXPECT_EQ(asked.requester.pid, 4242);
  EXPECT_EQ(asked.question.command, "npm run deploy");
  EXPECT_EQ(asked.question.folder, "/work/shop");
  // The pin is listed first although the request was given STRIPE_KEY first, so the order does not
  // follow insertion.
  EXPECT_EQ(asked.question.keys,
            (std::vector<std::string>{"orvo://shop/pin", "orvo://shop/stripe"}));
  EXPECT_EQ(asked.question.caller, "exec");
}

TEST_F(AgentServiceTest, RunRefusesMissingKeysAndWrongReferencesWithoutAsking) {
  RunRequest missing = stripeRun();
  // One unknown key refuses the whole run, although shop/stripe in the same request exists.
  missing.env["OTHER"] = "orvo://shop/nope";
  const AgentResponse refused = ask(missing);
  ASSERT_EQ(refused.kind(), AgentResponse::Case::refused);
  EXPECT_EQ(std::get<std::string>(refused.payload), "No key orvo://shop/nope is stored in Orvo.");

  RunRequest wrong = stripeRun();
  wrong.env["OTHER"] = "shop/stripe";
  EXPECT_EQ(ask(wrong).kind(), AgentResponse::Case::refused);
  EXPECT_TRUE(user_.questions.empty());
}

TEST_F(AgentServiceTest, ADeniedRunGivesTheReasonAndNoValue) {
  // Only one answer is queued, so the second run below gets the default yes. The proof that the
  // denial was not remembered is that a second question was put at all.
  user_.answers.push_back(ConsentAnswer::no("You dismissed the password dialog."));
  const AgentResponse answer = ask(stripeRun());
  ASSERT_EQ(answer.kind(), AgentResponse::Case::denied);
  EXPECT_EQ(std::get<std::string>(answer.payload), "You dismissed the password dialog.");
  // Nothing was remembered: the next run asks again.
  ask(stripeRun());
  EXPECT_EQ(user_.questions.size(), 2U);
}

TEST_F(AgentServiceTest, ARememberedApprovalServesTheSameRunForEightHoursOnly) {
  ASSERT_EQ(ask(stripeRun()).kind(), AgentResponse::Case::grant);
  ASSERT_EQ(user_.questions.size(), 1U);
  ASSERT_EQ(ask(stripeRun()).kind(), AgentResponse::Case::grant);
  EXPECT_EQ(user_.questions.size(), 1U) << "the same run asked again";

  // Each of the four variants differs from the approved run in one part: command, folder, set of
  // keys or calling app. Any one of them is enough to need a new question.
  RunRequest otherKeys = stripeRun();
  otherKeys.env["PIN"] = "orvo://shop/pin";
  RunRequest otherCaller = stripeRun();
  otherCaller.client.caller = CallerApp{"", "org.gnome.Terminal", "Terminal", ""};
  for (const RunRequest& other :
       {stripeRun("npm run other"), stripeRun("npm run deploy", "/work"), otherKeys, otherCaller}) {
    // Counted afresh for each variant, since the variants before it have added questions of their
    // own.
    const std::size_t before = user_.questions.size();
    ask(other);
    EXPECT_EQ(user_.questions.size(), before + 1) << other.command << " in " << other.cwd;
  }

  // The approval is kept in the store: a new app honours it.
  service_.reset();
  // The clock has stood still since the approval, so this is 7:59:59 after it, and the 2 s added
  // below make it 8:00:01. The run served in between does not extend the approval: if it did, the
  // last run would not be asked about.
  now_ += 8h - 1s;
  const std::size_t before = user_.questions.size();
  ask(stripeRun());
  EXPECT_EQ(user_.questions.size(), before) << "a new app asked again within the 8 hours";
  now_ += 2s;
  ask(stripeRun());
  EXPECT_EQ(user_.questions.size(), before + 1) << "an approval outlived its 8 hours";
}

TEST_F(AgentServiceTest, ChangesAskFirstAndADenialLeavesTheStoreByteIdentical) {
  const struct {
    AgentRequest::Payload request;
    consent::Kind kind;
  } cases[] = {
      {AddRequest{"shop", "github", toBytes("ghp_abcdefghijkl"), std::nullopt, ClientInfo{"t"}},
       consent::Kind::add},
      {ReplaceRequest{"orvo://shop/stripe", toBytes("sk_live_new_value_1234"), ClientInfo{"t"}},
       consent::Kind::replace},
      {DeleteRequest{"orvo://shop/pin", ClientInfo{"t"}}, consent::Kind::remove},
  };
  // Each request is sent twice, first against a queued denial and then against the default yes, so
  // the same request is shown to leave the file alone and then to change it. The cases share one
  // store and build on each other.
  for (const auto& c : cases) {
    const std::string before = storeBytes();
    user_.answers.push_back(ConsentAnswer::no("Declined."));
    EXPECT_EQ(ask(c.request).kind(), AgentResponse::Case::denied);
    EXPECT_EQ(user_.questions.back().kind, c.kind);
    EXPECT_EQ(storeBytes(), before);
    EXPECT_EQ(ask(c.request).kind(), AgentResponse::Case::done);
    EXPECT_NE(storeBytes(), before);
  }
  // Starting from stripe and pin, github was added, stripe replaced and pin deleted. The replaced
  // key keeps its place at the front, and the added one follows it.
  const auto keys = service().keys();
  ASSERT_EQ(keys.size(), 2U);
  EXPECT_EQ(keys[0].reference, "orvo://shop/stripe");
  EXPECT_EQ(keys[1].reference, "orvo://shop/github");
}

TEST_F(AgentServiceTest, ChangesOfKeysThatAreOrAreNotThereAreRefused) {
  // In order: a name already taken, an empty project name, a key that is not stored, text that is
  // no reference, a delete of an absent key, an absent file, and a relative path. All of them are
  // settled before the user is asked.
  const AgentRequest::Payload refused[] = {
      AddRequest{"shop", "stripe", toBytes("x"), std::nullopt, ClientInfo{"t"}},
      AddRequest{"", "x", toBytes("x"), std::nullopt, ClientInfo{"t"}},
      ReplaceRequest{"orvo://shop/nope", toBytes("x"), ClientInfo{"t"}},
      ReplaceRequest{"not a reference", toBytes("x"), ClientInfo{"t"}},
      DeleteRequest{"orvo://shop/nope", ClientInfo{"t"}},
      ImportEnvRequest{{"/nonexistent/shop/.env"}, std::nullopt, ClientInfo{"t"}},
      ImportEnvRequest{{"relative/.env"}, std::nullopt, ClientInfo{"t"}},
  };
  for (const auto& request : refused) {
    EXPECT_EQ(ask(request).kind(), AgentResponse::Case::refused);
  }
  EXPECT_TRUE(user_.questions.empty());
}

TEST_F(AgentServiceTest, AStoreThatCannotBeSavedGivesFailureAndKeepsTheKeys) {
  service();
  // The store was opened before its folder disappears, so it is the save that fails and not the
  // opening. The user's default yes rules out a denial.
  fs::remove_all(folder_.path());
  const AgentResponse answer =
      ask(AddRequest{"shop", "github", toBytes("ghp_abcdefghijkl"), std::nullopt, ClientInfo{"t"}});
  EXPECT_EQ(answer.kind(), AgentResponse::Case::failure);
  // The failed add must not stay in memory either, or the service would list a key that the store
  // file does not hold.
  EXPECT_EQ(service().keys().size(), 2U);
}

TEST_F(AgentServiceTest, RunFinishedClosesTheRunOnce) {
  // The grant is taken out of the temporary response into a value of its own, because its runID is
  // needed in the calls below.
  const auto grant = std::get<RunGrant>(ask(stripeRun()).payload);
  EXPECT_EQ(std::get<std::string>(ask(RunFinished{grant.runID, 0, false}).payload),
            "The run is closed.");
  // Closing removes the run, so a repeat gets the same answer as the random ID below, which was
  // never granted.
  EXPECT_EQ(std::get<std::string>(ask(RunFinished{grant.runID, 0, false}).payload),
            "No such run is open.");
  EXPECT_EQ(std::get<std::string>(ask(RunFinished{Uuid::random(), 1, true}).payload),
            "No such run is open.");
}

TEST_F(AgentServiceTest, ScanMasksEveryFormAndNamesTheKeysWithoutAsking) {
  // kStripe in base64: 28 bytes become 40 characters, the last two of them padding. The mask must
  // replace the padding too, which is why the second text ends at the bracket.
  const std::string base64 = "c2tfbGl2ZV8wMTIzNDU2Nzg5YWJjZGVmZ2hpag==";
  const AgentResponse answer = ask(ScanRequest{
      ScanRequest::Kind::toolOutput, "Bash",
      {toBytes("key=" + kStripe + "\n"), toBytes("b64 " + base64), toBytes("nothing here")},
      std::nullopt, ClientInfo{"hook"}});
  ASSERT_EQ(answer.kind(), AgentResponse::Case::scanned);
  const auto& result = std::get<ScanResult>(answer.payload);
  // The key occurs in two of the texts, once plain and once encoded, but is named once.
  EXPECT_EQ(result.blockedBy, std::vector<std::string>{"orvo://shop/stripe"});
  // When anything was found, masked holds all the texts in the order sent, the untouched third one
  // included. When nothing was found it is empty, as the prompt below shows.
  ASSERT_TRUE(result.masked.has_value());
  EXPECT_EQ(toString(result.masked->at(0)), "key=[orvo:orvo://shop/stripe]\n");
  EXPECT_EQ(toString(result.masked->at(1)), "b64 [orvo:orvo://shop/stripe]");
  EXPECT_EQ(toString(result.masked->at(2)), "nothing here");

  const auto clean = std::get<ScanResult>(
      ask(ScanRequest{ScanRequest::Kind::prompt, std::nullopt, {toBytes("hello")}, std::nullopt,
                      ClientInfo{"hook"}})
          .payload);
  EXPECT_TRUE(clean.blockedBy.empty());
  EXPECT_FALSE(clean.masked.has_value());
  EXPECT_TRUE(user_.questions.empty());
}

TEST_F(AgentServiceTest, AReportedExposureFlagsTheKeysFoundInItsText) {
  const AgentResponse answer =
      ask(ExposureReport{toBytes("leaked: " + kStripe.substr(3, 16)), std::nullopt, std::nullopt,
                         ClientInfo{"mcp"}});
  EXPECT_EQ(std::get<std::string>(answer.payload), "Flagged 1 key as exposed.");
  const auto keys = service().keys();
  EXPECT_TRUE(keys[0].exposed);
  EXPECT_FALSE(keys[1].exposed);
  // A new value has been seen nowhere.
  ask(ReplaceRequest{"orvo://shop/stripe", toBytes("sk_live_fresh_value_99"), ClientInfo{"t"}});
  EXPECT_FALSE(service().keys()[0].exposed);
}

TEST_F(AgentServiceTest, ImportReadsTheFileItselfAsksAndStoresItsKeysWithTheFolder) {
  const fs::path project = folder_.path() / "web shop";
  fs::create_directories(project);
  // Five entries, two keys: PORT has no value and REF already points to a stored key, so both are
  // passed over, while the export prefix and the quotes around TOKEN are stripped. The temporary
  // stream closes at the end of the statement, so the file is complete before the import reads it.
  std::ofstream(project / ".env") << "# keys\nAPI_KEY=sk_test_abcdefghijklmnop\nPORT=\n"
                                     "REF=orvo://shop/stripe\nexport TOKEN='t0k3n-0123456789'\n";
  // The project takes its name from the folder that holds the file. The space in "web shop" is
  // written %20 in references but stays a space in messages.
  const ImportEnvRequest request{{(project / ".env").string()}, std::nullopt, ClientInfo{"import"}};

  user_.answers.push_back(ConsentAnswer::no("Declined."));
  EXPECT_EQ(ask(request).kind(), AgentResponse::Case::denied);
  EXPECT_EQ(service().keys().size(), 2U);

  const AgentResponse done = ask(request);
  ASSERT_EQ(done.kind(), AgentResponse::Case::done);
  EXPECT_EQ(std::get<std::string>(done.payload), "Imported 2 keys into the project web shop.");
  const Asked& asked = user_.questions.back();
  EXPECT_EQ(asked.kind, consent::Kind::import);
  EXPECT_EQ(asked.question.keys, (std::vector<std::string>{"orvo://web%20shop/API_KEY",
                                                           "orvo://web%20shop/TOKEN"}));
  const auto keys = service().keys();
  ASSERT_EQ(keys.size(), 4U);
  EXPECT_EQ(keys[2].reference, "orvo://web%20shop/API_KEY");
  EXPECT_EQ(keys[2].path, project.string());

  // A second import says which names it replaces.
  ask(request);
  EXPECT_EQ(user_.questions.back().question.keys[0],
            "orvo://web%20shop/API_KEY (replaces the stored one)");
  // Still four: both names existed, so their values were replaced and nothing was added.
  EXPECT_EQ(service().keys().size(), 4U);
}

TEST_F(AgentServiceTest, ImportNeverReadsWhatIsNoRegularFile) {
  const testing::FifoWriter fifo(folder_.path() / "fifo.env");
  // Opening a FIFO can block and /dev/zero has no end, so the file type has to be settled before
  // any reading. The check on fifo.opened() below shows that the refusal came without opening it.
  for (const fs::path& path : {fifo.path(), fs::path("/dev/zero")}) {
    const AgentResponse answer = ask(ImportEnvRequest{{path.string()}, std::nullopt, ClientInfo{"t"}});
    ASSERT_EQ(answer.kind(), AgentResponse::Case::refused) << path;
    EXPECT_NE(std::get<std::string>(answer.payload).find("not a regular file"), std::string::npos)
        << std::get<std::string>(answer.payload);
  }
  EXPECT_FALSE(fifo.opened()) << "the FIFO was opened for reading";
  const AgentResponse folder =
      ask(ImportEnvRequest{{folder_.path().string()}, std::nullopt, ClientInfo{"t"}});
  EXPECT_EQ(folder.kind(), AgentResponse::Case::refused);
  EXPECT_TRUE(user_.questions.empty());
}

// Bytes that are not UTF-8 would be read as U+FFFD, and the key stored so
// would not be the file's: the whole import is refused before anyone is
// asked, wherever in the file they stand, and a second, good file named
// with it is not imported either.
TEST_F(AgentServiceTest, ImportRefusesAFileThatIsNotUtf8AndSaysWhichLine) {
  const fs::path good = folder_.path() / "good.env";
  std::ofstream(good) << "TOKEN=t0k3n-0123456789abcdef\n";
  // The cases are a byte UTF-8 never uses, a lead byte without its continuation, a stray byte
  // inside a comment, and an encoded surrogate on a last line without a newline.
  const struct {
    std::string text;
    int line;
  } cases[] = {
      {"API_KEY=sk_test_abc\xff" "defghijklmnop\n", 1},
      {"# keys\nAPI_KEY='sk_test_\xc3(abcdefghijklmnop'\n", 2},
      {"API_KEY=sk_test_abcdefghijklmnop\n# caf\xe9\n", 2},
      {"API_KEY=sk_test_abcdefghijklmnop\n\n\xed\xa0\x80", 3},  // a surrogate, at the end
  };
  for (const auto& [text, line] : cases) {
    const fs::path bad = folder_.path() / "bad.env";
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << text;
    // The good file is named first, so an import that stored file by file would already have added
    // TOKEN before reaching the bad one; the count of two keys at the end rules that out.
    const AgentResponse answer =
        ask(ImportEnvRequest{{good.string(), bad.string()}, std::nullopt, ClientInfo{"t"}});
    ASSERT_EQ(answer.kind(), AgentResponse::Case::refused) << line;
    EXPECT_EQ(std::get<std::string>(answer.payload),
              bad.string() + " is not UTF-8 text (line " + std::to_string(line) +
                  "), so its values cannot be read exactly as they are; nothing was imported.");
  }
  EXPECT_TRUE(user_.questions.empty());
  EXPECT_EQ(service().keys().size(), 2U);
}

TEST_F(AgentServiceTest, ALeakScanNamesEachPlaceAndFlagsTheKeyExposed) {
  const fs::path tree = folder_.path() / "tree";
  fs::create_directories(tree);
  // The key stands on the second line, which the report must name.
  std::ofstream(tree / "notes.txt") << "nothing\nthe key: " << kStripe << "\n";
  std::ofstream(tree / "clean.txt") << "nothing at all\n";
  const AgentResponse answer = ask(LeakScanCommand{{tree.string()}, ClientInfo{"scan"}});
  ASSERT_EQ(answer.kind(), AgentResponse::Case::done);
  const std::string& text = std::get<std::string>(answer.payload);
  EXPECT_NE(text.find("Found orvo://shop/stripe in " + (tree / "notes.txt").string() + ", line 2"),
            std::string::npos)
      << text;
  // The report names the key by its reference and must not repeat the value, or it would be one
  // more place where the key leaks.
  EXPECT_EQ(text.find(kStripe), std::string::npos);
  EXPECT_TRUE(service().keys()[0].exposed);
  EXPECT_TRUE(user_.questions.empty());
}

}  // namespace
}  // namespace orvo::app
