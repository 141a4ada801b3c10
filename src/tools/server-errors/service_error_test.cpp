/*
 * Checks that a bad-request error renders its text with and without a cause, and that As still
 * finds it, status code included, beneath three layers of Wrap, where Cause stops at the service
 * error itself.
 */
#include "tools/server-errors/service_error.hpp"

#include <gtest/gtest.h>

namespace tools::server_errors {
namespace {

TEST(ServiceError, TextWithAndWithoutCauseAndFoundThroughWrapping) {
  Error plain = BadRequest("byteValue len is 0");
  EXPECT_EQ(plain.What(), "[bad request] - Bad request: byteValue len is 0");
  Error caused = BadRequest("byteValue len is 0", Error::New("file is empty"));
  EXPECT_EQ(caused.What(), "[bad request] - Bad request: byteValue len is 0, error: file is empty");
  Error deep = Wrap(Wrap(Wrap(caused, "a"), "b"), "c");
  const ServiceError* se = As<ServiceError>(deep);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 400);
  // A service error is a root cause: the chain stops there.
  EXPECT_EQ(Cause(deep), caused);
}

}  // namespace
}  // namespace tools::server_errors
