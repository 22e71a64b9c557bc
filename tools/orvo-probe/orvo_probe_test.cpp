// The orvo-probe command line: its help, version and usage errors, each on
// the stream and with the status it promises, run as a real process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvo/broker/testing/harness.hpp"

namespace orvo {
namespace {

// Passes "orvo-probe" as argv[0] with the arguments after it, so probe({}) runs the tool with no
// words at all.
testing::Finished probe(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"orvo-probe"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::runToEnd(testing::builtTool("orvo-probe"),
                           {argv, testing::environmentWith({}), {}});
}

TEST(ProbeCommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  for (const char* option : {"--help", "-h"}) {
    const auto help = probe({option});
    EXPECT_EQ(help.status, 0) << option;
    // Only the start of the help is pinned, so later wording can change freely; the failure
    // message prints the whole text.
    EXPECT_TRUE(help.output.starts_with("usage: orvo-probe serve")) << help.output;
    EXPECT_NE(help.output.find("Exit status:"), std::string::npos);
    EXPECT_EQ(help.errors, "");
  }
  const auto version = probe({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "orvo-probe " ORVO_VERSION "\n");
  EXPECT_EQ(version.errors, "");
}

TEST(ProbeCommandLine, WrongCommandLinesGiveTheUsageOnStandardErrorWithStatus64) {
  // A count of words matters as much as the words: perform takes exactly one JSON argument, so
  // none and two both fail, and an option such as --help counts only when it stands alone.
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"frobnicate"},
      {"serve", "extra"},
      {"perform"},
      {"perform", "{}", "{}"},
      {"--help", "serve"},
      {"--version", "--help"},
      {"lookup", "--help"},
  };
  for (const auto& command : commands) {
    const auto result = probe(command);
    // The empty command has no command[0] to name, so the message needs its own word for it.
    EXPECT_EQ(result.status, 64) << (command.empty() ? "(none)" : command[0]);
    EXPECT_TRUE(result.errors.starts_with("usage: orvo-probe serve")) << result.errors;
    EXPECT_EQ(result.output, "");
  }
}

TEST(ProbeCommandLine, AnUnsignedProbeSaysSoWithStatus77) {
  // The tool is run as built, without a test team's signature. Comparing the whole error text
  // shows that it stops there, before any complaint about a broker.
  for (const char* command : {"serve", "lookup"}) {
    const auto result = probe({command});
    EXPECT_EQ(result.status, 77) << command;
    EXPECT_EQ(result.errors, "orvo-probe: not signed with a team identity\n");
    EXPECT_EQ(result.output, "");
  }
}

}  // namespace
}  // namespace orvo
