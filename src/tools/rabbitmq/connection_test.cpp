#include "tools/rabbitmq/connection.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include "tools/rabbitmq/testing.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::BrokerURL;
using testing::Connect;
using testing::Eventually;



// A broadcast without an error closes the queue without a value.
bool ReadsNoError(Channel<Error>& q) {
  auto got = q.Recv(Context());
  return !got || !*got;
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
  EXPECT_TRUE(Eventually([&] { return !conn->IsAlive(); }, 5s));
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_FALSE(conn->Channel());
  testing::StartBroker();
  EXPECT_TRUE(ReadsNoError(*reconnected));
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_TRUE(conn->Channel());
}

TEST(Connection, CloseTwiceClosesOnceAndEndsTheWatcher) {
  auto conn = Connect();
  auto full = std::make_shared<Channel<Error>>(0);  // no reader, no room
  conn->NotifyClose(full);
  auto closed = conn->NotifyClose(std::make_shared<Channel<Error>>(1));
  conn->Close(Context());
  conn->Close(Context());
  EXPECT_FALSE(conn->IsAlive());
  ChanStatus st;
  auto got = closed->Recv(Context(), &st);
  EXPECT_FALSE(got);  // an orderly close carries no error
  EXPECT_EQ(st, ChanStatus::kClosed);
  // A subscriber that could not take the value still sees its queue closed.
  EXPECT_FALSE(full->Recv(Context(), &st));
  EXPECT_EQ(st, ChanStatus::kClosed);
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
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }, 5s)) << Threads() << " > " << threads;
  EXPECT_LE(testing::OpenDescriptors(), fds);
}

}  // namespace
}  // namespace tools::rabbitmq
