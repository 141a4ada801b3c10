#include "cmd/injector.hpp"

#include <gtest/gtest.h>

#include "internal/file-xml/plugin-service/doc_metrics.hpp"
#include "tools/web/router.hpp"
#include "tools/web/testing.hpp"

namespace cmd {
namespace {

namespace plugin_service = internal::file_xml::plugin_service;

// The router's metrics show the one set of document figures that the wiring
// hands to the use case; nothing is dialled or fetched to build them.
TEST(Injector, RouterShowsTheDocumentFiguresOfTheWiring) {
  config::ServiceConfig cfg;
  cfg.SetDefaults();
  auto injector = MakeInjector(cfg);
  auto stats = injector->Invoke<plugin_service::DocumentStats>();
  ASSERT_TRUE(stats) << stats.error().What();
  auto router = injector->Invoke<tools::web::Router>();
  ASSERT_TRUE(router) << router.error().What();
  auto again = injector->Invoke<plugin_service::DocumentStats>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), stats->get());

  (*stats)->Read(plugin_service::Endpoint::kGetColumns, true);
  (*stats)->parse_failures = 5;
  tools::web::TestRequest req("GET", "/metrics_v2", "");
  tools::web::RecordingWriter w;
  (*router)->ServeHTTP(req.req, w, tools::Context());
  ASSERT_EQ(w.Status(), 200);
  for (const char* line :
       {"xml_source_documents_read_total{endpoint=\"get-columns\",result=\"ok\",service=\"file-xml\"} 1\n",
        "xml_source_parse_failures_total{service=\"file-xml\"} 5\n"})
    EXPECT_NE(w.body.find(line), std::string::npos) << line << "\n" << w.body;
}

}  // namespace
}  // namespace cmd
