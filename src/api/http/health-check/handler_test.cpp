#include "api/http/health-check/handler.hpp"

#include <gtest/gtest.h>

#include "tools/testing/scoped.hpp"
#include "tools/version.hpp"
#include "tools/web/testing.hpp"

namespace api::http::health_check {
namespace {

std::string CheckBody() {
  tools::web::TestRequest r("GET", "/api/health-check");
  tools::web::RecordingWriter w;
  tools::web::Ctx c(r.req, w, tools::Context());
  NewHandler()->Check(c);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
  return w.body;
}

TEST(HealthCheck, AnswersTheVersionOrTheFallback) {
  tools::testing::ScopedProgramVersion version("");
  EXPECT_EQ(CheckBody(), "{\"version\":\"1.0.0\",\"success\":1}");
  version.Set("2.7.1");
  EXPECT_EQ(CheckBody(), "{\"version\":\"2.7.1\",\"success\":1}");
}

}  // namespace
}  // namespace api::http::health_check
