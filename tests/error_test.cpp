/*
 * Checks the error value, which carries a text, a system code and a chain of causes, and the
 * result type that holds either a value or such an error. However an error is wrapped, the
 * innermost code and text must stay reachable from the top.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace {

using common::Error;

TEST(Error, WrapBuildsPrefixColonCauseAndKeepsTheChain) {
  Error leaf("The system cannot find the file specified.", 2);
  Error mid = Error::wrap("open C:\\x\\config.json", leaf);
  Error top = Error::wrap("read", mid);

  EXPECT_EQ(top.text(),
            "read: open C:\\x\\config.json: The system cannot find the file specified.");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), mid.text());
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->text(), leaf.text());
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  // The system code of the innermost cause survives wrapping.
  EXPECT_EQ(top.code(), 2u);
  EXPECT_TRUE(top.has(leaf.text()));
  // A match needs the whole text of an error, so a prefix added by wrapping is not found.
  EXPECT_FALSE(top.has("read"));
}

TEST(Error, WithCauseHasItsOwnTextAndKeepsTheChain) {
  Error leaf("Access is denied.", 5);
  Error run = Error::wrap("start C:\\w\\powershell.exe", leaf);
  // The text is taken as it stands; the cause's text appears in it only because it was put there.
  Error top = Error::withCause(run.text() + " \u2014 output", run);

  EXPECT_EQ(top.text(), "start C:\\w\\powershell.exe: Access is denied. \u2014 output");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), run.text());
  EXPECT_EQ(top.code(), 5u);
  EXPECT_TRUE(top.has(leaf.text()));
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = []() -> common::Result<int> { return 7; }();
  auto bad = []() -> common::Result<int> { return common::fail("boom", 5); }();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "boom");
  EXPECT_EQ(bad.error().code(), 5u);
}

}  // namespace
