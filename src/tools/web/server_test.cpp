/*
 * Runs the HTTP server on a free loopback port and checks what clients see on the wire: framing,
 * refusals, timeouts, pipelining, connection and thread limits, file sending and the way
 * connections end. A fixture owns the router, the server and the thread that serves. A test
 * registers routes first, starts the server, talks to it through a test client or a bare socket,
 * and the teardown shuts it down and joins the thread. Handlers run on the server's threads, so
 * they report back through channels, atomics or a mutex. Where an outcome takes time, the tests
 * wait with a bound instead of assuming it has already happened.
 */
#include "tools/web/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/concurrency/channel.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/web/router.hpp"
#include "tools/web/test_client.hpp"
#include "tools/web/testing.hpp"

namespace tools::web {
namespace {

using namespace std::chrono_literals;
using tools::testing::Eventually;
using tools::testing::WaitBound;

// Threads of this process.
std::size_t ThreadCount() {
  // Linux lists one entry per thread in this directory, and the iterator skips "." and "..", so
  // the number of entries is the number of threads.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A bare loopback connection (a TestClient per connection would bring its own
// event loop), from another loopback address when `from` is given.
int Connect(std::uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding before connecting fixes the source address the server will see. The port is still zero
  // here, so the kernel picks a free one.
  if (from) {
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The same structure now becomes the destination: port and address are overwritten, whether or
  // not it held a source address before.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // The socket is already closed on a failure, so a caller that gets -1 has nothing to release.
    return -1;
  }
  return fd;
}

// A server on a free loopback port serving `router`, stopped at the end.
class ServerTest : public ::testing::Test {
 protected:
  // Routes are registered before this call, because from here on the server's threads read the
  // router and nothing here locks it. Host and port in the options are overwritten, whatever the
  // caller put there.
  void Start(ServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    // The handler reaches the router through the fixture, so the fixture has to outlive the
    // server's last request. The teardown ensures that by shutting down first.
    server = std::make_unique<Server>(opts, [this](Request& r, ResponseWriter& w, const Context& c) {
      router.ServeHTTP(r, w, c);
    });
    // ListenAndServe blocks until the server ends, hence the thread of its own. Its result may be
    // read only after that thread is joined.
    serve = std::thread([this] { serve_err = server->ListenAndServe(base); });
    // Port 0 asks the kernel for a free port, so the real number is known only once the socket
    // listens. A failed assertion here leaves this helper, not the test that called it.
    ASSERT_TRUE(server->WaitListening(Context::Background()));
  }
  void TearDown() override {
    // The pointer is null when a test never started the server, or when it did its own shutdown
    // and join and then reset the pointer. Joining the thread a second time would be an error.
    if (server) {
      // An Error converts to true when it holds an error, so a false result is the success case.
      // Shutdown has to come before the join, since it is what makes ListenAndServe return.
      EXPECT_FALSE(server->Shutdown(Context::Background()));
      serve.join();
      EXPECT_EQ(serve_err, ErrServerClosed);
    }
  }
  std::uint16_t Port() { return server->BoundPort(); }

  // Members are destroyed in reverse order of declaration, so the server goes before the base
  // context and the router that it uses.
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
               // The handler gives no length and flushes after each piece, so the head is sent
               // before the total size is known. The server then has to use chunks.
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
  // A third request on the same connection shows that the end of the chunked answer was found
  // exactly: a stray byte left over would spoil this answer.
  auto r3 = client.Do("GET", "/missing");
  EXPECT_EQ(r3.status, 404);
  EXPECT_EQ(r3.body, "404 page not found");
}

TEST_F(ServerTest, ChunkedRequestBodyIsStreamedToTheHandler) {
  router.POST("/echo", {[](Ctx& c) {
                auto body = ReadAll(*c.Req().body);
                // The flag for a known length becomes the digit 0 or 1 in front of the body. A
                // chunked request has no length, so "abc" and "de" come back as "0abcde".
                c.String(200, std::to_string(c.Req().content_length.has_value()) + (body ? *body : "?"));
              }});
  Start();
  TestClient client(Port());
  client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body, "0abcde");
}

TEST_F(ServerTest, MalformedAndOversizedHeadersNeverReachTheChain) {
  // Counts requests that get as far as the middleware. It is atomic because the middleware runs on
  // a server thread while the test reads it.
  std::atomic<int> reached{0};
  router.Use([&](Ctx& c) {
    ++reached;
    c.Next();
  });
  ServerOptions opts;
  // The X-Big value of 4096 bytes alone is four times this limit, so the head is refused whatever
  // the other fields take up.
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

// A head whose body could end in more than one place is refused and the
// connection closed, so that what a proxy in front took for body is never
// served as a request of its own; absolute-form targets are served by their
// path.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndAbsoluteTargetsAreRouted) {
  std::atomic<int> smuggled{0};
  router.POST("/echo", {[](Ctx& c) {
                auto body = ReadAll(*c.Req().body);
                c.String(200, "echo:" + (body ? *body : "?"));
              }});
  // Path and query are always joined by "?", so an answer for a target without a query still ends
  // in one, as in "/api/v1/info?".
  const HandlerFunc where = [](Ctx& c) { c.String(200, c.Req().path + "?" + c.Req().raw_query); };
  router.GET("/", {where});
  router.GET("/api/v1/info", {where});
  router.GET("/smuggled", {[&](Ctx& c) {
               ++smuggled;
               c.String(200, "smuggled");
             }});
  Start();
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  // Placed behind an ambiguous body. If the server picked one reading of the framing and kept the
  // connection, these bytes could be taken for a new request and the counter would rise.
  const std::string second = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // a part of the answer's body
    bool closes;
  };
  // The status tells two refusals apart. With "gzip, chunked" the end of the body is clear but the
  // first coding is not supported, hence 501. With "chunked, gzip", or with a length beside a
  // coding, the end itself is in doubt, hence 400. Repeating the same length leaves no doubt and
  // is accepted.
  const std::vector<Case> cases = {
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + second, 400, "400 Bad Request", true},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + second, 400, "", true},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + second, 400, "", true},
      {"no coding", post + "Transfer-Encoding: ,\r\n\r\n" + second, 400, "", true},
      {"chunked, then another field", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + second,
       400, "", true},
      {"unknown coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + second, 501,
       "501 Not Implemented", true},
      {"unknown coding before chunked, in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second, 501, "", true},
      {"length, then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second, 400,
       "", true},
      {"chunked, then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + second, 400,
       "", true},
      {"unknown coding with a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + second, 400,
       "", true},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello" + second, 400, "", true},
      {"two lengths in one field", post + "Content-Length: 5, 6\r\n\r\nhello" + second, 400, "", true},
      {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second, 400, "",
       true},
      {"chunked, any case", post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "echo:hello",
       false},
      {"one length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, "echo:hello", false},
      {"absolute form", "GET http://example.com/api/v1/info?a=b HTTP/1.1\r\nHost: example.com\r\n\r\n", 200,
       "/api/v1/info?a=b", false},
      {"absolute form, https with a port", "GET HTTPS://example.com:8443/api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "/api/v1/info?", false},
      {"absolute form without a path", "GET http://example.com?a=b HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/?a=b", false},
      {"absolute form redirected by its path alone",
       "GET http://elsewhere.example/api/v1/info/ HTTP/1.1\r\nHost: x\r\n\r\n", 301, "href=\"/api/v1/info\"", false},
  };
  for (const auto& k : cases) {
    // Each case gets a new connection, because a refusal closes the one it came on.
    TestClient client(Port());
    client.SendRaw(k.request);
    const auto r = client.Read();
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.error;
    // An empty expected part is found at position 0 of any body, so those cases check the status
    // and the closing alone.
    EXPECT_NE(r.body.find(k.body), std::string::npos) << k.name << ": " << r.body;
    if (k.closes) {
      EXPECT_EQ(r.headers[boost::beast::http::field::connection], "close") << k.name;
      // Read, not ServerClosed: an answer to a second request could already
      // sit in the client's buffer.
      const auto next = client.Read();
      EXPECT_EQ(next.status, 0) << k.name << ": answered after the refusal: " << next.body;
      EXPECT_EQ(next.error, "end of stream") << k.name;
    } else {
      EXPECT_EQ(r.headers.count(boost::beast::http::field::connection), 0u) << k.name;
      // A normal second request shows that the server consumed exactly the bytes of the first one
      // and kept the connection in step.
      EXPECT_EQ(client.Do("GET", "/api/v1/info").body, "/api/v1/info?") << k.name;
    }
  }
  EXPECT_EQ(smuggled.load(), 0);
}

TEST_F(ServerTest, ReadTimeoutCutsOffASlowBody) {
  // Room for one value lets the handler send its result and go on even if the test has already
  // stopped waiting.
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
  // Ten bytes are announced and three are sent, so ReadAll waits for the other seven until the
  // read timeout of one second ends it with an error.
  client.SendRaw("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // Five seconds leave ample room for the one second timeout, yet let the test fail rather than
  // hang if the body is never cut off.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto got = result.Recv(ctx);
  cancel();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("i/o timeout"), std::string::npos) << *got;
}

TEST_F(ServerTest, ClientHangupCancelsTheRequestContext) {
  Channel<int> entered(1), done(1);
  router.GET("/wait", {[&](Ctx& c) {
               entered.Send(Context::Background(), 1);
               // Nothing in the handler ends this wait but the cancelling of the request's
               // context, so the value sent afterwards proves that the hangup was noticed while
               // the handler ran.
               c.Context().Wait();
               done.Send(Context::Background(), 1);
             }});
  Start();
  {
    TestClient client(Port());
    client.SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    // The hangup comes once the handler runs, not before the request is read.
    EXPECT_TRUE(entered.Recv(WaitBound()));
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
  // One full request leaves this connection open between requests, which is what makes it idle
  // when the shutdown starts.
  EXPECT_EQ(idle.Do("GET", "/nothing").status, 404);
  TestClient busy(Port());
  busy.SendRaw("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  // The shutdown may begin only once the handler is running; otherwise the second connection could
  // still count as idle and be closed.
  entered.Recv(Context::Background());

  // Shutdown waits for the busy handler, and it is this thread that releases the handler. Called
  // here directly, it would block for good.
  std::thread stopper([&] { EXPECT_FALSE(server->Shutdown(Context::Background())); });
  // This is checked before the release, so the idle connection has to be closed while the other
  // request is still running.
  EXPECT_TRUE(idle.ServerClosed());
  release.Send(Context::Background(), 1);
  auto r = busy.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers["Connection"], "close");
  stopper.join();
  serve.join();
  EXPECT_EQ(serve_err, ErrServerClosed);
  // The server is already shut down and its thread joined, so the pointer is cleared to make the
  // teardown skip both steps.
  server.reset();
}

TEST_F(ServerTest, HeaderFieldsThatCouldSplitTheHeadAreRefused) {
  struct Case {
    std::string name, value;
  };
  // The third value is built with an explicit length of 3, because a plain literal would end at
  // its zero byte and turn into a harmless "a".
  const std::vector<Case> cases = {{"X-Note", "a\r\nInjected: 1"},
                                   {"X-Note", "a\nInjected: 1"},
                                   {"X-Note", std::string("a\0b", 3)},
                                   {"Bad Name", "v"},
                                   {"Bad:Name", "v"},
                                   {"", "v"}};
  Channel<std::string> write_err(cases.size());
  // Picks the case by the order of requests. A plain counter is enough because the loop waits for
  // each answer before it sends the next request.
  std::size_t next = 0;
  router.GET("/h", {[&](Ctx& c) {
               const Case& k = cases[next++];
               c.Writer().Header().Set(k.name, k.value);
               c.String(200, "body");
               // Setting the field reports nothing to the handler; the refusal comes back as an
               // error when the head would be sent, which is here.
               auto err = c.Writer().Flush();
               write_err.Send(Context::Background(), err ? err.What() : "");
             }});
  Start();
  for (const auto& k : cases) {
    TestClient client(Port());
    auto r = client.Do("GET", "/h");
    EXPECT_EQ(r.status, 500) << k.name;
    EXPECT_EQ(r.headers.count("Injected"), 0u);
    EXPECT_EQ(r.body, "") << "nothing of the handler's answer goes out";
    EXPECT_TRUE(client.ServerClosed());
    auto err = write_err.Recv(Context::Background());
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("invalid header field"), std::string::npos) << *err;
  }
}

TEST_F(ServerTest, StreamBeginsWithOneCallAndTheServerFramesIt) {
  router.GET("/stream", {[](Ctx& c) {
               // A failed assertion returns from the handler alone. The test goes on and then
               // fails on the answer it reads.
               ASSERT_FALSE(c.Writer().BeginStream(201, "application/x-ndjson"));
               for (int i = 0; i < 3; ++i) {
                 (void)c.Writer().Write("{\"n\":" + std::to_string(i) + "}\n");
                 (void)c.Writer().Flush();
               }
             }});
  Start();
  TestClient client(Port());
  for (int round = 0; round < 2; ++round) {  // the connection stays usable
    auto r = client.Do("GET", "/stream");
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.headers["Content-Type"], "application/x-ndjson");
    EXPECT_EQ(r.headers.count("Connection"), 0u);
    EXPECT_EQ(r.body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
  }
  // HTTP/1.0 has no chunks: the body ends with the connection.
  client.SendRaw("GET /stream HTTP/1.0\r\n\r\n");
  auto r = client.Read();
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n") << r.error;
}

// A file sent from its offset between written bytes: the server's writer
// hands it to the kernel in chunks (more than one here), the base writer
// copies it through Write; the client reads the same bytes either way.
TEST_F(ServerTest, AFileIsSentFromItsOffsetBetweenWrittenBytes) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("sendfile-" + std::to_string(::getpid()))).string();
  // That is 17,825,792 + 5 bytes. The odd tail keeps the size from being a multiple of any power
  // of two, so the last piece of the transfer is a short one.
  std::string content((std::size_t{17} << 20) + 5, '\0');
  // The letters repeat every 26 bytes, and the added i / 4093 shifts the pattern now and then, so
  // a piece that is lost, repeated or misplaced is likely to show. At i = 4093 the sum is 28651 +
  // 1, which gives 'a' where the unshifted pattern would give 'z'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  const std::string want = "head:" + content.substr(3) + ":tail";
  // One routine drives both the server's writer and the recording writer, so the two are held to
  // the same bytes, count and file position. Inside this test the name hides the fixture's thread.
  const auto serve = [&](ResponseWriter& w) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    ASSERT_FALSE(w.BeginStream(200, "application/octet-stream"));
    (void)w.Write("head:");
    auto sent = w.SendFile(fd);
    ASSERT_TRUE(sent) << sent.error().What();
    EXPECT_EQ(*sent, content.size() - 3);
    // Sending has to move the descriptor's own position to the end of the file, as plain reads
    // would, and not just send the right bytes.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(content.size()));
    (void)w.Write(":tail");
    ::close(fd);
  };
  router.GET("/file", {[&](Ctx& c) { serve(c.Writer()); }});
  Start();
  TestClient client(Port());
  for (int round = 0; round < 2; ++round) {  // the connection stays usable
    auto r = client.Do("GET", "/file");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.chunked);
    // The bodies are compared inside EXPECT_TRUE so that a mismatch prints the size and the error,
    // not two strings of 17 MiB.
    EXPECT_TRUE(r.body == want) << r.error << " " << r.body.size();
  }
  client.SendRaw("GET /file HTTP/1.0\r\n\r\n");
  auto r = client.Read();
  EXPECT_FALSE(r.chunked);
  EXPECT_TRUE(r.body == want) << r.error << " " << r.body.size();

  RecordingWriter copied;
  serve(copied);
  EXPECT_TRUE(copied.body == want) << copied.body.size();
  // A descriptor that reads nothing is an error of its own.
  RecordingWriter bad;
  auto sent = bad.SendFile(-1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().What(), "read -1: bad file descriptor");
  std::filesystem::remove(path);
}

// A client that goes away while a file is sent to it: the send ends with an
// error (never a SIGPIPE, which would end the process) and the server goes on
// serving. The client either resets the connection or closes it after reading
// a little, which leaves the server writing into a closed connection.
TEST_F(ServerTest, AClientGoneMidFileEndsTheSendWithAnError) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("sendfile-gone-" + std::to_string(::getpid()))).string();
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file gives 64 MiB of zeros without writing them. The size keeps the
    // transfer going well past the first 4096 bytes, after which the client leaves.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
    ::close(fd);
  }
  // Several of these handlers can run at once on different workers, so both counters change under
  // one lock and are read together.
  std::mutex mu;
  int ended = 0, failed = 0;
  router.GET("/file", {[&](Ctx& c) {
               const int fd = ::open(path.c_str(), O_RDONLY);
               ASSERT_GE(fd, 0);
               (void)c.Writer().BeginStream(200, "application/octet-stream");
               const auto sent = c.Writer().SendFile(fd);
               ::close(fd);
               std::lock_guard lk(mu);
               ++ended;
               failed += sent ? 0 : 1;
             }});
  router.GET("/ping", {[](Ctx& c) { c.String(200, "pong"); }});
  Start();
  constexpr int kClients = 16;  // whether a write meets the closed connection is a race: many tries
  for (int i = 0; i < kClients; ++i) {
    const bool reset = i % 2 == 0;
    TestClient client(Port());
    client.SendRaw("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[4096];
    // This returns only once the whole buffer is filled, so the answer has begun and the send is
    // under way before the client goes.
    boost::asio::read(client.Socket(), boost::asio::buffer(some));
    // Lingering for zero seconds makes the close send a reset at once instead of an orderly end.
    // Even rounds take this way and odd rounds close plainly, eight of each.
    if (reset) client.Socket().set_option(boost::asio::socket_base::linger(true, 0));
    client.Socket().close();
  }
  // The clients are gone before their handlers have noticed, so the test waits for the count. The
  // handlers also use locals of this test, which have to stay alive until then.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(mu);
    return ended == kClients;
  }));
  EXPECT_EQ(failed, kClients);
  TestClient again(Port());
  EXPECT_EQ(again.Do("GET", "/ping").body, "pong");
  std::filesystem::remove(path);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  router.GET("/inline", {[](Ctx& c) { c.String(200, "i:" + c.Req().raw_query); }});
  router.POST("/worker", {[](Ctx& c) {
                auto body = ReadAll(*c.Req().body);
                c.String(200, "w:" + (body ? *body : "?"));
              }});
  ServerOptions opts;
  // Chooses by path which requests run in the server's loop rather than on a worker. Mixing both
  // kinds gives a quick inline answer the chance to overtake a slower one from a worker.
  opts.run_inline = [](std::string_view, std::string_view path) { return path == "/inline"; };
  Start(opts);
  TestClient client(Port());
  std::string batch;
  for (int i = 0; i < 20; ++i) {
    // Odd numbers go to the worker with the number as body, and the length is its count of digits:
    // 7 announces 1 byte and 13 announces 2. The answers must then read "i:0", "w:1", "i:2" and so
    // on.
    if (i % 2)
      batch += "POST /worker HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(std::to_string(i).size()) +
               "\r\n\r\n" + std::to_string(i);
    else
      batch += "GET /inline?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  client.SendRaw(batch);
  for (int i = 0; i < 20; ++i) {
    auto r = client.Read();
    EXPECT_EQ(r.body, (i % 2 ? "w:" : "i:") + std::to_string(i));
  }
}

TEST_F(ServerTest, SlowOrHugeHeadsAreCutOffWhileOthersAreServed) {
  router.GET("/ok", {[](Ctx& c) { c.String(200, "ok"); }});
  ServerOptions opts;
  opts.head_timeout = 300ms;
  Start(opts);

  // A head that comes one byte at a time: another client is answered between
  // its pieces, and it is cut off once its time is up, however it trickles.
  TestClient slow(Port());
  const auto began = std::chrono::steady_clock::now();
  // These 20 bytes stop inside a field name with no blank line after them, so the head never
  // completes and only the time limit can end it.
  const std::string partial = "GET /ok HTTP/1.1\r\nHo";
  for (char ch : partial.substr(0, 10)) slow.SendRaw(std::string(1, ch));
  TestClient other(Port());
  EXPECT_EQ(other.Do("GET", "/ok").body, "ok");
  for (char ch : partial.substr(10)) slow.SendRaw(std::string(1, ch));
  EXPECT_EQ(other.Do("GET", "/ok").body, "ok");
  EXPECT_TRUE(slow.ServerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

  // 2 MiB of header fields against the default limit of 1 MiB.
  TestClient huge(Port());
  std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\n";
  // Each field adds a little over 1000 bytes, and the loop runs until the head has passed 2 MiB.
  for (int i = 0; head.size() < (2u << 20); ++i) head += "X-F" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  head += "\r\n";
  boost::system::error_code ec;
  // The form with an error code is needed because the server may close while the head is still
  // being written, and the other form would throw.
  boost::asio::write(huge.Socket(), boost::asio::buffer(head), ec);  // may be cut short by the close
  auto r = huge.Read();
  // The close can reach the client before it has read the refusal, so the status is checked only
  // when an answer arrived.
  if (r.error.empty()) {
    EXPECT_EQ(r.status, 431);
  }
  EXPECT_EQ(other.Do("GET", "/ok").body, "ok");
}

TEST_F(ServerTest, IdleConnectionsHoldNoThreadsAndTheCapClosesTheNewest) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const std::size_t want = 2000;
  // Client and server share this process, so every connection takes two descriptors: 2 * 2000 plus
  // 100 spare makes 4100.
  if (lim.rlim_cur < 2 * want + 100) GTEST_SKIP() << "needs " << 2 * want + 100 << " descriptors";
  router.GET("/ok", {[](Ctx& c) { c.String(200, "ok"); }});
  ServerOptions opts;
  opts.max_connections = want;
  Start(opts);
  TestClient first(Port());
  // A first request is served before the threads are counted, so a worker started for it belongs
  // to the baseline.
  EXPECT_EQ(first.Do("GET", "/ok").body, "ok");
  const std::size_t threads_before = ThreadCount();

  std::vector<int> fds;
  // Counting starts at 1 because the first client already holds a slot; 1999 more connections
  // bring the total exactly to the cap.
  for (std::size_t i = 1; i < want; ++i) {
    int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Odd connections stop after the 18 bytes of the request line and even ones send nothing, so
    // both kinds of waiting connection are covered.
    if (i % 2) (void)!::write(fd, "GET /ok HTTP/1.1\r\n", 18);  // half a head
  }
  // A connect succeeds as soon as the kernel queues it, before the server accepts it, so the count
  // needs a wait.
  EXPECT_TRUE(server->WaitOpenConnections(WaitBound(), want)) << server->OpenConnections();
  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_FALSE(server->WaitOpenConnections(ended, want + 1));  // gives up when its context ends
  EXPECT_LE(ThreadCount(), threads_before + 2);

  // Beyond the cap: closed at once, while those already open are served.
  TestClient extra(Port());
  EXPECT_TRUE(extra.ServerClosed());
  EXPECT_EQ(first.Do("GET", "/ok").body, "ok");

  // Shutdown closes them all at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // The teardown calls Shutdown once more, so a second call on a server that has already ended has
  // to succeed as well.
  EXPECT_FALSE(server->Shutdown(ctx));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(server->OpenConnections(), 0u);
  for (int fd : fds) ::close(fd);
}

TEST_F(ServerTest, CheapRoutesAnswerWhileEveryWorkerIsBlockedAndTheRestWait) {
  // There is room for more than the 12 handlers that will report, so none of them blocks here
  // instead of in the loop below.
  Channel<int> entered(64);
  std::atomic<bool> release{false};
  router.GET("/block", {[&](Ctx& c) {
               entered.Send(Context::Background(), 1);
               // Stands for slow work that holds its worker until released.
               while (!release) std::this_thread::sleep_for(2ms);
               c.String(200, "done");
             }});
  router.GET("/health", {[](Ctx& c) { c.String(200, "ok"); }});
  ServerOptions opts;
  opts.max_handler_threads = 4;
  opts.run_inline = [](std::string_view, std::string_view path) { return path == "/health"; };
  Start(opts);

  // Three times the number of workers: four requests get a thread and the other eight have to wait
  // for one.
  constexpr int kBlocked = 12;
  std::vector<std::unique_ptr<TestClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<TestClient>(Port()));
    blocked.back()->SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Four arrivals prove that every worker is taken before the quick route is timed. Without this
  // the route might pass merely because a worker was still free.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(entered.Recv(Context::Background()));
  TestClient health(Port());
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(health.Do("GET", "/health").body, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  }
  EXPECT_EQ(server->HandlerThreads(), 4u);
  // The workers have to be released before the test ends, because the shutdown in the teardown
  // waits for running handlers.
  release = true;
  for (auto& c : blocked) EXPECT_EQ(c->Read().body, "done") << "waited in the loop, not refused";
}

TEST_F(ServerTest, AClientThatReadsNothingIsDroppedAndItsProducerEnds) {
  Channel<std::string> ended(1);
  router.GET("/endless", {[&](Ctx& c) {
               (void)c.Writer().BeginStream(200, "application/octet-stream");
               const std::string piece(64 * 1024, 'x');
               for (;;) {
                 // The client never reads, so the buffers on the way fill up and Write stops
                 // making progress. Its error after the stall timeout is the one way out of this
                 // loop.
                 if (auto n = c.Writer().Write(piece); !n) {
                   ended.Send(Context::Background(), n.error().What());
                   return;
                 }
               }
             }});
  ServerOptions opts;
  opts.write_stall_timeout = 300ms;
  Start(opts);
  TestClient client(Port());
  client.SendRaw("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto got = ended.Recv(ctx);
  cancel();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("i/o timeout"), std::string::npos) << *got;
}

TEST_F(ServerTest, HangupBeforeTheBodyWasReadCancelsTheRequest) {
  Channel<int> done(1), entered(1);
  router.POST("/wait", {[&](Ctx& c) {
                entered.Send(Context::Background(), 1);
                c.Context().Wait();  // never reads the body
                // Sends 1 when the request itself also reports that the client has gone, so the
                // test checks this as well as the end of the wait.
                done.Send(Context::Background(), c.Req().ClientGone() ? 1 : 0);
              }});
  Start();
  {
    TestClient client(Port());
    // Ten of the announced 100 bytes are sent and the handler reads none, so the server has to
    // notice the hangup behind input that is still unread.
    client.SendRaw("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    entered.Recv(Context::Background());
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto got = done.Recv(ctx);
  cancel();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
}

TEST_F(ServerTest, UnreadBodiesAreDrainedOrEndTheConnection) {
  router.POST("/ignore", {[](Ctx& c) { c.String(200, "ok"); }});
  router.GET("/health", {[](Ctx& c) { c.String(200, "ok"); }});
  ServerOptions opts;
  opts.run_inline = [](std::string_view, std::string_view path) { return path == "/health"; };
  Start(opts);
  struct Case {
    std::string name, head, body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"small body, all sent", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", "hello", true},
      {"small body, sent after the answer", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", "", true},
      {"larger than the server reads past", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n", "",
       false},
      {"waiting for 100 Continue", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n",
       "", false},
      // A cheap route whose body has not arrived runs on a worker, not the loop.
      {"cheap route with a body to come", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", "", true},
  };
  for (const auto& k : cases) {
    TestClient client(Port());
    client.SendRaw(k.head + "\r\n" + k.body);
    auto r = client.Read();
    EXPECT_EQ(r.status, 200) << k.name;
    // A kept connection is shown by the absence of the Connection field, so the test for absence
    // is compared with the expected flag.
    EXPECT_EQ(r.headers.count("Connection") == 0, k.kept) << k.name;
    // The late five bytes belong to the request that was already answered. The server has to drop
    // them, or they would be read as the start of the next request line.
    if (k.kept && k.body.empty()) client.SendRaw("12345");
    if (k.kept) {
      EXPECT_EQ(client.Do("GET", "/health").body, "ok") << k.name;
    } else {
      EXPECT_TRUE(client.ServerClosed()) << k.name;
    }
  }
}

// Everything the peer sends until it closes: the bytes, and how the stream
// ended (0 for a clean end, else the errno, ECONNRESET for a reset).
struct Received {
  std::string bytes;
  int end = 0;
};
// Reads until the peer ends its sending. An interrupted read is tried again; any other error is
// stored next to the bytes that came before it, so a caller can tell a cut answer from a complete
// one.
Received ReadToEnd(int fd) {
  Received out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      out.end = errno;
      return out;
    }
  }
}

// Sends everything, going on after partial sends, and returns false at the first send that fails.
// MSG_NOSIGNAL makes writing to a closed connection an ordinary failure rather than a signal that
// would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reading the directory opens a descriptor that is counted too. It is there on every call, so two
// results can be compared with each other, but one alone is not exact.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// An answer sent before the request was read must reach a client that reads
// it only later, or that keeps sending: closing with unread input would reset
// the connection, and the kernel would throw the answer away.
TEST_F(ServerTest, AnswersBeforeTheBodyReachTheClientWithoutAReset) {
  router.POST("/ignore", {[](Ctx& c) { c.String(413, "too large"); }});
  ServerOptions opts;
  opts.linger_idle = 300ms;
  opts.linger_total = 3s;
  Start(opts);
  // Taken after the start, so the server's own descriptors are part of the baseline and what is
  // left over at the end comes from connections.
  const std::size_t fds_before = OpenDescriptors();
  const std::string big(20 << 20, 'x');
  // 3e8 is hexadecimal for 1000, the size of the one chunk; the zero chunk after it ends the body.
  // In the same way 1400000 in the cases below stands for 20,971,520 bytes.
  std::string chunked_1000 = "3e8\r\n" + std::string(1000, 'c') + "\r\n0\r\n\r\n";

  // What the client does once its part of the body is out: read to the end, read a little and then
  // end its own sending, or read everything and leave the connection open.
  enum class Then { kSendAllThenRead, kReadThenStop, kReadThenWait };
  struct Case {
    std::string name, head, body;
    Then then;
  };
  const std::vector<Case> cases = {
      {"20 MB sent in full before reading", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n", big,
       Then::kSendAllThenRead},
      {"20 MB chunked, sent in full before reading", "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
       "1400000\r\n" + big + "\r\n0\r\n\r\n", Then::kSendAllThenRead},
      {"1,000 chunked bytes on Connection: close",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n", chunked_1000,
       Then::kSendAllThenRead},
      {"stops sending after the answer", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n",
       big.substr(0, 1 << 20), Then::kReadThenStop},
      {"never closes", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n", big.substr(0, 1 << 20),
       Then::kReadThenWait},
      {"HTTP/1.0, never closes", "POST /ignore HTTP/1.0\r\nHost: x\r\nContent-Length: 20971520\r\n",
       big.substr(0, 1000), Then::kReadThenWait},
  };
  for (const auto& k : cases) {
    // The reset showed in 20 of 20 tries of the small chunked body.
    const int attempts = k.then == Then::kSendAllThenRead && k.body.size() < 2000 ? 20 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const int fd = Connect(Port());
      ASSERT_GE(fd, 0);
      // The client reads nothing until this returns. With 20 MB to send it can finish only if the
      // server goes on taking input after it has answered.
      ASSERT_TRUE(SendAll(fd, k.head + "\r\n" + k.body)) << k.name;
      std::string first;
      if (k.then == Then::kReadThenStop) {
        // Reads the start of the answer, then says it sends no more.
        char head[64];
        const ssize_t n = ::read(fd, head, sizeof head);
        ASSERT_GT(n, 0) << k.name;
        first.assign(head, static_cast<std::size_t>(n));
        ::shutdown(fd, SHUT_WR);
      }
      const Received got = ReadToEnd(fd);  // the answer, then the server's end of sending
      if (k.then == Then::kReadThenWait) {
        // Neither closes nor sends: the server closes on its own after the idle bound.
        const auto since = std::chrono::steady_clock::now();
        EXPECT_TRUE(server->WaitOpenConnections(WaitBound(), 0)) << k.name;
        // The idle bound is 300 ms, but the clock here starts only after the answer has been read
        // to its end, so a somewhat shorter time has to be accepted.
        EXPECT_GE(std::chrono::steady_clock::now() - since, 200ms) << k.name;
      }
      ::close(fd);
      const std::string answer = first + got.bytes;
      // Zero means an orderly end. A reset would show here as an error number, even if the answer
      // had arrived before it.
      EXPECT_EQ(got.end, 0) << k.name << ": " << std::strerror(got.end);
      const bool http10 = k.head.find("HTTP/1.0") != std::string::npos;
      EXPECT_TRUE(answer.starts_with(http10 ? "HTTP/1.0 413" : "HTTP/1.1 413")) << k.name << ": " << answer.substr(0, 100);
      EXPECT_TRUE(answer.ends_with("too large")) << k.name << ": " << answer.substr(0, 300);
    }
  }
  // The order matters: descriptors can be compared only after the connections are closed and the
  // workers have finished, since either may still hold some.
  EXPECT_TRUE(server->WaitOpenConnections(WaitBound(), 0)) << server->OpenConnections();
  EXPECT_TRUE(Eventually([&] { return server->BusyHandlerThreads() == 0; })) << server->BusyHandlerThreads();
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

// A client that never stops sending is cut off at the overall bound (in time,
// or in bytes at loopback speed), holding no thread meanwhile.
TEST_F(ServerTest, LingeringEndsAtItsBoundWhateverTheClientDoes) {
  router.POST("/ignore", {[](Ctx& c) { c.String(413, "too large"); }});
  ServerOptions opts;
  opts.linger_idle = 300ms;
  opts.linger_total = 600ms;
  Start(opts);
  for (const bool fast : {false, true}) {
    const int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    // The announced length of 100,000,000,000 bytes is far more than the test will send, so the
    // server can never reach the end of the body.
    ASSERT_TRUE(SendAll(fd, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    const std::string chunk(64 * 1024, 'x');
    std::uint64_t sent = 0;
    bool checked = false;
    // A failed send is the sign that the server has closed the connection, which makes it the
    // normal end of this loop.
    while (SendAll(fd, chunk)) {
      sent += chunk.size();
      const auto elapsed = std::chrono::steady_clock::now() - start;
      ASSERT_LT(elapsed, 10s) << "the server never gave up";
      if (!checked && elapsed > 300ms) {
        EXPECT_EQ(server->BusyHandlerThreads(), 0u) << "lingering holds no thread";
        checked = true;
      }
      // A pause of 20 ms is well below the idle bound of 300 ms, so the slow client is ended by
      // the overall time of 600 ms.
      if (!fast) std::this_thread::sleep_for(20ms);  // never idle for the idle bound
    }
    ::close(fd);
    if (fast) {
      // The 64 MiB on top allow for bytes the client has sent but the server has not read, since
      // those sit in the kernel's buffers and are counted here as sent.
      EXPECT_LT(sent, kMaxLingerBytes + (64u << 20));
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    }
  }
  EXPECT_TRUE(server->WaitOpenConnections(WaitBound(), 0)) << server->OpenConnections();
}

// A request answered before its body arrived; the answer is read up to the
// server's end of sending, so the connection lingers from there on.
int Lingering(std::uint16_t port, const char* from = nullptr) {
  // A helper that returns a value cannot use the ASSERT macros, so it records the failure and
  // hands the negative number to the caller.
  const int fd = Connect(port, from);
  EXPECT_GE(fd, 0);
  if (fd < 0) return fd;
  // Only "abc" of the 100,000,000 announced bytes is sent, so the body is still incomplete when
  // the answer comes.
  EXPECT_TRUE(SendAll(fd, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabc"));
  const Received got = ReadToEnd(fd);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 413")) << (from ? from : "") << ": " << std::strerror(got.end);
  // The socket is returned open, since closing it would end the lingering. The caller has to close
  // it.
  return fd;
}

// Whether the server reset the connection (it had already ended its sending,
// so a reset leaves both directions shut).
bool WasReset(int fd) {
  // The poll returns at once. POLLHUP and POLLERR are reported without being asked for, while
  // POLLIN alone would prove nothing, because the server's orderly end of sending already makes
  // the socket readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// One peer whose every connection lingers would otherwise hold every slot
// until the lingering bounds end them.
TEST_F(ServerTest, APeerHoldsFewLingeringConnectionsAndLosesItsOldestFirst) {
  router.POST("/ignore", {[](Ctx& c) { c.String(413, "too large"); }});
  router.GET("/ok", {[](Ctx& c) { c.String(200, "ok"); }});
  ServerOptions opts;
  // Eight slots beyond one peer's share leave room for the other peer and for a new client while
  // the flood lasts.
  opts.max_connections = kMaxLingeringPerPeer + 8;
  // Nothing ends for its time while the test runs.
  opts.linger_idle = 60s;
  opts.linger_total = 120s;
  Start(opts);

  const int other = Lingering(Port());
  std::vector<int> flood;
  // Opens three times the share of one peer, so two thirds of these connections have to be given
  // up along the way.
  for (std::size_t i = 0; i < 3 * kMaxLingeringPerPeer; ++i) {
    flood.push_back(Lingering(Port(), "127.0.0.2"));
    ASSERT_GE(flood.back(), 0) << "connection " << i;
  }
  TestClient fresh(Port());
  EXPECT_EQ(fresh.Do("GET", "/ok").body, "ok");

  // Despite its name this is the index of the first connection expected to survive: those below it
  // are the oldest and must be reset, and the last kMaxLingeringPerPeer from it on must stay.
  const std::size_t kept = flood.size() - kMaxLingeringPerPeer;
  EXPECT_TRUE(Eventually([&] {
    for (std::size_t i = 0; i < kept; ++i)
      if (!WasReset(flood[i])) return false;
    return true;
  })) << "the peer's oldest lingering connections are reset";
  // This is checked after the wait above, when the older ones are already reset, so a server that
  // drops too many is caught here.
  for (std::size_t i = kept; i < flood.size(); ++i) EXPECT_FALSE(WasReset(flood[i])) << "connection " << i;
  EXPECT_FALSE(WasReset(other)) << "another peer's lingering connection is its own";
  for (int fd : flood) ::close(fd);
  ::close(other);
}

TEST_F(ServerTest, ReadTimeoutBoundsTheWaitOfALingeringConnection) {
  router.POST("/ignore", {[](Ctx& c) { c.String(413, "too large"); }});
  ServerOptions opts;
  opts.read_timeout = 1s;  // the idle bound of lingering stays at its 5 s
  Start(opts);
  const int fd = Lingering(Port());
  // The wait that follows is bounded by a second less than the idle bound of lingering, so a close
  // that came from that bound would be too late to pass.
  const auto answered = std::chrono::steady_clock::now();
  // The client neither sends nor closes.
  EXPECT_TRUE(server->WaitOpenConnections(WaitBound(kLingerIdle - 1s), 0));
  // A little less than the full second is accepted, because this clock starts after the answer has
  // been read and the server's may have started earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 800ms);
  EXPECT_TRUE(WasReset(fd));
  ::close(fd);
}

TEST_F(ServerTest, PoolGrowsForHandlersThatWaitOnEachOther) {
  constexpr int kHandlers = 24;
  std::atomic<int> entered{0};
  router.GET("/meet", {[&](Ctx& c) {
               // Each handler counts itself and then holds its thread until all 24 have arrived.
               // If the pool stopped growing sooner, the waiting ones would run out of time and
               // answer "alone".
               ++entered;
               (void)Eventually([&] { return entered >= kHandlers; });  // the answer says whether they met
               c.String(200, entered >= kHandlers ? "met" : "alone");
             }});
  ServerOptions opts;
  // The limit equals the number of handlers, so they can meet only if the pool grows all the way
  // to it.
  opts.max_handler_threads = kHandlers;
  Start(opts);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kHandlers; ++i) {
    clients.push_back(std::make_unique<TestClient>(Port()));
    clients.back()->SendRaw("GET /meet HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : clients) EXPECT_EQ(c->Read().body, "met");
  EXPECT_EQ(server->HandlerThreads(), static_cast<std::size_t>(kHandlers));
}

TEST(ServerListen, PortInUseIsAnError) {
  Server first({"127.0.0.1", 0}, [](Request&, ResponseWriter&, const Context&) {});
  std::thread t([&] { (void)first.ListenAndServe(Context::Background()); });  // "server closed"
  // The port has to be bound before it is read below; until then the second server could not be
  // given the same one.
  ASSERT_TRUE(first.WaitListening(Context::Background()));
  Server second({"127.0.0.1", first.BoundPort()}, [](Request&, ResponseWriter&, const Context&) {});
  // This runs on the test's own thread because a failed bind returns right away. If the bind
  // succeeded, the call would block here.
  Error err = second.ListenAndServe(Context::Background());
  EXPECT_NE(err.What().find("bind: address already in use"), std::string::npos) << err.What();
  // The thread uses the first server by reference, so the server is shut down and the thread
  // joined before either goes out of scope.
  EXPECT_FALSE(first.Shutdown(Context::Background()));
  t.join();
}

}  // namespace
}  // namespace tools::web
