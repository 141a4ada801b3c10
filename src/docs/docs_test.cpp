#include "docs/docs.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tools/web/testing.hpp"

namespace docs {
namespace {

TEST(Docs, DescriptionIsSwagger2WithEighteenOperations) {
  auto doc = boost::json::parse(SwaggerJSON()).as_object();
  EXPECT_EQ(doc.at("swagger"), "2.0");
  size_t ops = 0;
  for (const auto& [path, methods] : doc.at("paths").as_object()) ops += methods.as_object().size();
  EXPECT_EQ(ops, 18u);
  EXPECT_TRUE(doc.at("paths").as_object().at("/api/v1/metrics").at("get").at("deprecated").as_bool());
}

TEST(Docs, ServedUnderSwagger) {
  tools::web::Router r;
  r.GET("/swagger/*any", {Serve});
  for (auto [path, status] : {std::pair{"/swagger/doc.json", 200}, std::pair{"/swagger/index.html", 200},
                              std::pair{"/swagger/missing", 404}}) {
    tools::web::TestRequest req("GET", path);
    tools::web::RecordingWriter w;
    r.ServeHTTP(req.req, w, tools::Context());
    EXPECT_EQ(w.Status(), status) << path;
  }
}

}  // namespace
}  // namespace docs
