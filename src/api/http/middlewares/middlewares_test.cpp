/*
 * Checks formatter against exact strings, first with only status, method and path set, then with
 * an error and a response body added.
 */
#include "api/http/middlewares/middlewares.hpp"

#include <gtest/gtest.h>

namespace api::http::middlewares {
namespace {

TEST(RequestLogLine, AddsErrorAndBodyPartsOnlyWhenPresent) {
  tools::middleware::LogParams p;
  p.StatusCode = 400;
  p.Method = "POST";
  p.Path = "/api/v1/get-columns?debug=1";
  EXPECT_EQ(formatter(p), "incoming request | StatusCode=400 | Method=POST | Path=/api/v1/get-columns?debug=1");
  // The trailing newline of the error is kept, so it lands before the ResponseBody part.
  p.ErrorMessage = "Error #01: broken pipe\n";
  p.ResponseBody = "{}";
  EXPECT_EQ(formatter(p),
            "incoming request | StatusCode=400 | Method=POST | Path=/api/v1/get-columns?debug=1 | Error=Error #01: "
            "broken pipe\n | ResponseBody={}");
}

}  // namespace
}  // namespace api::http::middlewares
