/*
 * Runs the client against a local FakeServer and checks both what the client returns and what it
 * sent. A test sets the answer for a route with Set, calls the client, then reads the recorded
 * request under mu, which the handlers also take. Transport failures come from Unreachable, whose
 * client points at a port nobody serves any more. Log lines are counted through RecordingLogger.
 */
#include "tools/remote/discovery-client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tools/remote/testing.hpp"
#include "tools/testing/logger.hpp"

namespace tools::remote::discovery_client {
namespace {

using testing::FakeServer;
using ::tools::testing::RecordingLogger;

// A discovery service whose answers the test sets per route.
class DiscoveryClientTest : public ::testing::Test {
 protected:
  // The defaults also answer for a route on which Set was not called: status 200 with an empty
  // body.
  struct Answer {
    int status = 200;
    std::string body;
  };

  void SetUp() override {
    // Makes one handler per route. The route name is captured by value because the handler
    // outlives this call.
    auto answer = [this](const std::string& route) {
      return [this, route](web::Ctx& c) {
        Answer a;
        {
          // One lock covers recording the request and copying the answer, so a test sees the
          // fields of a single request together. The answer is sent from the copy after the lock
          // is released.
          std::lock_guard lk(mu);
          last_method = c.Req().method;
          last_target = c.Req().target;
          // The marker makes an absent header distinguishable from an empty one; the Heartbeat
          // test relies on it.
          last_content_type = c.Req().header.Get("Content-Type").value_or("<none>");
          last_body = web::ReadAll(*c.Req().body).value_or("?");
          a = answers[route];
        }
        c.Data(a.status, "application/json", a.body);
      };
    };
    server.router.Handle("POST", "/api/module/v1/discovery", {answer("register")});
    server.router.Handle("DELETE", "/api/module/v1/discovery/:id", {answer("deregister")});
    server.router.Handle("PUT", "/api/module/v1/discovery/:name", {answer("heartbeat")});
    // The wildcard takes names containing slashes, which the path cleaning check needs: it expects
    // "a/file-storage" to arrive here.
    server.router.GET("/api/v1/discovery/*name", {answer("discovery")});
    server.router.GET("/api/v1/discovery", {answer("list")});
    server.router.GET("/metrics", {answer("metrics")});
    server.Start();
    // Filled after Start, as it takes the server's URL. The values go by position, in the member
    // order of Config.
    config = Config{"", "http://plugin:8080", "file-xml", "File-xml", "plugin_file", server.URL(), "2.7.1"};
    client = NewClient(http, config, {ClientWithLogger(&logger)});
  }

  // The answer stays in force for the route until the next Set, so one call can serve several
  // requests.
  void Set(const std::string& route, int status, std::string body = {}) {
    std::lock_guard lk(mu);
    answers[route] = Answer{status, std::move(body)};
  }

  // Starts a server only to obtain a port, then destroys it at the end of the inner block. The
  // returned client therefore addresses a port where nothing listens any more.
  std::shared_ptr<Interface> Unreachable() {
    std::uint16_t port;
    {
      FakeServer gone;
      gone.Start();
      port = gone.Port();
    }
    Config c = config;
    c.DiscoveryAddress = "http://127.0.0.1:" + std::to_string(port);
    return NewClient(http, c, {ClientWithLogger(&logger)});
  }

  // Guards answers and the last_ strings, which the handlers and the test body both touch. Tests
  // release it before calling the client again, since a handler would otherwise block on it.
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::string last_method, last_target, last_content_type, last_body;
  FakeServer server;  // stopped before the data its handlers use goes away
  RecordingLogger logger;
  std::shared_ptr<HTTPClientService> http = NewHTTPClientService();
  Config config;
  std::shared_ptr<Interface> client;
};

TEST_F(DiscoveryClientTest, Register) {
  // The flag follows status 200 alone, while the id follows the decoded body, so the 201 row
  // expects false together with 7.
  struct Case {
    int status;
    std::string body;
    bool registered;
    std::uint64_t id;
    bool post_failed;
  } cases[] = {
      {200, R"({"uuid":42})", true, 42, false},
      {201, R"({"uuid":7})", false, 7, false},
      {500, R"({"error":"x"})", false, 0, false},
      {200, "", false, 0, true},  // an empty body does not decode
  };
  for (const auto& c : cases) {
    Set("register", c.status, c.body);
    // The logger accumulates over the cases, so each one compares with the count taken just before
    // its call.
    const std::size_t failures = logger.Count("tools discovery_client client Register Post failed: ");
    auto [registered, id] = client->Register(Context::Background(), server.URL(), nullptr);
    EXPECT_EQ(registered, c.registered) << c.status << " " << c.body;
    EXPECT_EQ(id, c.id);
    // The bool adds 0 or 1 to the earlier count: only the last row, with its empty body, adds a
    // failure.
    EXPECT_EQ(logger.Count("tools discovery_client client Register Post failed: "), failures + c.post_failed);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(last_method, "POST");
  EXPECT_EQ(last_content_type, "application/json");
  // An empty front_url is still written, whereas role_model is missing because a null pointer was
  // passed.
  EXPECT_EQ(last_body,
            R"({"front_url":"","back_url":"http://plugin:8080","version":"2.7.1","name":"file-xml",)"
            R"("display_name":"File-xml","type":"plugin_file"})");
  // The line is logged before the request goes out, so all four cases count, the failed one
  // included.
  EXPECT_EQ(logger.Count("tools: Trying to register in service discovery with url: " + server.URL() +
                         "/api/module/v1/discovery"),
            4u);
}

TEST_F(DiscoveryClientTest, RegisterSendsARoleModelWhenGiven) {
  Set("register", 200, R"({"uuid":1})");
  // Members left unset are expected as null, and the one list that is set as an array.
  RoleModel rm;
  rm.ModuleAccess = true;
  rm.DefaultUserCodes = std::vector<std::int64_t>{1, 2};
  client->Register(Context::Background(), server.URL(), &rm);
  std::lock_guard lk(mu);
  // Comparing the end of the body suffices, as role_model is the last key written.
  EXPECT_TRUE(last_body.ends_with(
      R"("type":"plugin_file","role_model":{"name":null,"groups":null,"default_administrator_codes":null,)"
      R"("default_analytic_codes":null,"default_user_codes":[1,2],"module_access":true}})"))
      << last_body;
}

TEST_F(DiscoveryClientTest, Deregister) {
  Set("deregister", 200);
  EXPECT_TRUE(client->Deregister(Context::Background(), server.URL(), 42));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(last_method, "DELETE");
    EXPECT_EQ(last_target, "/api/module/v1/discovery/42");
  }
  // An unexpected status still returns true; the single warning is its only trace.
  Set("deregister", 404);
  EXPECT_TRUE(client->Deregister(Context::Background(), server.URL(), 42));
  EXPECT_EQ(logger.Count("tools discovery_client client Deregister failed: discovery-client Goodbye - "
                         "unexpected response status: 404 Not Found"),
            1u);
  // Deregister uses its address argument, so the dead port behind Unreachable plays no part here;
  // the failure comes from port 1 on the local host.
  EXPECT_FALSE(Unreachable()->Deregister(Context::Background(), "http://127.0.0.1:1", 42));
  EXPECT_EQ(logger.Count("tools discovery_client client Deregister Delete failed: "), 1u);
}

TEST_F(DiscoveryClientTest, Heartbeat) {
  struct Case {
    int status;
    Error want;
  } cases[] = {{200, {}}, {400, ErrServiceNotRegistered}, {404, ErrServiceNotRegistered}, {500, ErrHeartbeatFailed}};
  for (const auto& c : cases) {
    Set("heartbeat", c.status);
    EXPECT_EQ(client->Heartbeat(Context::Background()), c.want) << c.status;
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(last_method, "PUT");
    EXPECT_EQ(last_target, "/api/module/v1/discovery/file-xml");
    EXPECT_EQ(last_content_type, "<none>");
  }
  Error err = Unreachable()->Heartbeat(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.What().starts_with("tools discovery_client client heartbeat Put failed: ")) << err.What();
  // A caller must be able to tell an unreachable service from one that answered with a refusal.
  EXPECT_FALSE(Is(err, ErrServiceNotRegistered) || Is(err, ErrHeartbeatFailed));
}

TEST_F(DiscoveryClientTest, HealthCheckAndDiscovery) {
  // The route gives the same record for whatever name is asked. HealthCheckMe passes although the
  // record names another module, because it looks at the status alone.
  Set("discovery", 200,
      R"({"id":3,"back_url":"http://storage:9000","name":"file-storage","role_model":null,)"
      R"("create_date":"2024-05-06T07:08:09.123456Z","update_date":null,"status":true})");
  EXPECT_TRUE(client->HealthCheckMe(Context::Background()));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(last_target, "/api/v1/discovery/file-xml");
  }
  auto found = client->Discovery(Context::Background(), "file-storage");
  ASSERT_TRUE(found) << found.error().What();
  EXPECT_EQ(found->BackURL, "http://storage:9000");
  EXPECT_EQ(found->Id, 3u);
  // A date string fills the optional and a null leaves it unset.
  ASSERT_TRUE(found->CreateDate);
  EXPECT_FALSE(found->UpdateDate);
  // Path cleaning of the name.
  EXPECT_TRUE(client->HealthCheck(Context::Background(), "a/./b/../file-storage"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(last_target, "/api/v1/discovery/a/file-storage");
  }

  // The date is not in the expected format, so decoding fails although the status is 200, and the
  // error reads as a failed Get.
  Set("discovery", 200, R"({"back_url":"http://s","create_date":"06.05.2024"})");
  auto bad = client->Discovery(Context::Background(), "file-storage");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("tools discovery_client Discovery Get failed: ")) << bad.error().What();

  // The body is empty here too, yet the error reports the status: a 404 is not decoded.
  Set("discovery", 404);
  EXPECT_FALSE(client->HealthCheckMe(Context::Background()));
  auto missing = client->Discovery(Context::Background(), "file-storage");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "tools discovery_client Discovery failed: unexpected response status: 404 Not Found");

  auto empty = client->Discovery(Context::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrEmptyServiceName);

  // HealthCheck takes no address, so here the dead port of Unreachable is what makes it fail.
  EXPECT_FALSE(Unreachable()->HealthCheck(Context::Background(), "file-storage"));
  EXPECT_EQ(logger.Count("tools discovery_client client HealthCheck(file-storage) failed during request discovery: "),
            1u);
}

TEST_F(DiscoveryClientTest, DiscoveryListAndMetrics) {
  Config c = config;
  // The address carries its own query, to show that DiscoveryList keeps it.
  c.DiscoveryAddress = server.URL() + "?z=last&a=first";
  auto with_query = NewClient(http, c, {ClientWithLogger(&logger)});
  Set("list", 200, R"({"rows":[{"name":"x"}],"total":1})");
  RequestList list;
  list.Limit = 5;
  list.OrderBy = "name";
  list.Type = {"plugin_db", "plugin file"};
  list.HasFrontUrl = true;
  auto got = with_query->DiscoveryList(Context::Background(), list);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->Total, 1);
  {
    std::lock_guard lk(mu);
    // Keys come out sorted, with the address's own a and z among them, and the space in "plugin
    // file" becomes a plus. Offset and OrderDirection are missing because they are zero and empty.
    EXPECT_EQ(last_target,
              "/api/v1/discovery?a=first&has_front_url=true&limit=5&order_by=name&type=plugin_db&type=plugin+file&z=last");
  }
  Set("list", 500);
  EXPECT_EQ(with_query->DiscoveryList(Context::Background(), list).error().What(),
            "tools discovery_client client DiscoveryList failed: unexpected response status: 500 Internal Server Error");

  // The text must come back unchanged although the handler labels it application/json, so the
  // client may not try to decode it.
  Set("metrics", 200, "# HELP x\nx 1\n");
  EXPECT_EQ(client->GetGeneralMetrics(Context::Background()).value(), "# HELP x\nx 1\n");
  Set("metrics", 503);
  EXPECT_EQ(client->GetGeneralMetrics(Context::Background()).error().What(),
            "tools discovery_client GetMetrics failed: unexpected response status: 503 Service Unavailable");
}

TEST(DiscoveryClientConstructionTest, RefusesMissingServiceAndBadAddress) {
  // The empty Config has no usable address either, but the null service is checked first.
  EXPECT_THROW(NewClient(nullptr, Config{}), std::invalid_argument);
  Config c;
  // The space in the host keeps this from parsing as a URL.
  c.DiscoveryAddress = "http://bad host:1";
  try {
    NewClient(NewHTTPClientService(), c);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "http://bad host:1");
  }
}

}  // namespace
}  // namespace tools::remote::discovery_client
