/*
 * Calls GetMetrics directly with recorded requests, without a router or socket, and checks a
 * successful answer, a failed collection and a refused construction. Each test has its own quiet
 * logger, which the services it builds share.
 */
#include "api/http/metrics/handler.hpp"

#include <gtest/gtest.h>

#include "tools/testing/logger.hpp"
#include "tools/web/testing.hpp"

namespace api::http::metrics {
namespace {

using tools::testing::RecordingLogger;

TEST(MetricsHandler, FirstCallReportsZeroCpuAndSomeMemory) {
  RecordingLogger log(RecordingLogger::Mode::kQuiet);
  auto h = NewHandler(internal::services::metrics_service::Service::NewService(log),
                      std::make_shared<internal::rest_service::Service>(log));
  tools::web::TestRequest r("GET", "/api/v1/metrics");
  tools::web::RecordingWriter w;
  tools::web::Ctx c(r.req, w, tools::Context());
  h->GetMetrics(c);
  EXPECT_EQ(w.Status(), 200);
  // rfind with start 0 can match only at index 0, so this is a prefix check: memory varies from
  // run to run and is left open, while the first cpu figure must be exactly 0.
  EXPECT_EQ(w.body.rfind("{\"cpu\":0,\"memory\":", 0), 0u) << w.body;
  EXPECT_TRUE(c.IsAborted());
}

TEST(MetricsHandler, UnopenableStatisticsAnswerThroughTheRestService) {
  RecordingLogger log(RecordingLogger::Mode::kQuiet);
  // Only the first path is bad; one source that cannot be opened is enough for a 500.
  auto h = NewHandler(internal::services::metrics_service::Service::NewService(log, {"/nonexistent", "/proc/meminfo"}),
                      std::make_shared<internal::rest_service::Service>(log));
  tools::web::TestRequest r("GET", "/api/v1/metrics");
  tools::web::RecordingWriter w;
  tools::web::Ctx c(r.req, w, tools::Context());
  h->GetMetrics(c);
  EXPECT_EQ(w.Status(), 500);
}

TEST(MetricsHandler, MissingDependencyStopsStartUp) {
  RecordingLogger log(RecordingLogger::Mode::kQuiet);
  EXPECT_THROW(NewHandler(nullptr, std::make_shared<internal::rest_service::Service>(log)),
               std::invalid_argument);
}

}  // namespace
}  // namespace api::http::metrics
