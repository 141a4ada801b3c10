/*
 * Checks the text, identity and typed lookup of errors through layers of Wrap and Join. The cases
 * build small error trees and look for a known payload in them, then cover the empty error.
 */
#include "tools/errors/error.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

// Compared by payload object, so the tests must reuse this one rather than make another with the
// same text.
const Error kSentinel = Error::New("sentinel");

struct CodeError : ErrorImpl {
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrapTextAndIdentityThroughLayers) {
  Error err = Wrap(Wrap(kSentinel, "middle"), "outer");
  EXPECT_EQ(err.What(), "outer: middle: sentinel");
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_FALSE(Is(err, Error::New("sentinel")));  // same text, other identity
  EXPECT_EQ(Cause(err), kSentinel);
}

TEST(Error, DetailedFormPutsInnermostFirst) {
  Error err = Wrap(Wrap(Error::New("root"), "mid"), "top");
  EXPECT_EQ(err.Detailed(), "root\nmid\ntop");
}

TEST(Error, AsFindsTypedPayloadAnywhere) {
  Error typed = Error::Make<CodeError>(7);
  // The typed error sits in the second branch of a join and under two wraps, so the search has to
  // go past kSentinel to reach it.
  Error err = Wrap(Join(kSentinel, Wrap(typed, "inner")), "outer");
  const CodeError* ce = As<CodeError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(As<CodeError>(kSentinel), nullptr);
}

TEST(Error, JoinKeepsBoth) {
  Error a = Error::New("a"), b = Error::New("b");
  Error j = Join(a, b);
  EXPECT_EQ(j.What(), "a; b");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  // With one side missing, Join returns the other handle itself, so identity holds and no new
  // payload is made.
  EXPECT_EQ(Join(Error(), b), b);
  EXPECT_EQ(Join(a, Error()), a);
}

TEST(Error, NoErrorStaysNoError) {
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_EQ(Error().What(), "");
  Result<int> r = Fail(kSentinel);
  EXPECT_TRUE(Is(r.error(), kSentinel));
}

}  // namespace
}  // namespace tools
