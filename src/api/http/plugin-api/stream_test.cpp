// The streamed row load over a real socket: a client that goes away and a
// server that shuts down in the middle of a load.
#include <gtest/gtest.h>

#include <thread>

#include "api/http/plugin-api/handler.hpp"
#include "api/http/router.hpp"
#include "internal/plugin-use-case/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/web/server.hpp"
#include "tools/web/test_client.hpp"

namespace api::http::plugin_api {
namespace {

namespace pc = tools::remote::plugin_client;
namespace uc = internal::plugin_use_case;
using namespace std::chrono_literals;
using tools::Context;

// True once a line starting with one of the prefixes was logged.
bool WaitForPrefix(const tools::testing::RecordingLogger& log, const std::vector<std::string>& prefixes) {
  return log.WaitUntil([&](const std::vector<tools::testing::RecordingLogger::Line>& lines) {
    for (const auto& l : lines)
      for (const auto& p : prefixes)
        if (l.message.rfind(p, 0) == 0) return true;
    return false;
  });
}

// One row per chunk, played for ever until the hand-over gives up.
std::shared_ptr<uc::testing::FakeUseCase> EndlessUseCase() {
  auto fake = std::make_shared<uc::testing::FakeUseCase>();
  pc::DataChunk c;
  c.Data = tools::types::DataType(std::vector<tools::types::Row>{{{"0", tools::types::Any("x")}}});
  fake->chunks = {std::move(c)};
  fake->repeat = true;
  return fake;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rest = std::make_shared<internal::rest_service::Service>(log);
    handler = NewHandler(rest, use_case, log);
    api::http::RegisterHandlers(router, {.ModuleApiHandler = handler});
    std::tie(base, cancel_base) = tools::WithCancel(Context());
    server = std::make_unique<tools::web::Server>(
        tools::web::ServerOptions{"127.0.0.1", 0},
        [this](tools::web::Request& r, tools::web::ResponseWriter& w, const Context& c) { router.ServeHTTP(r, w, c); });
    serve = std::thread([this] { (void)server->ListenAndServe(base); });  // ends with "server closed"
    ASSERT_TRUE(server->WaitListening(Context()));
  }
  void TearDown() override {
    cancel_base();
    EXPECT_FALSE(server->Shutdown(Context()));
    serve.join();
  }
  void StartLoad(tools::web::TestClient& client) {
    std::string body = R"({"columns":[{"Path":"0"}],"limit":1})";
    client.SendRaw("POST /api/v1/load-data HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
    char buf[256];
    boost::system::error_code ec;
    client.Socket().read_some(boost::asio::buffer(buf), ec);  // the head and the first chunks
    ASSERT_FALSE(ec);
  }

  tools::testing::RecordingLogger log;
  std::shared_ptr<uc::testing::FakeUseCase> use_case = EndlessUseCase();
  std::shared_ptr<Handler> handler;
  tools::web::Router router;
  Context base;
  tools::CancelFunc cancel_base;
  std::unique_ptr<tools::web::Server> server;
  std::thread serve;
};

TEST_F(StreamTest, ClientGoneStopsTheStreamAndTheProducer) {
  {
    tools::web::TestClient client(server->BoundPort());
    StartLoad(client);
  }  // the client goes away mid-stream
  // Noticed as a hang-up, or as a failed write when the reset comes first.
  EXPECT_TRUE(WaitForPrefix(log, {"client gone in middle of stream", "plugin_api Handler LoadData writeChunk failed: "}));
  EXPECT_TRUE(tools::testing::Eventually([&] { return use_case->ended.load(); }));
}

// The platform retries a load elsewhere when its last chunk says why it
// ended: a load cut by the service's stop ends with that chunk, never with
// nothing after the 200 head.
TEST_F(StreamTest, ShutdownMidStreamEndsTheLoadWithAChunkThatSaysSo) {
  tools::web::TestClient client(server->BoundPort());
  StartLoad(client);
  std::string tail;  // the end of the stream, read until the server closes
  std::thread drain([&] {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) {
      const std::size_t n = client.Socket().read_some(boost::asio::buffer(buf), ec);
      tail.append(buf, n);
      if (tail.size() > 8192) tail.erase(0, tail.size() - 8192);
    }
  });
  cancel_base();  // termination begins: request contexts end
  EXPECT_TRUE(WaitForPrefix(log, {"context canceled"}));
  EXPECT_FALSE(server->Shutdown(Context()));
  drain.join();
  // The last chunk of the stream is that one.
  const auto at = tail.rfind(R"("error":")");
  ASSERT_NE(at, std::string::npos) << tail;
  EXPECT_EQ(tail.substr(at), R"("error":"service is shutting down"})"
                             "\r\n0\r\n\r\n");
  EXPECT_TRUE(tools::testing::Eventually([&] { return use_case->ended.load(); }));
}

}  // namespace
}  // namespace api::http::plugin_api
