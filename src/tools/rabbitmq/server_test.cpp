#include "tools/rabbitmq/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tools/rabbitmq/testing.hpp"
#include "tools/testing/eventually.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::BrokerURL;
using testing::Connect;
using ::tools::testing::Eventually;


void Send(const std::string& exchange, const std::string& key, const std::string& body) {
  auto c = amqp::Connection::Dial(Context(), BrokerURL());
  ASSERT_TRUE(c);
  auto ch = (*c)->OpenChannel();
  ASSERT_TRUE(ch);
  amqp::Publishing m;
  m.Body = body;
  ASSERT_TRUE((*ch)->Publish(exchange, key, false, false, m));
  ASSERT_FALSE((*c)->Close());
}

struct Served {
  std::shared_ptr<Connection> conn = Connect();
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<Server> server;
  std::thread loop;
  Error result;
  std::atomic<bool> ended{false};

  void Start() {
    server = Server::NewServer(conn, router, {ServerWithLogger(NopLogger())});
    loop = std::thread([this] {
      result = server->ListenAndServe(Context());
      ended = true;
    });
  }
  ~Served() {
    if (!ended) (void)server->Shutdown(Context());
    if (loop.joinable()) loop.join();
  }
};

TEST(Server, RoutesAcksAndNacksAcrossWorkers) {
  Served s;
  std::mutex mu;
  std::vector<std::string> seen;
  auto& g = s.router->Group({"srv.q1", false, true}, {"srv.x1", "topic"}, {10, 0}, {"srv-c1"}, {GroupWithWorkers(3)});
  g.Route("orders.*",
          [&](DeliveryContext& dc) {
            std::lock_guard lk(mu);
            seen.push_back("star:" + dc.Delivery.Body);
          },
          [&](DeliveryContext& dc) { EXPECT_TRUE(dc.Ack()); EXPECT_TRUE(dc.Ack()); })
      .Route("refund.*", [&](DeliveryContext& dc) {
        EXPECT_TRUE(dc.Nack(false, Error::New("refused")));
        EXPECT_FALSE(dc.Nack(false, Error::New("again")));
        EXPECT_FALSE(dc.Ack());
        std::lock_guard lk(mu);
        seen.push_back("bad:" + dc.Delivery.Body);
      });
  std::atomic<bool> consuming{false};
  g.Route("probe", [&](DeliveryContext& dc) {
    consuming = true;
    (void)dc.Ack();
  });
  // Acked, then a round trip on the same channel: once Qos answers, the broker
  // has handled every acknowledgement this channel sent before it.
  std::set<const amqp::Channel*> barriers;
  int barrier_count = 0;
  g.Route("barrier", [&](DeliveryContext& dc) {
    EXPECT_TRUE(dc.Ack());
    EXPECT_FALSE(dc.Channel->Qos(10, 0, false));
    std::lock_guard lk(mu);
    barriers.insert(dc.Channel.get());
    ++barrier_count;
  });
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.server->ChannelCount() == 3; }));
  // The queue is bound once a probe comes through.
  ASSERT_TRUE(Eventually([&] {
    Send("srv.x1", "probe", "p");
    return consuming.load();
  }));
  for (int i = 0; i < 30; ++i) Send("srv.x1", "orders.new", std::to_string(i));
  Send("srv.x1", "refund.bad", "b");
  // Straight to the queue through the default exchange: its routing key (the
  // queue's name) matches no route.
  Send("", "srv.q1", "n");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() >= 31;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& x) { return x.starts_with("star:"); }), 30);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "bad:b"), 1);
  }
  // Everything else was acked or rejected; the message no route matches is
  // left to the broker, delivered and unacknowledged, and stays so.
  EXPECT_TRUE(Eventually([] { return testing::Unacknowledged("srv.q1") == 1; }))
      << testing::Unacknowledged("srv.q1").value_or(-1);
  // "Stays so": a worker handles its channel's deliveries in order, so once
  // every channel has handled a later delivery (one at a time, none left in
  // flight), whatever a worker would have done with the unrouted one has
  // reached the broker.
  for (int sent = 1;; ++sent) {
    Send("srv.x1", "barrier", "b");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return barrier_count == sent;
    }));
    std::lock_guard lk(mu);
    if (barriers.size() == 3) break;
    ASSERT_LT(sent, 100) << "the broker hands deliveries to its consumers in turn";
  }
  EXPECT_EQ(testing::Unacknowledged("srv.q1"), 1);
}

TEST(Server, ShutdownInterruptedStillClosesTheConnection) {
  Served s;
  std::atomic<bool> in_handler{false}, release{false};
  s.router->Group({"srv.q2", false, true}, {"srv.x2", "topic"}, {}, {"srv-c2"})
      .Route("#", [&](DeliveryContext& dc) {
        in_handler = true;
        // Stands for a handler busy with slow work until released.
        while (!release) std::this_thread::sleep_for(10ms);
        (void)dc.Ack();
      });
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.server->ChannelCount() == 1; }));
  // Sent until the queue is bound and the one worker takes it.
  ASSERT_TRUE(Eventually([&] {
    Send("srv.x2", "any", "x");
    return in_handler.load();
  }));
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  Error err = s.server->Shutdown(ctx);
  EXPECT_EQ(err.What(), "tools rabbitmq Server Shutdown interrupted");
  EXPECT_FALSE(s.conn->IsAlive());
  release = true;
  s.loop.join();
  EXPECT_FALSE(s.result) << s.result.What();  // closed for good, without an error
  s.ended = true;
}

TEST(Server, ConsumesAgainAfterReconnect) {
  Served s;
  std::atomic<int> got{0};
  s.router->Group({"srv.q3", true, false}, {"srv.x3", "topic"}, {}, {"srv-c3", true}).Route("k", [&](DeliveryContext&) {
    ++got;
  });
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.server->ChannelCount() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    Send("srv.x3", "k", "1");
    return got >= 1;
  }));
  const int before = got;
  const std::string first = s.conn->LocalAddr();
  auto reconnected = s.conn->NotifyReconnect(std::make_shared<Channel<Error>>(1));
  testing::ForceCloseConnections();
  ChanStatus st;
  auto err = reconnected->Recv(Context(), &st);
  ASSERT_EQ(st, ChanStatus::kClosed);
  ASSERT_FALSE(err);
  ASSERT_NE(s.conn->LocalAddr(), first);  // a new underlying connection
  // The server rebinds on it and consumes again...
  ASSERT_TRUE(Eventually([&] {
    Send("srv.x3", "k", "again");
    return got > before;
  }));
  // ...with one channel for its one worker: the dead connection's is gone.
  EXPECT_EQ(s.server->ChannelCount(), 1u);
}

}  // namespace
}  // namespace tools::rabbitmq
