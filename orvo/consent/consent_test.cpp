/*
 * Checks the consent texts from two sides. The first is what the code itself builds: action names,
 * escaped and cut texts, and the details of a dialog. The second is the policy file, which the
 * tests generate by running the packaging script and then search as plain text, comparing it with
 * kKindNames so that the table and the file cannot drift apart. A change to a kind, a suffix or
 * the wording of a message therefore has to be made in both places.
 */
#include "orvo/consent/consent.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "orvo/broker/testing/harness.hpp"

namespace orvo::consent {
namespace {

namespace fs = std::filesystem;

TEST(ConsentActionID, IsTheAppBundleIdentifierAndTheKindsSuffix) {
  EXPECT_EQ(actionID("dev.orvo.app", Kind::run), "dev.orvo.app.run");
  // The suffix is not always the enumerator's name: Kind::remove has the suffix delete.
  EXPECT_EQ(actionID("dev.orvo.app", Kind::remove), "dev.orvo.app.delete");
  EXPECT_EQ(actionID("com.example", Kind::settings), "com.example.settings");
}

// The action file that packaging/ConsentPolicy.cmake writes for `app`, or
// nothing when the script fails.
std::optional<std::string> generatedPolicy(const testing::TemporaryFolder& folder,
                                           const std::string& app) {
  // The definitions stand before -P because cmake has to know them by the time it runs the script.
  const auto finished = testing::runToEnd(
      ORVO_CMAKE_COMMAND,
      {{"cmake", "-DORVO_APP_BUNDLE_ID=" + app, "-DOUTPUT_DIR=" + folder.path().string(), "-P",
        std::string(ORVO_SOURCE_DIR) + "/packaging/ConsentPolicy.cmake"},
       testing::environmentWith({}),
       {}});
  // The folder belongs to the caller, who can still look at what a failed run left in it.
  if (finished.status != 0) return std::nullopt;
  return testing::fileContents(folder / (app + ".policy"));
}

// Every text in `text` that follows `open` up to the next `close`.
std::vector<std::string> allBetween(const std::string& text, const std::string& open,
                                    const std::string& close) {
  // With the marks $( and ), the text "$(a) to $(b)" gives a and b. An opening mark that is never
  // closed ends the search, and what follows it is left out.
  std::vector<std::string> found;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    const std::size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    found.push_back(text.substr(at, end - at));
  }
  return found;
}

TEST(ConsentPolicy, DeclaresOneActionPerKindAskingForTheUsersOwnPassword) {
  testing::TemporaryFolder folder;
  const auto policy = generatedPolicy(folder, "com.example.orvo");
  ASSERT_TRUE(policy);

  const auto ids = allBetween(*policy, "<action id=\"", "\"");
  // The set makes the comparison independent of the order in the file, but it also hides repeats;
  // the count of ids below catches an action declared twice.
  const std::set<std::string> declared(ids.begin(), ids.end());
  std::set<std::string> expected;
  for (const KindName& name : kKindNames) expected.insert(actionID("com.example.orvo", name.kind));
  EXPECT_EQ(declared, expected);
  EXPECT_EQ(ids.size(), kKindNames.size());

  // Every default of every action is auth_self: never yes, never kept.
  std::size_t defaults = 0;
  for (const char* setting : {"any", "inactive", "active"}) {
    for (const std::string& value :
         allBetween(*policy, "<allow_" + std::string(setting) + ">", "<")) {
      EXPECT_EQ(value, "auth_self") << setting;
      ++defaults;
    }
  }
  // Without this count, a file with no such defaults would pass, as the loops above would have
  // nothing to compare. Three settings for each of six kinds make 18.
  EXPECT_EQ(defaults, 3 * kKindNames.size());
}

TEST(ConsentPolicy, RefusesAnIdentifierThatIsNoBundleIdentifierAndWritesNothing) {
  // The third identifier would, if written as it is, close the attribute and start a second action
  // in the file.
  for (const std::string app : {"", "a b", "x\"/><action id=\"y", ".leading"}) {
    // A new folder for each identifier, so that the check for emptiness speaks of this run alone.
    testing::TemporaryFolder folder;
    EXPECT_FALSE(generatedPolicy(folder, app)) << app;
    EXPECT_TRUE(fs::is_empty(folder.path())) << app;
  }
}

TEST(ConsentShownInDialog, KeepsTextAndEscapesWhatControlsTheDisplay) {
  // The rows cover plain text, which must come through unchanged, then controls of one byte and of
  // two, a backslash, bytes that are not UTF-8, and characters that reorder or hide text. The last
  // row gives its length, 3 + 1 + 4 = 8, because a string_view made from a bare literal would end
  // at the null byte.
  const struct {
    std::string_view text, shown;
  } cases[] = {
      {"npm run dev", "npm run dev"},
      {"", ""},
      {"café — ünïcode 🙂", "café — ünïcode 🙂"},
      {"ls\nrm -rf ~", "ls\\x0arm -rf ~"},
      {"\x1b[2J\x1b[Hallowed", "\\x1b[2J\\x1b[Hallowed"},
      {"tab\there\r", "tab\\x09here\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"c1\u009b", "c1\\u{009b}"},
      {"a\\x1b", "a\\\\x1b"},
      {"bad\xff\xfe utf8", "bad\\xff\\xfe utf8"},
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
      {"safe\u202e\u2066txt.exe", "safe\\u{202e}\\u{2066}txt.exe"},
      {"zero\u200bwidth\ufeff", "zero\\u{200b}width\\u{feff}"},
      {std::string_view("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(shownInDialog(text), shown) << text;
  }
}

TEST(ConsentShownInDialog, CutsLongTextAtACharacterBoundary) {
  const std::string ascii(kMaxShownBytes + 1, 'a');
  EXPECT_EQ(shownInDialog(ascii), std::string(kMaxShownBytes, 'a') + "\u2026");
  // Exactly at the limit nothing is cut, so no ellipsis is added.
  EXPECT_EQ(shownInDialog(std::string(kMaxShownBytes, 'a')), std::string(kMaxShownBytes, 'a'));

  // Two-byte characters across the limit, and escapes that would cross it.
  for (const std::string unit : {"é", "\x1b", "\u202e"}) {
    // No escape is shorter than the text it replaces, so more than 1024 bytes of input are sure to
    // be cut, whichever unit is repeated.
    std::string text;
    while (text.size() <= 2 * kMaxShownBytes) text += unit;
    const std::string shown = shownInDialog(text);
    // Asserted, not merely expected, because the next line removes the ellipsis by its size and
    // would otherwise take off part of the text.
    ASSERT_TRUE(shown.ends_with("\u2026")) << unit;
    const std::string body = shown.substr(0, shown.size() - std::string("\u2026").size());
    // Whole characters and whole escapes only, as many as fit.
    const std::string each = shownInDialog(unit);
    // The expected body repeats the shown form of one unit for as long as a whole copy fits: 256
    // times for the two-byte é, 128 times for the four-byte \x1b.
    std::string whole;
    while (whole.size() + each.size() <= kMaxShownBytes) whole += each;
    EXPECT_EQ(body, whole) << unit;
  }
}

TEST(ConsentDialogDetails, NamesWhatTheDetailedMessageUsesAllDisplayable) {
  // The escape sequence in the command would tell a terminal to conceal the text after it; it has
  // to arrive as visible characters.
  const Details details = dialogDetails(Kind::run,
                                        {.command = "deploy\x1b[8m",
                                         .folder = "/srv/app",
                                         .keys = {"shop/A", "shop/B"},
                                         .caller = "agent"},
                                        Remembering::never);
  // Compared as a list, so the order of the details counts as well as their values.
  const Details expected = {
      {"polkit.message",
       "$(caller) asks to run “$(command)” in $(folder) with the keys $(keys). $(remembered)"},
      {"command", "deploy\\x1b[8m"},
      {"folder", "/srv/app"},
      {"keys", "shop/A, shop/B"},
      {"caller", "agent"},
      {"remembered", "Orvo will ask again next time."},
  };
  EXPECT_EQ(details, expected);

  // The empty question is enough here, as the sentence depends on the setting alone. Both this
  // check and the next find their detail by its place: the message is first and the remembered
  // sentence last.
  const Details remembered = dialogDetails(Kind::run, {}, Remembering::forEightHours);
  EXPECT_EQ(remembered.back().second,
            "Orvo will allow this command in this folder with these keys for 8 hours.");
  EXPECT_EQ(dialogDetails(Kind::remove, {}, Remembering::never).front().second,
            "$(caller) asks to delete the key $(keys).");
}

// A detailed message names only details there are (polkitd would show a
// name it cannot fill as "$(name)"), and names at least one.
TEST(ConsentDialogDetails, EveryNameADetailedMessageUsesIsADetail) {
  for (const KindName& name : kKindNames) {
    const Details details = dialogDetails(name.kind, {}, Remembering::never);
    std::set<std::string> given;
    for (const auto& [detail, value] : details) given.insert(detail);
    const auto used = allBetween(std::string(name.detailedMessage), "$(", ")");
    // Without this, a message that names nothing would pass, since the loop below would have no
    // name to check.
    EXPECT_FALSE(used.empty()) << name.suffix;
    for (const std::string& detail : used) EXPECT_TRUE(given.contains(detail)) << detail;
  }
}

// The action file's messages are what a dialog shows when the app cannot
// send details (it runs as its user): whole sentences without a name to
// fill, each saying where to see what is asked; the run's also says that a
// run allowed is allowed again for 8 hours.
TEST(ConsentPolicy, EveryMessageReadsWithoutDetailsAndSaysWhereToSeeThem) {
  testing::TemporaryFolder folder;
  const auto policy = generatedPolicy(folder, "com.example.orvo");
  ASSERT_TRUE(policy);
  const auto messages = allBetween(*policy, "<message>", "</message>");
  // Asserted first, since with no messages found the loop below would check nothing.
  ASSERT_EQ(messages.size(), kKindNames.size());
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("$("), std::string::npos) << message;
    EXPECT_NE(message.find("run “orvo-app pending” in a terminal of your own."), std::string::npos)
        << message;
  }
  // The opening text includes the end of the tag, so it matches only while the id is the action's
  // sole attribute. If the action is not found, at throws and the test fails.
  const std::string run =
      allBetween(*policy, "<action id=\"com.example.orvo.run\">", "</action>").at(0);
  EXPECT_NE(run.find("for 8 hours"), std::string::npos) << run;
}

}  // namespace
}  // namespace orvo::consent
