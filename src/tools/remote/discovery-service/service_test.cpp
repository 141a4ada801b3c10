#include "tools/remote/discovery-service/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "tools/remote/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"

namespace tools::remote::discovery_service {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using ::tools::testing::Eventually;
using ::tools::testing::RecordingLogger;

// A discovery service whose registration answers follow a script (then 200),
// with settable heartbeat, health and withdrawal answers.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.router.Handle("POST", "/api/module/v1/discovery", {[this](web::Ctx& c) {
                           int status = 200;
                           std::uint64_t id;
                           {
                             std::lock_guard lk(mu);
                             if (!register_script.empty()) {
                               status = register_script.front();
                               register_script.pop_front();
                             }
                             id = ++registrations;
                           }
                           // The server notices a client that went away once the body is read.
                           (void)web::ReadAll(*c.Req().body);
                           if (stall_register) c.Context().Wait();
                           c.JSON(status, R"({"uuid":)" + std::to_string(100 + id) + "}");
                         }});
    server.router.GET("/api/v1/discovery/file-xml", {[this](web::Ctx& c) {
                        ++health_checks;
                        c.AbortWithStatus(healthy ? 200 : 503);
                      }});
    server.router.Handle("PUT", "/api/module/v1/discovery/file-xml", {[this](web::Ctx& c) {
                           ++heartbeats;
                           c.AbortWithStatus(heartbeat_status.load());
                         }});
    server.router.Handle("DELETE", "/api/module/v1/discovery/:id", {[this](web::Ctx& c) {
                           {
                             std::lock_guard lk(mu);
                             withdrawn = std::string(c.Param("id"));
                           }
                           c.AbortWithStatus(withdraw_status.load());
                         }});
    server.Start();
    auto http = NewHTTPClientService();
    client = discovery_client::NewClient(
        http, discovery_client::Config{"", "http://plugin:1", "file-xml", "File-xml", "plugin_file", server.URL(), "1"},
        {discovery_client::ClientWithLogger(&logger)});
  }

  std::shared_ptr<Interface> Service(std::chrono::nanoseconds period = 30s) {
    return NewService(client, period, {ServiceWithLogger(&logger)});
  }

  RegisterParams Params() const { return RegisterParams{server.URL(), std::nullopt}; }

  RecordingLogger logger;  // outlives everything below
  std::mutex mu;
  std::deque<int> register_script;
  std::uint64_t registrations = 0;
  std::string withdrawn;
  std::atomic<bool> stall_register{false};
  std::atomic<bool> healthy{true};
  std::atomic<int> health_checks{0};
  std::atomic<int> heartbeats{0};
  std::atomic<int> heartbeat_status{200};
  std::atomic<int> withdraw_status{200};
  FakeServer server;  // stopped before the data its handlers use goes away
  std::shared_ptr<discovery_client::Interface> client;
};

TEST_F(RegistrationTest, RetriesUntilAcceptedAndHealthy) {
  register_script = {500, 500};
  auto svc = Service();
  const auto start = std::chrono::steady_clock::now();
  auto id = svc->Register(Context::Background(), Params());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, 103u);  // the third answer's
  EXPECT_GE(took, 2s);   // waits of 1 s and 1 s
  EXPECT_LT(took, 3s);
  EXPECT_EQ(health_checks.load(), 1);
  EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 2));
  EXPECT_TRUE(svc->Deregister(Context::Background(), server.URL(), *id));
  std::lock_guard lk(mu);
  EXPECT_EQ(withdrawn, "103");
}

TEST_F(RegistrationTest, HeartbeatsReRegisterWhenForgottenAndStopOnDeregister) {
  auto svc = Service(100ms);
  auto id = svc->Register(Context::Background(), Params());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 101u);

  heartbeat_status = 404;  // discovery forgot the service
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return registrations >= 2;
  }));
  EXPECT_TRUE(Eventually([&] { return health_checks.load() >= 2; }));

  heartbeat_status = 500;
  EXPECT_TRUE(Eventually([&] { return logger.Count("discovery_client client Register heartbeat failed: heartbeat failed") > 0; }));

  withdraw_status = 404;  // still counts as withdrawn
  EXPECT_TRUE(svc->Deregister(Context::Background(), server.URL(), *id));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(withdrawn, "101");  // the first identifier, not the re-registration's
  }
  const int beats = heartbeats.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heartbeats.load(), beats);
}

TEST_F(RegistrationTest, HeartbeatEndsWithTheRegisterContext) {
  auto svc = Service(50ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(svc->Register(ctx, Params()));
  EXPECT_TRUE(Eventually([&] { return heartbeats.load() >= 2; }));
  cancel();
  std::this_thread::sleep_for(20ms);
  const int beats = heartbeats.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heartbeats.load(), beats);
}

TEST_F(RegistrationTest, CancellationStopsTheRetriesAtOnce) {
  auto svc = Service();
  {
    // During a backoff wait.
    register_script = {500, 500, 500};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1300ms);
    const auto start = std::chrono::steady_clock::now();
    auto id = svc->Register(ctx, Params());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1700ms);
    cancel();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().What(),
              "discovery_service service register BackoffRetry failed: tools sigmoidBackoff BackoffRetry Done "
              "failed: context deadline exceeded");
    EXPECT_EQ(logger.Count("discovery_service service register BackoffRetry failed"), 1u);
    EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 2));
  }
  {
    // During a registration request.
    stall_register = true;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto id = svc->Register(ctx, Params());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    canceller.join();
    EXPECT_FALSE(id);
    EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 3));
  }
}

TEST_F(RegistrationTest, NeverHealthyEndsWithCheckBackUrl) {
  healthy = false;
  auto svc = Service();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  auto id = svc->Register(ctx, Params());
  cancel();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().What().starts_with(
      "discovery_service service register HealthCheck failed: please, check back_url: "))
      << id.error().What();
  EXPECT_EQ(health_checks.load(), 2);  // registered and checked again after each wait
  EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 2));
}

TEST_F(RegistrationTest, DeregisterWithoutRegistration) {
  auto svc = Service();
  EXPECT_TRUE(svc->Deregister(Context::Background(), server.URL(), 0));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(withdrawn, "0");
  }
  EXPECT_FALSE(svc->Deregister(Context::Background(), "http://127.0.0.1:1", 0));
  EXPECT_EQ(logger.Count("discovery_service service Deregister Deregister failed"), 1u);
}

}  // namespace
}  // namespace tools::remote::discovery_service
