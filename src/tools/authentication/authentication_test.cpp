/*
 * Checks the lookup against a context without a record, one with a record, and one holding a
 * string under the same key.
 */
#include "tools/authentication/authentication.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tools::authentication {
namespace {

TEST(AuthenticationTest, ReadsTheRecordFromTheContext) {
  Context none;
  EXPECT_EQ(MustGetAuthenticatedInfo(none), nullptr);
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(none), "");

  // Every field is zero or empty, yet the record counts as present: what matters is that a value
  // is stored, not what it contains.
  Context ctx = none.WithValue(types::kAuthenticationInfoKey, types::AuthenticationInfo{0, "", false});
  ASSERT_NE(MustGetAuthenticatedInfo(ctx), nullptr);
  // {"id":0,"username":"","shared":false}
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(ctx), "eyJpZCI6MCwidXNlcm5hbWUiOiIiLCJzaGFyZWQiOmZhbHNlfQ==");

  Context wrong = none.WithValue(types::kAuthenticationInfoKey, std::string("alice"));
  EXPECT_THROW(MustGetAuthenticatedInfoAsBase64(wrong), std::logic_error);
}

}  // namespace
}  // namespace tools::authentication
