#include "tools/rabbitmq/connection.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "tools/concurrency/timer.hpp"
#include "tools/rabbitmq/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"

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

// A broker of the test's own on loopback that speaks just enough AMQP for a
// dial and channel opens, and answers only when the test says so: a peer that
// goes silent in the middle of a call, on cue. Every step runs on the test's
// thread and waits at most the tests' bound.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string URL() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }

  // Ends the connection from this side: a call still waiting on it returns.
  void Hangup() {
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }

  // Takes the client's connection and logs it in; false on any departure
  // from the handshake.
  bool Handshake() {
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    timeval bound{std::chrono::seconds(::tools::testing::kMaxTestWait).count(), 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string header;
    if (!ReadExactly(8, header) || header != std::string("AMQP\0\0\x09\x01", 8)) return false;
    // connection.start: version 0-9, no server properties, PLAIN, en_US.
    Send(0, 10, 10, std::string("\0\x09", 2) + Long(0) + LongStr("PLAIN") + LongStr("en_US"));
    if (!Expect(10, 11)) return false;  // start-ok
    // connection.tune: 2047 channels, 128 KiB frames, no heartbeat of its own.
    Send(0, 10, 30, Short(2047) + Long(131072) + Short(0));
    if (!Expect(10, 31) || !Expect(10, 40)) return false;  // tune-ok, open
    Send(0, 10, 41, std::string(1, '\0'));                 // open-ok
    return true;
  }

  // Reads up to the client's next channel.open; its channel, or 0.
  std::uint16_t ChannelOpenAsked() { return Expect(20, 10).value_or(0); }
  void AnswerChannelOpen(std::uint16_t channel) { Send(channel, 20, 11, Long(0)); }

 private:
  static std::string Short(std::uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }
  static std::string Long(std::uint32_t v) { return Short(std::uint16_t(v >> 16)) + Short(std::uint16_t(v & 0xffff)); }
  static std::string LongStr(const std::string& s) { return Long(std::uint32_t(s.size())) + s; }

  void Send(std::uint16_t channel, std::uint16_t class_id, std::uint16_t method_id, const std::string& args) {
    const std::string payload = Short(class_id) + Short(method_id) + args;
    const std::string frame = std::string(1, '\x01') + Short(channel) + Long(std::uint32_t(payload.size())) + payload +
                              std::string(1, '\xce');
    EXPECT_EQ(::send(conn_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }

  bool ReadExactly(std::size_t n, std::string& into) {
    into.resize(n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(conn_, into.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // Skips frames (the client's heartbeats) up to the method class_id.method_id;
  // its channel, or nothing when the connection ended first.
  std::optional<std::uint16_t> Expect(std::uint16_t class_id, std::uint16_t method_id) {
    for (;;) {
      std::string head, rest;
      if (!ReadExactly(7, head)) return std::nullopt;
      const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
      const std::uint16_t channel = static_cast<std::uint16_t>(u(1) << 8 | u(2));
      const std::uint32_t size = u(3) << 24 | u(4) << 16 | u(5) << 8 | u(6);
      if (!ReadExactly(size + 1, rest)) return std::nullopt;
      if (head[0] != 1 || size < 4) continue;
      const auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(rest[i])); };
      if ((b(0) << 8 | b(1)) == class_id && (b(2) << 8 | b(3)) == method_id) return channel;
    }
  }

  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// A library call can block for ever on a peer that went silent; the watchdog
// shuts the socket down once a call has waited more than twice the heartbeat,
// on the connection's time source, and not before.
TEST(Watchdog, EndsACallStuckForTwiceTheHeartbeatAndNoSooner) {
  for (const auto heartbeat : {30s, 90s}) {
    SCOPED_TRACE(heartbeat.count());
    const auto limit = 2 * heartbeat;
    tools::testing::SimulatedTime time;  // outlives the connection
    SilentPeer peer;
    amqp::DialOptions options;
    options.Heartbeat = heartbeat;
    options.RPCTimeout = 1h;  // only the watchdog can end a stuck call in this test
    options.Time = &time;
    Result<std::shared_ptr<amqp::Connection>> dialled = Fail(Error::New("not dialled"));
    {
      std::jthread dial([&] { dialled = amqp::Connection::Dial(Context(), peer.URL(), options); });
      testing::OnExit hangup([&] {
        if (HasFatalFailure()) peer.Hangup();
      });
      ASSERT_TRUE(peer.Handshake());
    }
    ASSERT_TRUE(dialled) << dialled.error().What();
    auto conn = *dialled;

    // A call the peer answers only after exactly the limit: it goes through,
    // and the connection can still write (the peer reads the next open).
    std::atomic<bool> returned{false};
    Result<std::shared_ptr<amqp::Channel>> first = Fail(Error::New("not returned"));
    std::jthread call([&] {
      first = conn->OpenChannel();
      returned = true;
    });
    // Whatever fails below, the call in flight is let go before it is joined.
    testing::OnExit hangup([&] { peer.Hangup(); });
    const std::uint16_t id = peer.ChannelOpenAsked();
    ASSERT_NE(id, 0);
    time.Advance(limit);
    peer.AnswerChannelOpen(id);
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    call.join();
    ASSERT_TRUE(first) << first.error().What();

    // A call the peer never answers ends, with the connection, once it has
    // waited past the limit.
    returned = false;
    Result<std::shared_ptr<amqp::Channel>> second = Fail(Error::New("not returned"));
    call = std::jthread([&] {
      second = conn->OpenChannel();
      returned = true;
    });
    ASSERT_NE(peer.ChannelOpenAsked(), 0) << "the socket was shut down at the limit";
    time.Advance(limit);
    time.Advance(1s);
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    peer.Hangup();  // lets a call the watchdog missed go
    call.join();
    EXPECT_FALSE(second);
    EXPECT_TRUE(conn->IsClosed());
  }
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
