/*
 * Checks the logging layer against a base transport that never touches the network and a logger
 * that keeps its lines. The layer tests wrap a FakeBase with NewTransport, send requests and then
 * look at the recorded lines, the returned error or the body the caller can still read. The last
 * test puts the tracing layer on top through a Client to see which span the line is logged under.
 */
#include "tools/remote/logging.hpp"

#include <gtest/gtest.h>

#include "tools/tracing/propagation.hpp"
#include "tools/remote/client.hpp"
#include "tools/remote/testing.hpp"
#include "tools/testing/logger.hpp"
#include "tools/tracing/trace_provider.hpp"

namespace tools::remote {
namespace {

using ::tools::testing::RecordingLogger;

// A base transport answering every request with `status` and `body`, or
// failing with `err` when set.
struct FakeBase {
  explicit FakeBase(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
  int status;
  std::string body;
  Error err;
  HTTPRequest seen;

  // The closure holds this and not a copy, so the FakeBase must outlive the transport. It also
  // means that a test can set err after building the transport and the next request sees it.
  RoundTripper Transport() {
    return RoundTripper([this](HTTPRequest& req) -> Result<HTTPResponse> {
      seen = req;
      if (err) return Fail(err);
      HTTPResponse r;
      r.status_code = status;
      r.status = std::to_string(status) + " " + std::string(web::StatusText(status));
      r.body = std::make_unique<BytesReadCloser>(body);
      return r;
    });
  }
};

HTTPRequest Req(std::string method, std::string url) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.ctx = Context::Background();
  return r;
}

constexpr char kHeartbeat[] = "/api/module/v1/discovery/file-xml";

// Listed paths are tried with two statuses. "/both" ends up with 200 in the table because OKStatus
// is applied last, so its 500 is logged, while "/never" keeps 0 and stays silent at 503. The query
// added to each URL must not disturb the lookup.
TEST(LoggingTransportTest, SkipTableByPathAndStatus) {
  struct Case {
    std::string path;
    int status;
    bool logged;
  } cases[] = {
      {kHeartbeat, 200, false}, {kHeartbeat, 404, true},  // OKStatus only
      {"/both", 200, false},    {"/both", 500, true},     // OKStatus wins over AllStatuses
      {"/never", 200, false},   {"/never", 503, false},   // AllStatuses
      {"/other", 200, true},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    FakeBase base(c.status);
    auto t = NewTransport(base.Transport(), LoggerConfig{&logger, ClientRequestLine,
                                                         SkipPaths{{kHeartbeat, "/both"}, {"/both", "/never"}},
                                                         false});
    auto req = Req("PUT", "http://discovery:1" + c.path + "?q=1");
    ASSERT_TRUE(t.RoundTrip(req));
    EXPECT_EQ(logger.Lines().size(), c.logged ? 1u : 0u) << c.path << " " << c.status;
  }
}

TEST(LoggingTransportTest, LineAndFailures) {
  RecordingLogger logger;
  FakeBase base(404, "missing");
  auto t = NewTransport(base.Transport(), LoggerConfig{&logger, ClientRequestLine, {}, false});
  auto req = Req("GET", "http://storage:2/api/module/v1/storage/a?zip=false");
  auto resp = t.RoundTrip(req);
  ASSERT_TRUE(resp);
  ASSERT_EQ(logger.Lines().size(), 1u);
  const auto line = logger.Lines()[0];
  EXPECT_EQ(line.level, Level::kInfo);
  EXPECT_TRUE(line.message.starts_with("client request | Duration=")) << line.message;
  EXPECT_TRUE(line.message.ends_with(
      " | Status=404 Not Found | Method=GET | URL=http://storage:2/api/module/v1/storage/a?zip=false"))
      << line.message;
  EXPECT_EQ(line.message.find("RemoteAddr"), std::string::npos);
  EXPECT_EQ(ReadAllFrom(*resp->body).value(), "missing");  // untouched without WithResponse

  // The transport from above is reused. From here on the base fails, and the line count must stay
  // at 1 because the error is returned and not logged.
  base.err = Error::New("connection refused");
  auto failed = t.RoundTrip(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "tools logger NewTransport RoundTrip failed: connection refused");
  EXPECT_TRUE(Is(failed.error(), base.err));
  EXPECT_EQ(logger.Lines().size(), 1u);
}

// Logging drains the source body, so what the caller reads has to come from the replay. With the
// empty body ReadPrefix stops at once, the answer must still have a readable body, and
// ClientRequestLine leaves out the ResponseBody part.
TEST(LoggingTransportTest, WithResponseLogsAndReplaysTheBody) {
  for (std::string body : {std::string("{\"ok\":true}"), std::string()}) {
    RecordingLogger logger;
    FakeBase base(200, body);
    auto t = NewTransport(base.Transport(), LoggerConfig{&logger, ClientRequestLine, {}, true});
    auto req = Req("GET", "http://s/x");
    auto resp = t.RoundTrip(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(ReadAllFrom(*resp->body).value(), body);
    const std::string msg = logger.Lines().at(0).message;
    if (body.empty())
      EXPECT_EQ(msg.find("ResponseBody"), std::string::npos) << msg;
    else
      EXPECT_TRUE(msg.ends_with(" | URL=http://s/x | ResponseBody=" + body)) << msg;
  }
}

// The cap is 64 * 1024 = 65536 bytes. A body of 65536 is logged whole; with 65537 ReadPrefix
// returns more than the cap, so the line gets the first 65536 bytes and "...". The URL cases have
// 3-byte bodies and exercise only the masking: a password is replaced, but a user without one and
// an @ in the query are left alone.
TEST(LoggingTransportTest, LoggedBodiesAndURLsAreBounded) {
  struct Case {
    std::string name;
    std::string url;
    std::size_t body_size;
    std::string want_url;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"body at the cap", "http://s/x", kMaxLoggedBody, "http://s/x", false},
      {"body one byte over", "http://s/x", kMaxLoggedBody + 1, "http://s/x", true},
      {"a large download", "http://s/x", 8u << 20, "http://s/x", true},
      {"a password", "http://user:secret@s/x?q=1", 3, "http://user:xxxxx@s/x?q=1", false},
      {"a user alone", "http://user@s/x", 3, "http://user@s/x", false},
      {"an @ in the query", "http://s/x?to=a:b@c", 3, "http://s/x?to=a:b@c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger logger;
    std::string body(c.body_size, 'b');
    // A distinct last byte reveals a replay that stops early or repeats the end. In the
    // one-byte-over case it is exactly the byte missing from the log.
    body.back() = 'e';
    FakeBase base(200, body);
    auto t = NewTransport(base.Transport(), LoggerConfig{&logger, ClientRequestLine, {}, true});
    auto req = Req("GET", c.url);
    auto resp = t.RoundTrip(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(req.url, c.url);  // what goes out keeps its credentials
    const std::string msg = logger.Lines().at(0).message;
    EXPECT_NE(msg.find(" | URL=" + c.want_url + " | ResponseBody="), std::string::npos) << msg.substr(0, 200);
    EXPECT_EQ(msg.find("secret"), std::string::npos);
    // 13 is the length of "ResponseBody=", so logged starts at the first body byte.
    const std::string logged = msg.substr(msg.find("ResponseBody=") + 13);
    if (c.cut) {
      EXPECT_EQ(logged, body.substr(0, kMaxLoggedBody) + "...");
    } else {
      EXPECT_EQ(logged, body);
    }
    // The caller still reads every byte.
    EXPECT_EQ(ReadAllFrom(*resp->body).value(), body);
  }
}

TEST(LoggingTransportTest, RequestWithoutContextIsLoggedWithBackground) {
  RecordingLogger logger;
  FakeBase base;
  auto t = NewTransport(base.Transport(), LoggerConfig{&logger, nullptr, {}, false});
  HTTPRequest req;
  req.method = "GET";
  req.url = "http://s/x";
  req.header.Set("Content-Type", "text/plain");
  ASSERT_TRUE(t.RoundTrip(req));
  // Host and RemoteAddr are empty, which leaves two blanks after the brace, and the empty Response
  // leaves two after the status code. The duration varies, so only the start of the line and the
  // closing brace are compared.
  const auto line = logger.Lines().at(0);
  EXPECT_EQ(line.ctx.Span(), nullptr);
  EXPECT_FALSE(line.ctx.Deadline());
  // The default line: every LogParams field in order.
  EXPECT_TRUE(line.message.starts_with("{  http://s/x text/plain GET 200 OK 200  ")) << line.message;
  EXPECT_TRUE(line.message.ends_with("}"));
}

TEST(LoggingTransportTest, NullLoggerLeavesTheBase) {
  FakeBase base(500);
  auto t = NewTransport(base.Transport(), LoggerConfig{});
  // With the layer in place this error would come back with the RoundTrip prefix, and the
  // comparison below would fail.
  base.err = Error::New("down");
  auto req = Req("GET", "http://s/x");
  auto r = t.RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base.err);  // not wrapped: the layer is absent
}

TEST(ClientRequestLineTest, Formats) {
  LogParams p;
  p.Duration = std::chrono::microseconds(3200);
  p.Status = "201 Created";
  p.Method = "POST";
  p.URL = "http://d/api/module/v1/discovery";
  EXPECT_EQ(ClientRequestLine(p),
            "client request | Duration=3.2ms | Status=201 Created | Method=POST | URL=http://d/api/module/v1/discovery");
  p.Response = "{}";
  p.RemoteAddr = "10.0.0.1:5";
  EXPECT_EQ(ClientRequestLine(p),
            "client request | Duration=3.2ms | Status=201 Created | Method=POST | "
            "URL=http://d/api/module/v1/discovery | ResponseBody={} | RemoteAddr=10.0.0.1:5");
}

// The header that reaches the base must carry the caller's trace id but a new span id, which shows
// that a child span was started for the request. The logger must then have been given the context
// of that same child.
TEST(TraceTransportTest, InjectsAChildSpanContextAndLogsUnderIt) {
  trace::SetTextMapPropagator(std::make_shared<trace::CompositePropagator>(
      std::vector<std::shared_ptr<const trace::TextMapPropagator>>{
          std::make_shared<trace::TraceContextPropagator>(), std::make_shared<trace::BaggagePropagator>()}));
  RecordingLogger logger;
  FakeBase base(502);
  // Trace outside, logging inside: the order NewHTTPClientService's options give.
  Client client(base.Transport());
  // Each option wraps what the client already has, so the one applied last runs first: tracing
  // starts the span, then logging sees its context.
  WithLogger(LoggerConfig{&logger, ClientRequestLine, {}, false}).apply(client);
  WithTraceInjection().apply(client);

  auto [ctx, parent] = trace::StartSpan(Context::Background(), "caller");
  auto resp = client.R().SetContext(ctx).Get("http://u:secret@s/x");
  ASSERT_TRUE(resp);
  const std::string tp(base.seen.header.Get("traceparent").value_or(""));
  auto sc = trace::ParseTraceparent(tp);
  ASSERT_TRUE(sc) << tp;
  EXPECT_EQ(sc->trace_id, parent->Context().trace_id);
  EXPECT_NE(sc->span_id, parent->Context().span_id);
  // The logging layer saw the client span.
  auto logged = logger.Lines().at(0).ctx.Span();
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->Context().span_id, sc->span_id);
  EXPECT_EQ(logged->Parent(), parent->Context().span_id);
  EXPECT_EQ(logged->Kind(), trace::SpanKind::kClient);
  EXPECT_EQ(logged->Attributes()["http.status_code"], "502");
  // The span's URL has no user part at all, unlike the log line, which keeps the user and masks
  // the password.
  EXPECT_EQ(logged->Attributes()["http.url"], "http://s/x");
  EXPECT_TRUE(logged->Ended());
  parent->End();
}

}  // namespace
}  // namespace tools::remote
