/*
 * Runs the HTTP client against servers on the local machine and checks both ends: what a handler
 * received and what the caller got back. A handler copies the request into data shared with the
 * test under a mutex before it answers, so the entry is there once the client has the answer. That
 * data is declared ahead of the server whose handlers use it, because locals and members are
 * destroyed in reverse order. Answers with broken framing come from a raw socket server, idle
 * timeouts run on simulated time, and the proxy tests change the process environment and put it
 * back.
 */
#include "tools/remote/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tools/concurrency/channel.hpp"
#include "tools/remote/network.hpp"
#include "tools/remote/pipe.hpp"
#include "tools/remote/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/scoped.hpp"
#include "tools/testing/simulated_time.hpp"

namespace tools::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// The JSON form follows kFields: Meta{"in", 7} is sent as {"name":"in","size":7}, with the keys in
// the order listed there. A renamed or reordered entry changes the body that the echo test
// compares literally.
struct Meta {
  std::string name;
  std::int64_t size = 0;
  static constexpr auto kFields = std::make_tuple(json::Field("name", &Meta::name), json::Field("size", &Meta::size));
};

// What a handler saw of one request.
struct Seen {
  std::string method, target, content_type, body, remote_addr;
  // Optional, so that a header that was not sent (nullopt) differs from one sent with an empty
  // value ("").
  std::optional<std::string> auth, transfer_encoding, expect;
};

// The handlers capture this, and client refers into the object owned by svc. The member order
// therefore matters: mu and seen come before server, and svc comes before client.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.router.Handle("POST", "/echo", {[this](web::Ctx& c) {
                           Record(c);
                           c.Writer().Header().Set("Content-Type", "application/json");
                           // The status is set ahead of the body. A 201 also shows that a result
                           // is decoded for other 2xx answers than 200.
                           c.Writer().WriteHeader(201);
                           (void)c.Writer().Write(R"({"name":"a.xml","size":3})");
                         }});
    server.router.Handle("PUT", "/echo", {[this](web::Ctx& c) {
                           Record(c);
                           c.String(200, "");
                         }});
    server.router.GET("/status/:code", {[this](web::Ctx& c) {
                        Record(c);
                        // The code comes from the path, so /status/404 answers 404. The body is
                        // plain text that does not parse as JSON, so a client that tried to decode
                        // it would fail the call.
                        c.Data(std::stoi(std::string(c.Param("code"))), "text/plain", "details");
                      }});
    server.router.GET("/empty", {[](web::Ctx& c) { c.Data(200, "application/json", ""); }});
    server.router.GET("/nocontent", {[](web::Ctx& c) { c.AbortWithStatus(204); }});
    server.Start();
  }

  // Runs while the request is being handled, so it has to read the body here; the copy in seen
  // outlives the request.
  void Record(web::Ctx& c) {
    Seen s;
    s.method = c.Req().method;
    s.target = c.Req().target;
    s.content_type = std::string(c.Req().header.Get("Content-Type").value_or(""));
    // A body that cannot be read is stored as "?", which keeps it apart from a body that was
    // really empty.
    s.body = web::ReadAll(*c.Req().body).value_or("?");
    s.remote_addr = c.Req().remote_addr;
    if (auto v = c.Req().header.Get("Authentication")) s.auth = std::string(*v);
    if (auto v = c.Req().header.Get("Transfer-Encoding")) s.transfer_encoding = std::string(*v);
    if (auto v = c.Req().header.Get("Expect")) s.expect = std::string(*v);
    // Taken only after the body has been read, so a slow upload does not block Last or All.
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined. Returns a
  // copy, so the caller holds no reference into seen when a later request makes it grow.
  Seen Last() {
    std::lock_guard lk(mu);
    return seen.back();
  }
  std::vector<Seen> All() {
    std::lock_guard lk(mu);
    return seen;
  }

  std::mutex mu;
  std::vector<Seen> seen;
  FakeServer server;  // stopped before the data its handlers use goes away
  std::shared_ptr<HTTPClientService> svc = NewHTTPClientService();
  Client& client = svc->GetClient();
};

// One round trip through both codecs: the record is encoded to JSON on the way out, and a
// different record is decoded into out from the answer.
TEST_F(ClientTest, RecordBodyAndResultAndEmptyHeader) {
  Meta out;
  auto resp = client.R()
                  .SetContext(Context::Background())
                  .SetHeader("Authentication", "")
                  .SetBody(Meta{"in", 7})
                  .SetResult(&out)
                  .Post(server.URL() + "/echo");
  // Stops the test on a failed call, because the lines below dereference resp.
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->StatusCode(), 201);
  EXPECT_EQ(resp->Status(), "201 Created");
  EXPECT_EQ(out.name, "a.xml");
  EXPECT_EQ(out.size, 3);
  // The length of {"name":"a.xml","size":3} in bytes: 16 up to and including the comma, 7 for
  // "size": and 2 for 3}.
  EXPECT_EQ(resp->ContentLength(), 25);
  const Seen s = Last();
  EXPECT_EQ(s.body, R"({"name":"in","size":7})");
  EXPECT_EQ(s.content_type, "application/json; charset=utf-8");
  // An optional holding "" means that the header arrived with an empty value; had the client
  // dropped it, this would be nullopt.
  EXPECT_EQ(s.auth, std::optional<std::string>(""));
  EXPECT_FALSE(s.expect);
}

TEST_F(ClientTest, RawBytesGetASniffedTypeAndStreamsGoChunked) {
  ASSERT_TRUE(client.R().SetBodyBytes(R"({"a":1})").Put(server.URL() + "/echo"));
  // The type is guessed from the bytes alone, so text that happens to be JSON is still sent as
  // text/plain. A caller that needs a JSON type for raw bytes has to set it.
  EXPECT_EQ(Last().content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(Last().method, "PUT");

  auto [r, w] = NewPipe();
  // The writes need a thread of their own: each one waits for the client to read, and the client
  // reads only inside Put below. Writing from this thread first would block for good.
  std::thread producer([w = w] {
    // The pipe hands a write over only once the client has read it all: the
    // body reaches the client in two separate reads.
    (void)w->Write("part one, ");
    (void)w->Write("part two");
    EXPECT_FALSE(w->Close());
  });
  auto resp = client.R().SetContentType("application/octet-stream").SetBodyStream(r).Put(server.URL() + "/echo");
  // Joined before the first ASSERT. A failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  producer.join();
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(Last().body, "part one, part two");
  EXPECT_EQ(Last().transfer_encoding, std::optional<std::string>("chunked"));
  EXPECT_EQ(Last().content_type, "application/octet-stream");

  // A stream that fails ends the request as a transport failure with its error.
  auto [r2, w2] = NewPipe();
  // Kept in a variable so that Is can look for this very error inside the wrapped one that Send
  // returns.
  const Error broken = Error::New("source broken");
  w2->CloseWithError(broken);
  auto failed = client.R().SetBodyStream(r2).Put(server.URL() + "/echo");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), broken)) << failed.error().What();
}

// Walks through the cases that decide whether a result is decoded. An error status is an answer
// and not a failed call, so resp is true even for 500.
TEST_F(ClientTest, StatusesAndDecoding) {
  auto resp = client.R().Get(server.URL() + "/status/500");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status(), "500 Internal Server Error");
  EXPECT_EQ(resp->Body(), "details");

  Meta out;
  // Status outside 2xx: the result is not decoded and the call succeeds.
  EXPECT_TRUE(client.R().SetResult(&out).Get(server.URL() + "/status/404"));
  // An empty 200 body does not decode.
  auto empty = client.R().SetResult(&out).Get(server.URL() + "/empty");
  EXPECT_FALSE(empty);
  // 204 is not decoded.
  auto none = client.R().SetResult(&out).Get(server.URL() + "/nocontent");
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_EQ(none->StatusCode(), 204);
}

// Both requests must reach the server from the same client address, port included; a second
// connection would come from another port. The bodies are read in full by Get, which leaves the
// connection free for the next request.
TEST_F(ClientTest, KeptAliveConnectionIsReused) {
  ASSERT_TRUE(client.R().Get(server.URL() + "/status/200"));
  ASSERT_TRUE(client.R().Get(server.URL() + "/status/200"));
  const auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].remote_addr, all[1].remote_addr);
}

// Checks both sides of the limit: 32 << 20 = 33554432 bytes still pass, and 33554433 fail with the
// limit named in the message.
TEST_F(ClientTest, RepliesReadIntoMemoryHaveACap) {
  FakeServer big;
  big.router.GET("/:size", {[](web::Ctx& c) {
                   // The path gives the size of the body, so /5 would answer with five 'x' bytes.
                   c.Data(200, "application/octet-stream", std::string(std::stoull(std::string(c.Param("size"))), 'x'));
                 }});
  big.Start();
  auto at_cap = client.R().Get(big.URL() + "/" + std::to_string(kMaxReplyBytes));
  ASSERT_TRUE(at_cap) << at_cap.error().What();
  EXPECT_EQ(at_cap->Body().size(), kMaxReplyBytes);
  auto over = client.R().Get(big.URL() + "/" + std::to_string(kMaxReplyBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().What().find("stream longer than 33554432 bytes"), std::string::npos) << over.error().What();
  // A streamed answer has no such bound.
  auto streamed = client.R().SetDoNotParseResponse(true).Get(big.URL() + "/" + std::to_string(kMaxReplyBytes + 1));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(ReadAllFrom(*streamed->TakeRawBody()).value().size(), kMaxReplyBytes + 1);
}

// Credentials follow a redirect only to the origin they were given for.
TEST_F(ClientTest, RedirectsKeepCredentialsOnTheirOrigin) {
  // A second server on the same host listens on another port, and that alone makes it another
  // origin.
  FakeServer other;
  other.router.GET("/final", {[this](web::Ctx& c) {
                     Record(c);
                     c.String(200, "other");
                   }});
  other.Start();
  server.router.GET("/final", {[this](web::Ctx& c) {
                      Record(c);
                      c.String(200, "same");
                    }});
  // Refers to the local server other, while the copies stored in the fixture's router live longer
  // than this test body. Nothing may request /to/... after the test body has returned.
  auto redirect = [&](web::Ctx& c) {
    const std::string where(c.Param("where"));
    // "same" gives a relative location, "absolute" names the same origin in full, "loop" points
    // back at its own route, and any other word leads to the second server.
    std::string location = where == "same"       ? "/final"
                           : where == "absolute" ? server.URL() + "/final"
                           : where == "loop"     ? "/to/loop"
                                                 : other.URL() + "/final";
    c.Writer().Header().Set("Location", location);
    // The two codes cover both kinds of temporary redirect. A POST answered with 302 is not
    // followed, so the caller gets the 302 itself with its empty body.
    c.AbortWithStatus(where == "same" ? 307 : 302);
  };
  server.router.GET("/to/:where", {redirect});
  server.router.Handle("POST", "/to/:where", {redirect});
  struct Case {
    std::string where;
    std::string method;
    int status;
    std::string body;
    // The Authentication value that the final handler must see; nullopt means that the header was
    // removed on the way. Compared only for cases that end in 200.
    std::optional<std::string> auth;
  };
  const std::vector<Case> cases = {
      {"same", "GET", 200, "same", "secret"},
      {"absolute", "GET", 200, "same", "secret"},
      {"other", "GET", 200, "other", std::nullopt},
      {"other", "POST", 302, "", std::nullopt},  // not followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where + " " + c.method);
    {
      // Emptied for each case so that the count below covers this case alone. The redirect handler
      // does not record, so a followed redirect leaves exactly one entry, made by /final.
      std::lock_guard lk(mu);
      seen.clear();
    }
    auto resp = client.R()
                    .SetHeader("Authentication", "secret")
                    .SetHeader("Authorization", "Basic x")
                    .SetHeader("Module-Name", "file-xml")
                    .Send(c.method, server.URL() + "/to/" + c.where);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->StatusCode(), c.status);
    EXPECT_EQ(resp->Body(), c.body);
    if (c.status == 200) {
      ASSERT_EQ(All().size(), 1u);
      EXPECT_EQ(Last().auth, c.auth);
    }
  }
  // An endless redirect ends as an error, not as the last 302 handed back as an answer.
  auto loop = client.R().Get(server.URL() + "/to/loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().What().find("stopped after 10 redirects"), std::string::npos) << loop.error().What();
}

// Answers one connection with `answer` as raw bytes, then closes it.
class RawServer {
 public:
  // Port 0 lets the system pick a free one, which URL reads back from the acceptor. The acceptor
  // already listens when the constructor returns, so a client may connect before the thread has
  // reached accept.
  explicit RawServer(std::string answer) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      auto sock = acceptor_.accept(ec);
      if (ec) return;
      std::string head;
      // Reads byte by byte up to the blank line that ends the request head. A read error or a
      // closed connection ends the loop too, so the thread does not hang on a client that gives
      // up.
      char c;
      while (!head.ends_with("\r\n\r\n") && boost::asio::read(sock, boost::asio::buffer(&c, 1), ec) == 1) head += c;
      boost::asio::write(sock, boost::asio::buffer(answer), ec);
      // Ends the sending side. For an answer with neither a length nor chunks, this is what tells
      // the client that the body is complete.
      sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  // The thread uses the acceptor and the context, so it has to be joined before the members are
  // destroyed.
  ~RawServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/f"; }

 private:
  // Declared first because the acceptor is built on it; the thread comes last because it uses
  // both.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A streamed answer whose body does not match its framing: short bodies are
// read errors, extra bytes are never handed out.
TEST(NetworkTest, BodiesShorterOrLongerThanAnnounced) {
  struct Case {
    std::string name;
    std::string answer;
    std::int64_t announced;
    std::optional<std::string> body;  // nullopt: reading fails
  };
  // Without the final blank line: each case adds its own framing header, or none, and then ends
  // the head itself.
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // The closing connection is an error wherever the framing promised more: "5\r\nhel" brings 3 of
  // 5 bytes, and a full chunk without the final zero-size chunk is cut short too. Only the case
  // with no framing at all may end that way. The terabyte case still gets its head, since
  // announcing a length reads nothing into memory.
  const std::vector<Case> cases = {
      {"as announced", head + "Content-Length: 5\r\n\r\nhello", 5, "hello"},
      {"shorter", head + "Content-Length: 100\r\n\r\nhello", 100, std::nullopt},
      {"a terabyte announced", head + "Content-Length: 1099511627776\r\n\r\nhello", 1099511627776, std::nullopt},
      {"longer", head + "Content-Length: 3\r\n\r\nhello", 3, "hel"},
      {"chunked, cut inside a chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", -1, std::nullopt},
      {"chunked, no last chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", -1, std::nullopt},
      {"until the connection closes", head + "\r\nhello", -1, "hello"},
  };
  auto svc = NewHTTPClientService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, as one object answers a single connection.
    RawServer server(c.answer);
    // With automatic reading off, the call succeeds once the head is in, and a short body shows up
    // in ReadAllFrom below instead of in Get.
    auto resp = svc->GetClient().R().SetDoNotParseResponse(true).Get(server.URL());
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->ContentLength(), c.announced);
    auto body = ReadAllFrom(*resp->TakeRawBody());
    if (c.body) {
      ASSERT_TRUE(body) << body.error().What();
      EXPECT_EQ(*body, *c.body);
    } else {
      EXPECT_FALSE(body);
    }
  }
}

// With a timeout of 1 s, two pauses of 999 ms add up to 1998 ms and the connection still survives,
// because the request between them restarts the idle time. A full second without a request then
// closes it, and the fifth request arrives from a new address.
TEST(NetworkTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  std::mutex mu;
  std::vector<std::string> peers;
  FakeServer server;
  server.router.GET("/x", {[&](web::Ctx& c) {
                      std::lock_guard lk(mu);
                      peers.push_back(c.Req().remote_addr);
                      c.String(200, "ok");
                    }});
  server.Start();
  ::tools::testing::SimulatedTime time;
  NetworkOptions opts;
  opts.IdleConnTimeout = 1s;
  // Built straight on the network transport, so that both the short timeout and the simulated
  // clock can be passed in. The clock is declared earlier because the transport keeps timing on
  // it.
  Client client(NewNetworkTransport(opts, time));
  // Each use starts the idle time again: the connection stays while no pause
  // reaches the timeout, and is closed by the timer when one does.
  ASSERT_TRUE(client.R().Get(server.URL() + "/x"));
  ASSERT_TRUE(client.R().Get(server.URL() + "/x"));
  time.Advance(999ms);
  ASSERT_TRUE(client.R().Get(server.URL() + "/x"));
  time.Advance(999ms);
  ASSERT_TRUE(client.R().Get(server.URL() + "/x"));
  EXPECT_EQ(time.Pending(), 1u) << "a sweep is armed for the idle connection";
  time.Advance(1s);
  EXPECT_EQ(time.Pending(), 0u) << "nothing left to sweep";
  ASSERT_TRUE(client.R().Get(server.URL() + "/x"));
  std::lock_guard lk(mu);
  ASSERT_EQ(peers.size(), 5u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
  EXPECT_EQ(peers[2], peers[3]);
  EXPECT_NE(peers[3], peers[4]);
}

// Proves that the body is streamed: the handler holds back the second part until the test has read
// the first, so a client that waited for the whole body before returning would never get there.
TEST(NetworkTest, BodyIsPulledAsTheCallerReads) {
  Channel<int> go_on(1);
  FakeServer server;
  server.router.GET("/stream", {[&](web::Ctx& c) {
                      c.Writer().Header().Set("Content-Type", "application/octet-stream");
                      (void)c.Writer().Write(std::string(1000, 'a'));
                      (void)c.Writer().Flush();
                      // The rest only once the client has seen the first part.
                      if (!go_on.Recv(c.Context())) return;
                      // 251 does not divide the read size of 4096, so a lost or repeated block
                      // shifts the pattern. Offset 4096 holds 4096 % 251 = 80, where a repeated
                      // first block would show 0.
                      std::string rest(8 << 20, '\0');
                      for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<char>(i % 251);
                      (void)c.Writer().Write(rest);
                    }});
  server.Start();
  auto svc = NewHTTPClientService();
  auto resp = svc->GetClient().R().SetDoNotParseResponse(true).Get(server.URL() + "/stream");
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->ContentLength(), -1);  // chunked
  auto body = resp->TakeRawBody();
  std::string got(1000, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop collects them. A count of 0 would
  // mean that the stream ended too early.
  while (have < got.size()) {
    auto n = body->Read(got.data() + have, got.size() - have);
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  EXPECT_EQ(got, std::string(1000, 'a'));
  go_on.Send(Context::Background(), 1);
  // Small reads: the transfer runs ahead of the reader only up to a bound.
  std::size_t total = 0;
  char buf[4096];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().What();
    if (*n == 0) break;
    // The position runs on across reads: total counts the bytes of earlier reads and i those of
    // this one, matching the index used to fill rest.
    for (std::size_t i = 0; i < *n; ++i)
      ASSERT_EQ(buf[i], static_cast<char>((total + i) % 251)) << "at " << total + i;
    total += *n;
  }
  EXPECT_EQ(total, 8u << 20);
  EXPECT_FALSE(body->Close());
}

// The handlers send nothing more until their context ends, so each call can return early only
// through the client's own context. The time limits of 1 s check that this happens promptly.
TEST(NetworkTest, CancellationEndsTheRequestAtOnce) {
  std::atomic<int> stalled{0};  // requests that reached the stalling handler
  FakeServer server;              // stopped before `stalled` goes
  server.router.GET("/stall", {[&stalled](web::Ctx& c) {
                      ++stalled;
                      c.Context().Wait();
                    }});
  server.router.GET("/half", {[](web::Ctx& c) {
                      (void)c.Writer().Write("first");
                      (void)c.Writer().Flush();
                      c.Context().Wait();
                    }});
  server.Start();
  auto svc = NewHTTPClientService();

  // While waiting for the head.
  {
    // Waiting for stalled to rise makes sure that the cancel hits a request already at the server,
    // not one still connecting.
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled once the server holds the request, waiting to answer.
    std::thread canceller([cancel = cancel, &stalled] {
      (void)::tools::testing::Eventually([&] { return stalled.load() > 0; });
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto resp = svc->GetClient().R().SetContext(ctx).Get(server.URL() + "/stall");
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().What();
    // The message names the method with only its first letter in upper case, then the quoted URL,
    // then the cause.
    EXPECT_TRUE(resp.error().What().starts_with("Get \"" + server.URL() + "/stall\": ")) << resp.error().What();
    EXPECT_LT(took, 1s);
  }
  // While reading the body.
  {
    // The deadline is set before the request and covers the body as well: the head arrives in
    // time, and the read that waits for more after "first" fails when the 300 ms are over. The
    // error is the deadline one, not ErrCanceled.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto resp = svc->GetClient().R().SetContext(ctx).SetDoNotParseResponse(true).Get(server.URL() + "/half");
    ASSERT_TRUE(resp) << resp.error().What();
    auto body = resp->TakeRawBody();
    const auto start = std::chrono::steady_clock::now();
    auto all = ReadAllFrom(*body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(all);
    EXPECT_TRUE(Is(all.error(), ErrDeadlineExceeded)) << all.error().What();
    cancel();
  }
  // An already ended context sends nothing.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_FALSE(svc->GetClient().R().SetContext(ctx).Get(server.URL() + "/stall"));
  }
}

TEST(NetworkTest, ConnectionRefusedIsATransportFailure) {
  std::uint16_t port;
  {
    // Started only to obtain a port number. The server is gone at the end of this block, so
    // nothing listens there when the request is made.
    FakeServer gone;
    gone.Start();
    port = gone.Port();
  }
  auto svc = NewHTTPClientService();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = svc->GetClient().R().Delete(url);
  ASSERT_FALSE(resp);
  EXPECT_NE(As<URLError>(resp.error()), nullptr);
  EXPECT_TRUE(resp.error().What().starts_with("Delete \"" + url + "\": ")) << resp.error().What();
}

// Clears the proxy variables for one test and restores the environment afterwards.
class ProxyEnv {
 public:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",  "no_proxy"};
  // Clears all six names first, so that a proxy set on the machine running the tests cannot affect
  // the result. Each ScopedEnv holds the old value of one name until this object is destroyed.
  ProxyEnv() {
    for (const char* n : kNames) cleared_.push_back(std::make_unique<::tools::testing::ScopedEnv>(n, std::nullopt));
  }
  // `name` is one of kNames, so its old value comes back with the rest.
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::unique_ptr<::tools::testing::ScopedEnv>> cleared_;
};

// The origin's name ends in .invalid, a domain reserved never to resolve, so an answer can only
// have come through a proxy. Each block sets the variables before it builds a service of its own.
TEST(ProxyTest, RequestsGoThroughTheProxyFromTheEnvironment) {
  // A proxy that records each request line and answers for the origin.
  struct Proxy {
    std::mutex mu;
    std::vector<std::string> lines;
    FakeServer server;
    Proxy() {
      // Set as the server's whole handler instead of routes, because a proxy gets full URLs and
      // CONNECT targets, not plain paths. It captures this, so a Proxy must stay where it was
      // built.
      server.handler = [this](web::Request& r, web::ResponseWriter& w, const Context&) {
        {
          std::lock_guard lk(mu);
          lines.push_back(r.method + " " + r.target);
        }
        // Refusing CONNECT makes the https request fail, but only after its request line has been
        // recorded.
        w.WriteHeader(r.method == "CONNECT" ? 403 : 200);
        (void)w.Write("via proxy");
      };
      server.Start();
    }
    std::vector<std::string> Lines() {
      std::lock_guard lk(mu);
      return lines;
    }
  };
  Proxy a, b;
  const std::string origin = "http://storage.invalid:9/api/module/v1/storage/f.xml?zip=false";

  {
    ProxyEnv env;
    env.Set("HTTP_PROXY", a.server.URL());  // upper case alone is honoured
    auto resp = NewHTTPClientService()->GetClient().R().Get(origin);
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(resp->Body(), "via proxy");
    EXPECT_EQ(a.Lines(), std::vector<std::string>{"GET " + origin});
  }
  {
    ProxyEnv env;
    env.Set("HTTP_PROXY", a.server.URL());
    env.Set("http_proxy", "127.0.0.1:" + std::to_string(b.server.Port()));  // lower case wins; scheme added
    ASSERT_TRUE(NewHTTPClientService()->GetClient().R().Get(origin));
    EXPECT_EQ(b.Lines(), std::vector<std::string>{"GET " + origin});
    // The one line is still that of the block before, so this request did not touch the first
    // proxy.
    EXPECT_EQ(a.Lines().size(), 1u);
  }
  {
    ProxyEnv env;
    env.Set("HTTPS_PROXY", b.server.URL());
    EXPECT_FALSE(NewHTTPClientService()->GetClient().R().Get("https://storage.invalid/x"));  // tunnel refused
    // Only the last line is compared, since this proxy already holds one from the block above. The
    // URL has no port, so the tunnel asks for 443, the default for https.
    EXPECT_EQ(b.Lines().back(), "CONNECT storage.invalid:443");
  }
  {
    ProxyEnv env;
    env.Set("HTTP_PROXY", a.server.URL());
    // The entry ".invalid" matches storage.invalid by its ending, so the proxy is passed over
    // although HTTP_PROXY is set.
    env.Set("NO_PROXY", "other.example,.invalid");
    EXPECT_FALSE(NewHTTPClientService()->GetClient().R().Get(origin));  // direct: the name does not resolve
    EXPECT_EQ(a.Lines().size(), 1u);
  }
}

}  // namespace
}  // namespace tools::remote
