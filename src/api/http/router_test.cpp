#include "api/http/router.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "tools/web/testing.hpp"

namespace api::http {
namespace {

namespace pc = tools::remote::plugin_client;
namespace uc = internal::plugin_use_case;
using tools::Context;

class Lines : public tools::ContextLogger {
 public:
  void LogWithCtx(const Context&, tools::Level level, std::string m) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(tools::LevelName(level)) + " " + m);
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class NoUseCase : public uc::Interface {
 public:
  tools::Error CheckConnection(const Context&, const pc::ConnectRequest&) override { return {}; }
  tools::Result<pc::GetColumnsResponse> GetColumns(const Context&, const pc::GetColumnsRequest&) override {
    return pc::GetColumnsResponse{};
  }
  pc::InfoResponse Info(const Context&) override { return {}; }
  uc::LoadStreams LoadData(const Context&, pc::LoadDataRequest) override { return {}; }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto rest = std::make_shared<internal::rest_service::Service>(log);
    auto use_case = std::make_shared<NoUseCase>();
    router = NewRouter({health_check::NewHandler(),
                        metrics::NewHandler(internal::services::metrics_service::Service::NewService(log), rest),
                        plugin_api::NewHandler(rest, use_case, log), export_api::NewHandler(rest, use_case, log)},
                       {&log, nullptr, false});
  }
  tools::web::RecordingWriter Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    tools::web::TestRequest r(method, target, body);
    tools::web::RecordingWriter w;
    router->ServeHTTP(r.req, w, Context());
    return w;
  }
  Lines log;
  std::shared_ptr<tools::web::Router> router;
};

TEST_F(RouterTest, RouteTableEdges) {
  EXPECT_EQ(Serve("POST", "/api/v1/check-connection").Status(), 404);
  EXPECT_EQ(Serve("GET", "/api/v1/check-connection").Status(), 404);
  EXPECT_EQ(Serve("GET", "/api/v1/get-columns").Status(), 404);
  EXPECT_EQ(Serve("GET", "/api/v1/info/").Status(), 301);
  EXPECT_EQ(Serve("POST", "/api/v1/get-columns/").Status(), 307);
  EXPECT_EQ(Serve("POST", "/api/module/v1/check-connection", R"({"connect_fields":[]})").Status(), 200);
  EXPECT_EQ(Serve("GET", "/swagger/doc.json").Status(), 200);
}

TEST_F(RouterTest, PolledRoutesAreMeasuredButNotLogged) {
  EXPECT_EQ(Serve("GET", "/api/health-check").Status(), 200);
  Serve("GET", "/nowhere");
  auto lines = log.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info incoming request | StatusCode=404 | Method=GET | Path=/nowhere");
  auto metrics = Serve("GET", "/metrics_v2");
  EXPECT_NE(metrics.body.find(
                "http_requests_total{code=\"200\",method=\"get\",path=\"/api/health-check\",service=\"file-xml\"} 1"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("http_requests_total{code=\"404\",method=\"get\",path=\"\",service=\"file-xml\"} 1"),
            std::string::npos);
}

}  // namespace
}  // namespace api::http
