#include "tools/rabbitmq/publisher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/rabbitmq/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"
#include "tools/tracing/propagation.hpp"
#include "tools/tracing/trace.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::BrokerURL;
using testing::Connect;
using ::tools::testing::Eventually;

// Puts `body` straight into `queue` (through the default exchange) from `ch`,
// which it turns to confirm mode, and writes it again while the queue refuses
// it (a full one nacks); true once the broker took it. Everything the queue
// took before then comes out of it ahead of this message.
bool PutMarker(amqp::Channel& ch, const std::string& queue, const std::string& body) {
  struct Last {
    std::mutex mu;
    std::uint64_t tag = 0;  // of the latest confirm
    bool ack = false;
  };
  auto last = std::make_shared<Last>();
  if (ch.Confirm([last](std::uint64_t tag, bool, bool ack) {
        std::lock_guard lk(last->mu);
        last->tag = tag;
        last->ack = ack;
      }))
    return false;
  amqp::Publishing m;
  m.Body = body;
  std::uint64_t pending = 0;  // one write at a time: the next confirm is its own
  return Eventually([&] {
    if (pending != 0) {
      std::lock_guard lk(last->mu);
      if (last->tag < pending) return false;
      if (last->ack) return true;
      pending = 0;
    }
    auto tag = ch.Publish("", queue, false, false, m);
    if (tag) pending = *tag;
    return false;
  });
}

// A queue bound to `exchange` with `key`, declared from a connection of its
// own, and what it holds. The queue outlives forced closes (not a restart).
class Sink {
 public:
  Sink(const std::string& exchange, const std::string& key) : queue_("sink." + exchange) {
    auto c = amqp::Connection::Dial(Context(), BrokerURL());
    EXPECT_TRUE(c);
    auto ch = (*c)->OpenChannel();
    EXPECT_TRUE(ch);
    EXPECT_FALSE((*ch)->ExchangeDeclare({exchange, "topic"}));
    (void)(*ch)->QueueDeclare({queue_, false, false, false, false, {}});
    EXPECT_FALSE((*ch)->QueueBind(queue_, key, exchange, {}));
    Drain();  // start empty
  }
  // Every message the queue holds, up to a marker put in behind them: all
  // that publishers had confirmed by then.
  std::vector<amqp::Delivery> Drain() {
    std::vector<amqp::Delivery> out;
    auto c = amqp::Connection::Dial(Context(), BrokerURL());
    EXPECT_TRUE(c);
    if (!c) return out;
    auto ch = (*c)->OpenChannel();
    auto put = (*c)->OpenChannel();
    EXPECT_TRUE(ch && put);
    if (!ch || !put) return out;
    const std::string marker = "sink marker " + std::to_string(::getpid()) + " " + std::to_string(++markers_);
    EXPECT_TRUE(PutMarker(**put, queue_, marker));
    auto consumer = (*ch)->Consume({queue_, "", true});
    EXPECT_TRUE(consumer);
    if (!consumer) return out;
    for (;;) {
      auto [ctx, cancel] = WithTimeout(Context(), ::tools::testing::kMaxTestWait);
      auto d = consumer->Deliveries->Recv(ctx);
      EXPECT_TRUE(d) << "the marker did not come";
      if (!d || d->Body == marker) break;
      out.push_back(std::move(*d));
    }
    return out;
  }

 private:
  std::string queue_;
  int markers_ = 0;
};

TEST(Publisher, PublishedMessageArrivesUnchanged) {
  auto conn = Connect();
  Sink sink("t.plain", "k.#");
  auto pub = Publisher::NewPublisher(conn, {"t.plain", "topic"}, {PublisherWithLogger({})});
  ASSERT_TRUE(pub) << pub.error().What();
  Message m;
  m.Body = "time=\"x\" message=\"hello\"\n";
  ASSERT_FALSE((*pub)->Publish(Context(), "k.system", false, false, m));
  ASSERT_FALSE((*pub)->WaitConfirmed(Context()));
  auto got = sink.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, m.Body);
  EXPECT_EQ(got[0].RoutingKey, "k.system");
  EXPECT_EQ(got[0].Exchange, "t.plain");
  EXPECT_TRUE(got[0].Headers.empty());
  EXPECT_TRUE(got[0].ContentType.empty());
  EXPECT_EQ(got[0].DeliveryMode, 0);
  EXPECT_EQ(got[0].Timestamp, 0u);
}

TEST(Publisher, NoQueueBoundStillSucceeds) {
  auto conn = Connect();
  auto pub = Publisher::NewPublisher(conn, {"t.unbound", "topic"}, {PublisherWithLogger({})});
  ASSERT_TRUE(pub);
  EXPECT_FALSE((*pub)->Publish(Context(), "nobody.listens", false, false, Message{}));
  EXPECT_FALSE((*pub)->WaitConfirmed(Context()));
}

TEST(Publisher, RefusedDeclarationFailsCreation) {
  auto conn = Connect();
  auto first = Publisher::NewPublisher(conn, {"t.kind", "topic"}, {PublisherWithLogger({})});
  ASSERT_TRUE(first);
  auto other = Publisher::NewPublisher(conn, {"t.kind", "fanout"}, {PublisherWithLogger({})});
  ASSERT_FALSE(other);
  const std::string text = other.error().What();
  EXPECT_EQ(text.rfind("tools rabbitmq NewPublisher prepareChannelAndTransport failed: "
                       "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed: "
                       "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("PRECONDITION_FAILED"), std::string::npos) << text;
  // The channel-level refusal did not hurt the shared connection.
  EXPECT_FALSE((*first)->Publish(Context(), "k", false, false, Message{}));
}

TEST(Publisher, WithoutRetriesFailsAtOnceAndCountsFailures) {
  auto conn = Connect();
  auto pub = Publisher::NewPublisher(conn, {"t.noretry", "topic"}, {PublisherWithLogger({})});
  ASSERT_TRUE(pub);
  ASSERT_FALSE((*pub)->Close());
  // Once the watcher has taken the stop signal the publisher is detached.
  for (int i = 0; i < 11; ++i) {
    Error err = (*pub)->Publish(Context(), "k", false, false, Message{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.What().rfind("tools rabbitmq Publisher Publish retryPublish failed: ", 0), 0u) << err.What();
  }
  EXPECT_TRUE((*pub)->Broken());

  auto fresh = Publisher::NewPublisher(conn, {"t.noretry", "topic"}, {PublisherWithLogger({})});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)->Broken());
}

TEST(Publisher, OneSuccessEndsARunOfFailures) {
  auto conn = Connect();
  auto pub = Publisher::NewPublisher(conn, {"t.broken", "topic"}, {PublisherWithLogger({})});
  ASSERT_TRUE(pub);
  testing::ForceCloseConnections();
  ASSERT_TRUE(Eventually([&] { return !(*pub)->Ready(); }));
  int failed = 0;
  while (failed < 11 && !(*pub)->Ready()) {
    if ((*pub)->Publish(Context(), "k", false, false, Message{})) ++failed;
  }
  ASSERT_EQ(failed, 11) << "the channel came back before eleven attempts failed";
  EXPECT_TRUE((*pub)->Broken());
  ASSERT_TRUE(Eventually([&] { return (*pub)->Ready(); }));
  EXPECT_FALSE((*pub)->Publish(Context(), "k", false, false, Message{}));
  EXPECT_FALSE((*pub)->Broken());
}

// Holds the publisher's "Publish failed" warning until the channel is back,
// which opens, every time, the gap between a publish finding no channel and
// its retry wait starting.
class HoldingLogger final : public tools::ContextLogger {
 public:
  std::shared_ptr<Publisher> pub;
  std::atomic<bool> held{false};

  // The retry backoff logs through the process's relay, which may still hold
  // a record for this logger when the test ends.
  ~HoldingLogger() override { tools::LogRelay::Global().Flush(); }

  void LogWithCtx(const Context&, Level level, std::string message) override {
    if (level != Level::kWarning || message.find("Publish failed") == std::string::npos || held.exchange(true)) return;
    (void)Eventually([&] { return pub->Ready(); });
  }
};

TEST(Publisher, AChannelBackBeforeTheRetryWaitEndsItAtOnce) {
  auto conn = Connect();
  HoldingLogger log;
  // Never moved by the test: the retry wait of a second on it ends only
  // through the channel's return; a wait that missed that never ends.
  tools::testing::SimulatedTime time;
  auto pub = Publisher::NewPublisher(
      conn, {"t.wakeup", "topic"}, {PublisherWithLogger({&log, nullptr}), PublisherWithRetries(), PublisherWithTime(time)});
  ASSERT_TRUE(pub);
  log.pub = *pub;
  testing::ForceCloseConnections();
  ASSERT_TRUE(Eventually([&] { return !(*pub)->Ready(); }));
  std::atomic<bool> returned{false};
  Error err = Error::New("not returned");
  std::thread publisher([&] {
    err = (*pub)->Publish(Context(), "k", false, false, Message{});
    returned = true;
  });
  EXPECT_TRUE(Eventually([&] { return returned.load(); })) << "the retry wait missed the channel's return";
  if (!returned) time.Advance(1min);  // lets the stuck publish go, to end the test
  publisher.join();
  EXPECT_FALSE(err) << err.What();
  EXPECT_TRUE(log.held);
}

TEST(Publisher, NackedMessagesWaitBeforeTheyAreSentAgain) {
  // A queue that refuses every message: the broker nacks each publish.
  {
    auto c = amqp::Connection::Dial(Context(), BrokerURL());
    ASSERT_TRUE(c);
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch);
    ASSERT_FALSE((*ch)->ExchangeDeclare({"t.nack", "topic"}));
    ASSERT_TRUE((*ch)->QueueDeclare({"t.nack.full", false, true, false, false,
                                     {{"x-max-length", std::int64_t{0}}, {"x-overflow", std::string("reject-publish")}}}));
    ASSERT_FALSE((*ch)->QueueBind("t.nack.full", "#", "t.nack", {}));
  }
  auto conn = Connect();
  tools::testing::SimulatedTime time;
  auto pub = Publisher::NewPublisher(conn, {"t.nack", "topic"}, {PublisherWithLogger({}), PublisherWithTime(time)});
  ASSERT_TRUE(pub);
  std::string body = "refused";
  ASSERT_EQ((*pub)->TryPublish("k", std::span(&body, 1)), 1u);
  // Each nack arms the pause before the message is written again: the
  // publisher's only timer. Written again at once, it would be nacked again
  // without a pause ever pending; the message is written, nacked and paused
  // once for every second that passes, and never sooner.
  ASSERT_TRUE(Eventually([&] { return time.Pending() == 1; }));  // the first nack
  for (int second = 0; second < 3; ++second) {
    time.Advance(999ms);
    EXPECT_EQ(time.Pending(), 1u) << second;  // not before the second is up
    time.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return time.Pending() == 1; })) << "no nack after second " << second;
  }
  EXPECT_EQ((*pub)->ConfirmedThrough(), 0u);
  EXPECT_EQ((*pub)->Unconfirmed(), 1u);
}

// The broker refuses messages while its queue is full; those after them are
// not written before them: the last copy of each arrives in the order they
// were taken.
TEST(Publisher, NackedMessagesKeepTheirOrder) {
  const std::string queue = "t.nackorder." + std::to_string(::getpid());
  auto c = amqp::Connection::Dial(Context(), BrokerURL());
  ASSERT_TRUE(c);
  auto ch = (*c)->OpenChannel();
  ASSERT_TRUE(ch);
  ASSERT_FALSE((*ch)->ExchangeDeclare({"t.nackorder", "topic"}));
  ASSERT_TRUE(
      (*ch)->QueueDeclare({queue,
                           false,
                           true,
                           false,
                           false,
                           {{"x-max-length", std::int64_t{1}}, {"x-overflow", std::string("reject-publish")}}}));
  ASSERT_FALSE((*ch)->QueueBind(queue, "#", "t.nackorder", {}));

  auto conn = Connect();
  auto pub = Publisher::NewPublisher(conn, {"t.nackorder", "topic"}, {PublisherWithLogger({})});
  ASSERT_TRUE(pub);
  std::vector<std::string> first = {"m1", "m2", "m3"};
  ASSERT_EQ((*pub)->TryPublish("k", first), 3u);
  // m1 fills the queue; the broker refuses m2 and m3.
  ASSERT_TRUE(Eventually([&] { return (*pub)->ConfirmedThrough() == 1; }));
  auto consumer = (*ch)->Consume({queue, "", true});
  ASSERT_TRUE(consumer);
  std::vector<std::string> got;
  auto receive = [&](std::chrono::milliseconds wait) {
    auto [ctx, cancel] = WithTimeout(Context(), wait);
    auto d = consumer->Deliveries->Recv(ctx);
    if (d) got.push_back(d->Body);
    return d.has_value();
  };
  ASSERT_TRUE(receive(::tools::testing::kMaxTestWait));
  // The queue has room again before m2 and m3 are sent again.
  std::string m4 = "m4";
  ASSERT_EQ((*pub)->TryPublish("k", std::span(&m4, 1)), 1u);
  ASSERT_TRUE(Eventually([&] { return (*pub)->ConfirmedThrough() == 4; }));
  // Every copy the broker took is in the queue ahead of a marker put in now.
  auto put = (*c)->OpenChannel();
  ASSERT_TRUE(put);
  ASSERT_TRUE(PutMarker(**put, queue, "end"));
  while (receive(::tools::testing::kMaxTestWait) && got.back() != "end") {
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), "end");
  got.pop_back();
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < got.size(); ++i) last[got[i]] = i;
  std::vector<std::string> order;
  for (const auto& [body, at] : last) order.push_back(body);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return last[a] < last[b]; });
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2", "m3", "m4"})) << ::testing::PrintToString(got);
}

TEST(Publisher, ClosedPublisherMakesOneAttemptEvenWithRetries) {
  auto conn = Connect();
  auto pub = Publisher::NewPublisher(conn, {"t.closed", "topic"}, {PublisherWithLogger({}), PublisherWithRetries()});
  ASSERT_TRUE(pub);
  ASSERT_FALSE((*pub)->Close());
  // The watcher takes the stop signal and detaches; retries end then.
  const auto start = std::chrono::steady_clock::now();
  Error err;
  ASSERT_TRUE(Eventually([&] {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    err = (*pub)->Publish(ctx, "k", false, false, Message{});
    return err && err.What().rfind("tools rabbitmq Publisher Publish retryPublish failed", 0) == 0;
  })) << err.What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Publisher, NothingLostAcrossForcedCloses) {
  auto conn = Connect();
  Sink sink("t.noloss", "#");
  auto pub = Publisher::NewPublisher(conn, {"t.noloss", "topic"}, {PublisherWithLogger({}), PublisherWithRetries()});
  ASSERT_TRUE(pub);
  constexpr int kMessages = 3000;
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      Message m;
      m.Body = std::to_string(i);
      ASSERT_FALSE((*pub)->Publish(Context(), "k", false, false, m));
      sent = i + 1;
    }
  });
  // Close the connection from the broker side twice while records flow.
  ASSERT_TRUE(Eventually([&] { return sent > 200; }));
  testing::ForceCloseConnections();
  ASSERT_TRUE(Eventually([&] { return sent > 1500 || sent == kMessages; }));
  testing::ForceCloseConnections();
  producer.join();
  ASSERT_FALSE((*pub)->WaitConfirmed(Context()));
  std::map<std::string, int> seen;
  for (auto& d : sink.Drain()) ++seen[d.Body];
  int missing = 0;
  for (int i = 0; i < kMessages; ++i)
    if (!seen.contains(std::to_string(i))) ++missing;
  EXPECT_EQ(missing, 0) << "received " << seen.size() << " distinct of " << kMessages;
}

TEST(Publisher, PublishDuringOutageWaitsForTheBroker) {
  auto conn = Connect();
  tools::testing::SimulatedTime time;
  tools::testing::RecordingLogger log;
  auto pub = Publisher::NewPublisher(conn, {"t.outage", "topic"},
                                     {PublisherWithLogger({&log, nullptr}), PublisherWithRetries(),
                                      PublisherWithQueue({"q.outage"}, "#"), PublisherWithTime(time)});
  ASSERT_TRUE(pub) << pub.error().What();
  testing::StopBroker();
  ASSERT_TRUE(Eventually([&] { return !conn->IsAlive(); }));

  // A call whose context ends during the outage returns without publishing.
  {
    auto [ctx, cancel] = WithTimeout(Context(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    Error err = (*pub)->Publish(ctx, "k", false, false, Message{});
    ASSERT_TRUE(err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // A call with a context that never ends returns once the broker is back:
  // every attempt before fails and waits for the next one, however much time
  // passes. Each attempt logs its failure before it waits again.
  const std::size_t failed = log.Count("Publish failed");
  std::atomic<bool> returned{false};
  Error result;
  std::thread waiter([&] {
    Message m;
    m.Body = "after the outage";
    result = (*pub)->Publish(Context(), "k", false, false, m);
    returned = true;
  });
  // The clock moves a second at a time (a wait armed after a move is passed
  // by the next one) until three attempts have failed.
  EXPECT_TRUE(Eventually([&] {
    time.Advance(1s);
    return log.Count("Publish failed") >= failed + 3;
  }));
  EXPECT_FALSE(returned);
  testing::StartBroker();
  // The channel's return ends the publish's wait at once; the clock moves on
  // too, for the retries of a channel that the booting node refused at first.
  EXPECT_TRUE(Eventually([&] {
    if (!returned) time.Advance(1s);
    return returned.load();
  }));
  waiter.join();
  EXPECT_FALSE(result) << result.What();
  ASSERT_FALSE((*pub)->WaitConfirmed(Context()));

  auto c = amqp::Connection::Dial(Context(), BrokerURL());
  ASSERT_TRUE(c);
  auto ch = (*c)->OpenChannel();
  ASSERT_TRUE(ch);
  auto consumer = (*ch)->Consume({"q.outage", "", true});
  ASSERT_TRUE(consumer);
  auto [ctx, cancel] = WithTimeout(Context(), ::tools::testing::kMaxTestWait);
  auto d = consumer->Deliveries->Recv(ctx);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Body, "after the outage");
}

TEST(Publisher, InjectsTheTraceWhenAsked) {
  trace::SetTextMapPropagator(std::make_shared<trace::TraceContextPropagator>());
  auto conn = Connect();
  Sink sink("t.trace", "#");
  auto pub = Publisher::NewPublisher(conn, {"t.trace", "topic"}, {PublisherWithLogger({}), PublisherWithTraceInjection()});
  ASSERT_TRUE(pub);
  const std::string tp = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  auto sc = trace::ParseTraceparent(tp);
  ASSERT_TRUE(sc);
  Context ctx = trace::ContextWithRemoteSpanContext(Context(), *sc);
  ASSERT_FALSE((*pub)->Publish(ctx, "k", false, false, Message{}));
  ASSERT_FALSE((*pub)->WaitConfirmed(Context()));
  auto got = sink.Drain();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].Headers.empty());
  EXPECT_EQ(got[0].Headers[0].first, "traceparent");
  EXPECT_EQ(std::get<std::string>(got[0].Headers[0].second), tp);
}

}  // namespace
}  // namespace tools::rabbitmq
