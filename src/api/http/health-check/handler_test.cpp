/*
 * Calls the health check directly, without a router, and compares whole bodies, so a change in
 * field order or spacing fails too.
 */
#include "api/http/health-check/handler.hpp"

#include <gtest/gtest.h>

#include "tools/testing/scoped.hpp"
#include "tools/system/version.hpp"
#include "tools/web/testing.hpp"

namespace api::http::health_check {
namespace {

std::string CheckBody(std::shared_ptr<const Drain> drain = nullptr, int status = 200) {
  tools::web::TestRequest r("GET", "/api/health-check");
  tools::web::RecordingWriter w;
  tools::web::Ctx c(r.req, w, tools::Context());
  NewHandler(std::move(drain))->Check(c);
  EXPECT_EQ(w.Status(), status);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
  return w.body;
}

TEST(HealthCheck, AnswersTheVersionOrTheFallback) {
  // An empty version stands for a program that has none set, which is when the fallback 1.0.0
  // appears.
  tools::testing::ScopedProgramVersion version("");
  EXPECT_EQ(CheckBody(), "{\"version\":\"1.0.0\",\"success\":1}");
  version.Set("2.7.1");
  EXPECT_EQ(CheckBody(), "{\"version\":\"2.7.1\",\"success\":1}");
}

TEST(HealthCheck, AnswersUnavailableOnceTheServiceDrains) {
  tools::testing::ScopedProgramVersion version("2.7.1");
  // CheckBody builds a new handler each time, so only this shared flag can cause the change.
  auto drain = std::make_shared<Drain>();
  EXPECT_EQ(CheckBody(drain), "{\"version\":\"2.7.1\",\"success\":1}");
  drain->Begin();
  EXPECT_EQ(CheckBody(drain, 503), "{\"version\":\"2.7.1\",\"success\":0}");
}

}  // namespace
}  // namespace api::http::health_check
