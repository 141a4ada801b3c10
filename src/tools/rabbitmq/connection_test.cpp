#include "tools/rabbitmq/connection.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/rabbitmq/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"
#include "tools/concurrency/timer.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::BrokerURL;
using testing::Connect;
using ::tools::testing::Eventually;

// A broadcast without an error closes the queue without a value; false when
// nothing came within `limit`.
bool ReadsNoError(Channel<Error>& q, std::chrono::milliseconds limit = ::tools::testing::kMaxTestWait) {
  auto [ctx, cancel] = WithTimeout(Context(), limit);
  ChanStatus st;
  auto got = q.Recv(ctx, &st);
  return st != ChanStatus::kCancelled && (!got || !*got);
}

// The bound of a reconnect after the node's VM was frozen, longer than the
// shared one: a redial started while it was frozen may spend its whole connect
// timeout (DialOptions::ConnectTimeout, 30 s) before the next one is tried.
constexpr std::chrono::seconds kRejoinAfterPause = amqp::DialOptions{}.ConnectTimeout + ::tools::testing::kMaxTestWait;

// Dials with a one-second heartbeat, so that a silent peer is noticed in seconds.
amqp::DialOptions ShortHeartbeat() {
  amqp::DialOptions o;
  o.Heartbeat = 1s;
  return o;
}

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;
}

TEST(Dial, RefusedLoginsNeverShowThePassword) {
  struct Case {
    std::string url;
    std::string want;  // part of the error text
  } cases[] = {
      {BrokerURL("Wr0ngPassw0rd"), ""},
      {BrokerURL("guest", "no-such-vhost"), ""},
      {"amqp://guest:Wr0ngPassw0rd@127.0.0.1:1/", "refused"},
  };
  for (const auto& c : cases) {
    auto conn = amqp::Connection::Dial(Context(), c.url);
    ASSERT_FALSE(conn) << c.url;
    const std::string text = conn.error().What();
    EXPECT_EQ(text.find("Wr0ngPassw0rd"), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

TEST(Dial, EmptyVhostIsTheDefaultOne) {
  auto conn = amqp::Connection::Dial(Context(), BrokerURL("guest", ""));
  ASSERT_TRUE(conn) << conn.error().What();
  auto ch = (*conn)->OpenChannel();
  ASSERT_TRUE(ch) << ch.error().What();
  EXPECT_FALSE((*conn)->LocalAddr().empty());
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->IsClosed());
}

TEST(Dial, EndsWithItsContext) {
  // A non-routable address never answers; the context ends the dial.
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto conn = amqp::Connection::Dial(ctx, "amqp://guest:guest@10.255.255.1:5672/");
  EXPECT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Connection, BrokerCloseIsNoticedWithoutAnyCall) {
  auto conn = amqp::Connection::Dial(Context(), BrokerURL());
  ASSERT_TRUE(conn);
  auto closed = std::make_shared<Channel<Error>>(1);
  (*conn)->NotifyClose(closed);
  testing::ForceCloseConnections();
  auto err = closed->Recv(Context());
  ASSERT_TRUE(err && *err);
  EXPECT_NE(err->What().find("CONNECTION_FORCED"), std::string::npos) << err->What();
  EXPECT_TRUE((*conn)->IsClosed());
  EXPECT_FALSE((*conn)->OpenChannel());
}

TEST(Connection, ReconnectsAfterForcedCloseAndBroadcasts) {
  auto conn = Connect();
  auto reconnected = conn->NotifyReconnect(std::make_shared<Channel<Error>>(1));
  auto closed = conn->NotifyClose(std::make_shared<Channel<Error>>(1));
  auto before = conn->Underlying();
  testing::ForceCloseConnections();
  EXPECT_TRUE(ReadsNoError(*reconnected));
  // The reconnect broadcast dropped the close subscriber without a word.
  EXPECT_FALSE(closed->Ready());
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_NE(conn->Underlying(), before);
  auto ch = conn->Channel();
  EXPECT_TRUE(ch) << ch.error().What();
}

TEST(Connection, OutageAndReturn) {
  auto conn = Connect();
  auto reconnected = conn->NotifyReconnect(std::make_shared<Channel<Error>>(1));
  testing::StopBroker();
  EXPECT_TRUE(Eventually([&] { return !conn->IsAlive(); }));
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_FALSE(conn->Channel());
  testing::StartBroker();
  EXPECT_TRUE(ReadsNoError(*reconnected));
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_TRUE(conn->Channel());
}

TEST(Connection, CloseTwiceClosesOnceAndEndsTheWatcher) {
  tools::testing::RecordingLogger log;
  auto conn = Connect(BrokerURL(), {}, &log);
  const std::string local = conn->LocalAddr();
  ASSERT_TRUE(testing::BrokerListsConnection(local)) << local;
  auto full = std::make_shared<Channel<Error>>(0);  // no reader, no room
  conn->NotifyClose(full);
  auto closed = conn->NotifyClose(std::make_shared<Channel<Error>>(1));
  // Two callers at once and one after them. A second close of the underlying
  // connection would fail ("not open") and be logged as an error.
  std::thread other([&] { conn->Close(Context()); });
  conn->Close(Context());
  other.join();
  conn->Close(Context());
  EXPECT_FALSE(conn->WatcherRunning());  // joined, not just asked to stop
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_TRUE(conn->IsClosed());
  ChanStatus st;
  auto got = closed->Recv(Context(), &st);
  EXPECT_FALSE(got);  // an orderly close carries no error
  EXPECT_EQ(st, ChanStatus::kClosed);
  // A subscriber that could not take the value still sees its queue closed.
  EXPECT_FALSE(full->Recv(Context(), &st));
  EXPECT_EQ(st, ChanStatus::kClosed);
  // Closed for good: a later subscriber hears so at once.
  EXPECT_TRUE(ReadsNoError(*conn->NotifyClose(std::make_shared<Channel<Error>>(1)), 1s));
  // The close reached the broker.
  EXPECT_TRUE(Eventually([&] { return !testing::BrokerListsConnection(local); }));
  LogRelay::Global().Flush();
  EXPECT_EQ(log.Messages(Level::kError), std::vector<std::string>{});
}

// Close while the underlying connection is already down must end the watcher
// at once: it must neither dial again nor take the dead connection's stored
// error, offered again on every subscription, for a new outage.
TEST(Connection, CloseDuringAnOutageEndsTheWatcher) {
  struct Case {
    const char* name;
    void (*down)();
    void (*up)();
    bool wait_until_noticed;  // the watcher is retrying when Close comes
    amqp::DialOptions options;
    std::chrono::milliseconds close_limit;
  } cases[] = {
      {"node app stopped, watcher retrying", testing::StopBroker, testing::StartBroker, true, {}, 2s},
      {"forced close, Close at once", testing::ForceCloseConnections, nullptr, false, {}, 2s},
      // The peer is silent and nothing has noticed yet: Close itself finds the
      // connection dead when the watchdog ends its handshake.
      {"node paused, dead peer not yet noticed", testing::PauseBroker, testing::ResumeBroker, false,
       ShortHeartbeat(), 5s},
  };
  // The process's long-lived threads (timer, log relay) first, so that only
  // the connection's own threads are counted below.
  (void)TimerQueue::Global();
  LogRelay::Global().Flush();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The waits between redials pass only when the test moves this clock.
    tools::testing::SimulatedTime time;
    auto dials = std::make_shared<std::atomic<int>>(0);
    const int threads = Threads();
    auto conn = Connect(BrokerURL(), c.options, NopLogger(), time, dials);
    auto closed = conn->NotifyClose(std::make_shared<Channel<Error>>(1));
    {
      testing::OnExit restore([&] {
        if (c.up) c.up();
      });
      c.down();
      if (c.wait_until_noticed) {
        ASSERT_TRUE(Eventually([&] { return !conn->IsAlive(); }));
        // One redial fails and the watcher waits for the next one.
        ASSERT_TRUE(Eventually([&] { return time.Pending() == 1; }));
        time.Advance(1s);
        ASSERT_TRUE(Eventually([&] { return *dials == 1 && time.Pending() == 1; }));
      }
      const auto start = std::chrono::steady_clock::now();
      conn->Close(Context());
      EXPECT_LT(std::chrono::steady_clock::now() - start, c.close_limit);
      EXPECT_FALSE(conn->WatcherRunning());
      EXPECT_FALSE(conn->IsAlive());
      EXPECT_TRUE(ReadsNoError(*closed));  // closed for good, not an outage
      EXPECT_EQ(time.Pending(), 0u);  // no wait left for a redial to follow
      // Every thread of the connection ends: none is left to spin.
      EXPECT_TRUE(Eventually([&] { return Threads() <= threads; })) << Threads() << " > " << threads;
    }
    // The node is back; nothing dials it, however long the longest delay.
    const int dialled = *dials;
    time.Advance(1min);
    EXPECT_EQ(*dials, dialled);
    EXPECT_FALSE(conn->IsAlive());
    EXPECT_TRUE(conn->IsClosed());
  }
}

// A peer that stops answering without closing anything (its VM frozen) is
// only found out by the heartbeat; once it runs again the connection is back.
TEST(Connection, SilentPeerIsNoticedByTheHeartbeatAndRejoined) {
  const auto options = ShortHeartbeat();
  auto conn = Connect(BrokerURL(), options);
  ASSERT_TRUE(conn->Channel());
  const std::string before = conn->LocalAddr();
  auto reconnected = conn->NotifyReconnect(std::make_shared<Channel<Error>>(1));
  {
    testing::OnExit resume([] { testing::ResumeBroker(); });
    testing::PauseBroker();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return !conn->IsAlive(); }, 5 * options.Heartbeat));
    EXPECT_GE(std::chrono::steady_clock::now() - start, options.Heartbeat);  // not before a beat was missed
    EXPECT_TRUE(conn->IsClosed());
    EXPECT_FALSE(conn->Channel());
  }
  EXPECT_TRUE(ReadsNoError(*reconnected, kRejoinAfterPause));
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_NE(conn->LocalAddr(), before);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch) << ch.error().What();
  auto q = (*ch)->QueueDeclare({"", false, true, true, false, {}});
  EXPECT_TRUE(q) << q.error().What();
}

TEST(Connection, TenOutagesLeakNothing) {
  auto conn = Connect();
  // Settle the process's long-lived threads (timer, log relay) first.
  testing::ForceCloseConnections();
  ASSERT_TRUE(Eventually([&] { auto c = conn->Underlying(); return c && !c->IsClosed() && conn->IsAlive(); }));
  const int threads = Threads(), fds = testing::OpenDescriptors();
  for (int i = 0; i < 10; ++i) {
    auto reconnected = conn->NotifyReconnect(std::make_shared<Channel<Error>>(1));
    testing::ForceCloseConnections();
    ASSERT_TRUE(ReadsNoError(*reconnected)) << i;
  }
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads; })) << Threads() << " > " << threads;
  EXPECT_LE(testing::OpenDescriptors(), fds);
}

}  // namespace
}  // namespace tools::rabbitmq
