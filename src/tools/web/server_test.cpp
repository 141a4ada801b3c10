#include "tools/web/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/channel.hpp"
#include "tools/web/router.hpp"
#include "tools/web/test_client.hpp"

namespace tools::web {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port serving `router`, stopped at the end.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    server = std::make_unique<Server>(opts, [this](Request& r, ResponseWriter& w, const Context& c) {
      router.ServeHTTP(r, w, c);
    });
    serve = std::thread([this] { serve_err = server->ListenAndServe(base); });
    ASSERT_TRUE(server->WaitListening(Context::Background()));
  }
  void TearDown() override {
    if (server) {
      EXPECT_FALSE(server->Shutdown(Context::Background()));
      serve.join();
      EXPECT_EQ(serve_err, ErrServerClosed);
    }
  }
  std::uint16_t Port() { return server->BoundPort(); }

  Router router;
  Context base;
  std::unique_ptr<Server> server;
  std::thread serve;
  Error serve_err;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsWithLengthOrChunks) {
  router.POST("/echo", {[](Ctx& c) {
                auto body = ReadAll(*c.Req().body);
                c.String(200, body ? *body : "read failed");
              }});
  router.GET("/stream", {[](Ctx& c) {
               c.Writer().Header().Set("Content-Type", "application/json");
               for (int i = 0; i < 3; ++i) {
                 (void)c.Writer().Write("{\"n\":" + std::to_string(i) + "}");
                 (void)c.Writer().Flush();
               }
             }});
  Start();
  TestClient client(Port());
  auto r1 = client.Do("POST", "/echo", "hello");
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello");
  EXPECT_EQ(r1.headers["Content-Length"], "5");
  auto r2 = client.Do("GET", "/stream");
  EXPECT_TRUE(r2.chunked);
  EXPECT_EQ(r2.body, "{\"n\":0}{\"n\":1}{\"n\":2}");
  auto r3 = client.Do("GET", "/missing");
  EXPECT_EQ(r3.status, 404);
  EXPECT_EQ(r3.body, "404 page not found");
}

TEST_F(ServerTest, ChunkedRequestBodyIsStreamedToTheHandler) {
  router.POST("/echo", {[](Ctx& c) {
                auto body = ReadAll(*c.Req().body);
                c.String(200, std::to_string(c.Req().content_length.has_value()) + (body ? *body : "?"));
              }});
  Start();
  TestClient client(Port());
  client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body, "0abcde");
}

TEST_F(ServerTest, MalformedAndOversizedHeadersNeverReachTheChain) {
  std::atomic<int> reached{0};
  router.Use([&](Ctx& c) {
    ++reached;
    c.Next();
  });
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  Start(opts);
  {
    TestClient client(Port());
    client.SendRaw("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
    auto r = client.Read();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    TestClient client(Port());
    client.SendRaw("GARBAGE\r\n\r\n");
    EXPECT_EQ(client.Read().status, 400);
  }
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(ServerTest, ReadTimeoutCutsOffASlowBody) {
  Channel<std::string> result(1);
  router.POST("/slow", {[&](Ctx& c) {
                auto body = ReadAll(*c.Req().body);
                result.Send(Context::Background(), body ? *body : body.error().What());
                c.String(200, "");
              }});
  ServerOptions opts;
  opts.read_timeout = 1s;
  Start(opts);
  TestClient client(Port());
  client.SendRaw("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto got = result.Recv(ctx);
  cancel();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("i/o timeout"), std::string::npos) << *got;
}

TEST_F(ServerTest, ClientHangupCancelsTheRequestContext) {
  Channel<int> done(1);
  router.GET("/wait", {[&](Ctx& c) {
               c.Context().Wait();
               done.Send(Context::Background(), 1);
             }});
  Start();
  {
    TestClient client(Port());
    client.SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }  // closes the socket
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(done.Recv(ctx));
  cancel();
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Channel<int> entered(1), release;
  router.GET("/busy", {[&](Ctx& c) {
               entered.Send(Context::Background(), 1);
               release.Recv(Context::Background());
               c.String(200, "done");
             }});
  Start();
  TestClient idle(Port());
  EXPECT_EQ(idle.Do("GET", "/nothing").status, 404);
  TestClient busy(Port());
  busy.SendRaw("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.Recv(Context::Background());

  std::thread stopper([&] { EXPECT_FALSE(server->Shutdown(Context::Background())); });
  EXPECT_TRUE(idle.ServerClosed());
  release.Send(Context::Background(), 1);
  auto r = busy.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers["Connection"], "close");
  stopper.join();
  serve.join();
  EXPECT_EQ(serve_err, ErrServerClosed);
  server.reset();
}

TEST(ServerListen, PortInUseIsAnError) {
  Server first({"127.0.0.1", 0}, [](Request&, ResponseWriter&, const Context&) {});
  std::thread t([&] { first.ListenAndServe(Context::Background()); });
  ASSERT_TRUE(first.WaitListening(Context::Background()));
  Server second({"127.0.0.1", first.BoundPort()}, [](Request&, ResponseWriter&, const Context&) {});
  Error err = second.ListenAndServe(Context::Background());
  EXPECT_NE(err.What().find("bind: address already in use"), std::string::npos) << err.What();
  first.Shutdown(Context::Background());
  t.join();
}

}  // namespace
}  // namespace tools::web
