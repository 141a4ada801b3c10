#include "tools/remote/discovery-service/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "tools/remote/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"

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

  // The heartbeat period and the retry delays pass on `time`.
  std::shared_ptr<Interface> Service(std::chrono::nanoseconds period = 30s) {
    return NewService(client, period, {ServiceWithLogger(&logger), ServiceWithTime(time)});
  }

  RegisterParams Params() const { return RegisterParams{server.URL(), std::nullopt}; }

  int Registrations() {
    std::lock_guard lk(mu);
    return static_cast<int>(registrations);
  }

  // Register on a thread of its own, so that the test can move the clock
  // while it retries; joined by Returned or at the end of the scope.
  struct Registering {
    std::optional<Result<std::uint64_t>> result;
    std::atomic<bool> done{false};
    std::thread thread;

    Registering(Interface& svc, const Context& ctx, RegisterParams params)
        : thread([this, &svc, ctx, params] {
            result.emplace(svc.Register(ctx, params));
            done = true;
          }) {}
    ~Registering() {
      if (thread.joinable()) thread.join();
    }
    // Whether Register returned (within the tests' bound).
    bool Returned() {
      if (!Eventually([&] { return done.load(); })) return false;
      thread.join();
      return true;
    }
  };

  RecordingLogger logger;  // outlives everything below
  tools::testing::SimulatedTime time;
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
  Registering reg(*svc, Context::Background(), Params());
  // Each refusal is followed by a wait of a second, and not a moment less.
  for (int refused = 1; refused <= 2; ++refused) {
    ASSERT_TRUE(Eventually([&] { return Registrations() == refused && time.Pending() == 1; })) << refused;
    time.Advance(999ms);
    EXPECT_EQ(Registrations(), refused);
    time.Advance(1ms);
  }
  ASSERT_TRUE(reg.Returned());
  auto& id = *reg.result;
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, 103u);  // the third answer's
  EXPECT_EQ(health_checks.load(), 1);
  EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 2));
  EXPECT_TRUE(svc->Deregister(Context::Background(), server.URL(), *id));
  std::lock_guard lk(mu);
  EXPECT_EQ(withdrawn, "103");
}

TEST_F(RegistrationTest, HeartbeatsReRegisterWhenForgottenAndStopOnDeregister) {
  auto svc = Service();
  auto id = svc->Register(Context::Background(), Params());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 101u);
  // The first beat comes one period after the registration, not before.
  ASSERT_TRUE(Eventually([&] { return time.Pending() == 1; }));
  time.Advance(30s - 1ms);
  EXPECT_EQ(heartbeats.load(), 0);
  time.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return heartbeats.load() == 1 && time.Pending() == 1; }));

  heartbeat_status = 404;  // discovery forgot the service
  time.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return Registrations() == 2 && health_checks.load() == 2 && time.Pending() == 1; }));

  heartbeat_status = 500;
  time.Advance(30s);
  EXPECT_TRUE(logger.WaitForCount("discovery_client client Register heartbeat failed: heartbeat failed", 1));

  withdraw_status = 404;  // still counts as withdrawn
  EXPECT_TRUE(svc->Deregister(Context::Background(), server.URL(), *id));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(withdrawn, "101");  // the first identifier, not the re-registration's
  }
  // The task was joined and its wait withdrawn: no period brings a beat.
  EXPECT_EQ(time.Pending(), 0u);
  const int beats = heartbeats.load();
  time.Advance(5min);
  EXPECT_EQ(heartbeats.load(), beats);
}

TEST_F(RegistrationTest, HeartbeatEndsWithTheRegisterContext) {
  auto svc = Service();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(svc->Register(ctx, Params()));
  for (int beat = 1; beat <= 2; ++beat) {
    ASSERT_TRUE(Eventually([&] { return time.Pending() == 1; })) << beat;
    time.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return heartbeats.load() == beat; })) << beat;
  }
  ASSERT_TRUE(Eventually([&] { return time.Pending() == 1; }));
  cancel();
  // The task withdraws its wait as it ends; no period brings a beat after.
  EXPECT_TRUE(Eventually([&] { return time.Pending() == 0; }));
  time.Advance(5min);
  EXPECT_EQ(heartbeats.load(), 2);
}

TEST_F(RegistrationTest, CancellationStopsTheRetriesAtOnce) {
  auto svc = Service();
  {
    // During a backoff wait: the second, 300 ms into it.
    register_script = {500, 500, 500};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1300ms, time);
    Registering reg(*svc, ctx, Params());
    ASSERT_TRUE(Eventually([&] { return Registrations() == 1 && time.Pending() == 2; }));  // the deadline and a wait
    time.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Registrations() == 2 && time.Pending() == 2; }));
    time.Advance(300ms);
    ASSERT_TRUE(reg.Returned());
    cancel();
    auto& id = *reg.result;
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().What(),
              "discovery_service service register BackoffRetry failed: tools sigmoidBackoff BackoffRetry Done "
              "failed: context deadline exceeded");
    EXPECT_EQ(logger.Count("discovery_service service register BackoffRetry failed"), 1u);
    EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 2));
  }
  {
    // During a registration request: discovery has it and does not answer.
    stall_register = true;
    const int before = Registrations();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Registering reg(*svc, ctx, Params());
    ASSERT_TRUE(Eventually([&] { return Registrations() == before + 1; }));
    cancel();
    ASSERT_TRUE(reg.Returned());
    EXPECT_FALSE(*reg.result);
    EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 3));
  }
}

TEST_F(RegistrationTest, NeverHealthyEndsWithCheckBackUrl) {
  healthy = false;
  auto svc = Service();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms, time);
  Registering reg(*svc, ctx, Params());
  ASSERT_TRUE(Eventually([&] { return health_checks.load() == 1 && time.Pending() == 2; }));
  time.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return health_checks.load() == 2 && time.Pending() == 2; }));
  time.Advance(500ms);
  ASSERT_TRUE(reg.Returned());
  cancel();
  auto& id = *reg.result;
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
