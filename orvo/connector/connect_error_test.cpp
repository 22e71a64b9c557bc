/*
 * Pins the exact wording of the connector's errors and how they compare. Errors are built through
 * the public factories, and the tests check that the message, the stored text and the case stay
 * separate pieces of information.
 */
#include "orvo/connector/connect_error.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(ConnectError, MessagesOfTheThreeCases) {
  EXPECT_EQ(ConnectError::unreadable("/Users/me/.cursor/mcp.json").errorDescription(),
            "Can't read /Users/me/.cursor/mcp.json as settings. Fix it or move it aside, then try "
            "again.");
  EXPECT_EQ(ConnectError::quitFirst("Claude Desktop").errorDescription(),
            "Quit Claude Desktop first: it rewrites its settings while it's open.");
  EXPECT_EQ(ConnectError::didNotStick("x").errorDescription(), "x");
}

TEST(ConnectError, EditByHandNamesTheFile) {
  EXPECT_EQ(ConnectError::editByHand("/Users/me/.codex/config.toml").errorDescription(),
            "Can't safely change /Users/me/.codex/config.toml. Edit Orvo's entry in it by hand, "
            "then try again.");
  // Both errors carry the same path, so the case alone has to tell them apart.
  EXPECT_NE(ConnectError::editByHand("/p"), ConnectError::unreadable("/p"));
}

TEST(ConnectError, WhatIsTheMessageAndTextIsThePayload) {
  const ConnectError error = ConnectError::unreadable("/p");
  EXPECT_STREQ(error.what(), error.errorDescription().c_str());
  EXPECT_EQ(error.text(), "/p");
  EXPECT_EQ(error.kind(), ConnectError::Case::unreadable);
}

TEST(ConnectError, EqualWithTheSameCaseAndCanonicallyEqualText) {
  EXPECT_EQ(ConnectError::quitFirst("x"), ConnectError::quitFirst("x"));
  // The first path has the single character U+00E9, the second an "e" followed by the combining
  // accent U+0301. Their bytes differ, yet they are the same text canonically.
  EXPECT_EQ(ConnectError::unreadable("/caf\u00e9"), ConnectError::unreadable("/cafe\u0301"));
  EXPECT_NE(ConnectError::quitFirst("x"), ConnectError::didNotStick("x"));
  EXPECT_NE(ConnectError::didNotStick("x"), ConnectError::didNotStick("y"));
}

}  // namespace
}  // namespace orvo
