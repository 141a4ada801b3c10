/*
 * Tests the tracing middleware by sending requests through a router and inspecting the span each
 * one ran under, and checks HeaderCarrier on its own. The fixture installs a process-wide provider
 * and propagator, starts a "Run" span for the base context and registers two routes whose handlers
 * save their context in seen_. Serve returns the span from that context once the request is over,
 * so tests see its final state, including whether it has ended.
 */
#include "tools/middleware/tracing/tracing.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "tools/tracing/baggage.hpp"
#include "tools/tracing/trace_provider.hpp"
#include "tools/web/testing.hpp"

namespace tools::middleware::tracing {
namespace {

namespace trace = tools::trace;
using tools::web::RecordingWriter;
using tools::web::TestRequest;

constexpr char kCallerTrace[] = "0af7651916cd43dd8448eb211c80319c";
constexpr char kCallerSpan[] = "b7ad6b7169203331";

class TracingMiddleware : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed anew for each test, and before GetTracerProvider is called below, so that the Run
    // span comes from this provider.
    trace::SetTracerProvider(
        std::make_shared<trace::TracerProvider>(trace::Resource({{"service.name", "file-xml"}})));
    trace::SetTextMapPropagator(std::make_shared<trace::CompositePropagator>(
        std::vector<std::shared_ptr<const trace::TextMapPropagator>>{
            std::make_shared<trace::TraceContextPropagator>(),
            std::make_shared<trace::BaggagePropagator>()}));
    // base_ is handed to ServeHTTP as the request's base context, which makes run_ the expected
    // parent when the headers carry no usable trace.
    std::tie(base_, run_) =
        trace::GetTracerProvider()->GetTracer("cmd").Start(tools::Context::Background(), "Run");

    router_.Use(Middleware("file-xml"));
    router_.POST("/api/v1/archive/:id/download", {[this](tools::web::Ctx& c) {
                   seen_ = c.Context();
                   c.String(200, "ok");
                 }});
    router_.GET("/api/v1/fail", {[this](tools::web::Ctx& c) {
                  seen_ = c.Context();
                  c.AddError(tools::Error::New("storage down"));
                  c.String(502, "bad gateway");
                }});
  }

  // Serves one request and returns the server span the handler ran under (for
  // a request that matched no route, the span is taken from a later middleware).
  std::shared_ptr<trace::Span> Serve(TestRequest& r) {
    // Cleared so that a request reaching no handler cannot return the span of the previous one.
    seen_ = tools::Context();
    RecordingWriter w;
    router_.ServeHTTP(r.req, w, base_);
    status_ = w.Status();
    return seen_.Span();
  }

  tools::web::Router router_;
  tools::Context base_;
  std::shared_ptr<trace::Span> run_;
  tools::Context seen_;
  int status_ = 0;
};

TEST_F(TracingMiddleware, RouteNamedServerSpanRecordsStatus) {
  TestRequest r("POST", "/api/v1/archive/7/download");
  auto span = Serve(r);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->Name(), "/api/v1/archive/:id/download");
  EXPECT_EQ(span->Kind(), trace::SpanKind::kServer);
  EXPECT_TRUE(span->IsRecording());
  EXPECT_TRUE(span->Ended());
  EXPECT_EQ(span->Scope(), kScope);
  auto attrs = span->Attributes();
  EXPECT_EQ(attrs["http.status_code"], "200");
  EXPECT_EQ(attrs["http.method"], "POST");
  EXPECT_EQ(attrs["http.route"], "/api/v1/archive/:id/download");
  EXPECT_EQ(attrs["net.host.name"], "file-xml");
  // Without attached errors the attribute is left out altogether, not set to an empty text.
  EXPECT_FALSE(attrs.contains(kErrorsAttribute));
  EXPECT_EQ(span->ErrorDescription(), "");
}

TEST_F(TracingMiddleware, AttachedErrorsAreRecorded) {
  TestRequest r("GET", "/api/v1/fail");
  auto span = Serve(r);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->Attributes()["http.status_code"], "502");
  // The attached error wins over the status text for 502, so attribute and description hold the
  // same string.
  EXPECT_EQ(span->Attributes()[kErrorsAttribute], "Error #01: storage down\n");
  EXPECT_EQ(span->ErrorDescription(), "Error #01: storage down\n");
}

TEST_F(TracingMiddleware, UnmatchedRequestSpanIsNamedAfterTheMethod) {
  std::shared_ptr<trace::Span> span;
  // No route handler runs for this request, so seen_ stays empty and Serve's result is ignored;
  // this middleware, added after the tracing one, captures the span instead.
  router_.Use([&](tools::web::Ctx& c) { span = c.Context().Span(); });
  TestRequest r("DELETE", "/nowhere");
  Serve(r);
  EXPECT_EQ(status_, 404);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->Name(), "HTTP DELETE route not found");
  EXPECT_EQ(span->Attributes()["http.status_code"], "404");
  EXPECT_FALSE(span->Attributes().contains("http.route"));
  EXPECT_TRUE(span->Ended());
}

TEST_F(TracingMiddleware, CallersTraceContinuesEvenWhenNotSampled) {
  for (bool sampled : {true, false}) {
    SCOPED_TRACE(sampled ? "sampled" : "not sampled");
    TestRequest r("POST", "/api/v1/archive/7/download");
    // The mixed-case name also exercises case-insensitive lookup. The last field holds the trace
    // flags: 01 means sampled, 00 not sampled.
    r.req.header.Add("TraceParent", std::string("00-") + kCallerTrace + "-" + kCallerSpan +
                                        (sampled ? "-01" : "-00"));
    r.req.header.Add("Baggage", "tenant=acme");
    auto span = Serve(r);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->Context().trace_id.Hex(), kCallerTrace)
        << "logs of the request show the caller's trace id";
    EXPECT_EQ(span->Parent().Hex(), kCallerSpan);
    // An unsampled caller turns off recording but not propagation: the trace id, parent id and
    // baggage are still expected.
    EXPECT_EQ(span->IsRecording(), sampled);
    EXPECT_TRUE(span->Context().span_id.Valid());
    EXPECT_EQ(trace::BaggageFromContext(seen_).String(), "tenant=acme");
  }
}

TEST_F(TracingMiddleware, WithoutUsableTraceContextTheRunSpanIsTheParent) {
  TestRequest plain1("POST", "/api/v1/archive/1/download");
  TestRequest plain2("POST", "/api/v1/archive/2/download");
  TestRequest malformed("POST", "/api/v1/archive/3/download");
  // The flags field must be two hex digits, so the single 1 makes the header malformed and its ids
  // must not be used.
  malformed.req.header.Add("traceparent",
                           std::string("00-") + kCallerTrace + "-" + kCallerSpan + "-1");
  std::vector<std::shared_ptr<trace::Span>> spans{Serve(plain1), Serve(plain2), Serve(malformed)};
  for (const auto& span : spans) {
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->Context().trace_id, run_->Context().trace_id);
    EXPECT_EQ(span->Parent(), run_->Context().span_id);
    EXPECT_TRUE(span->IsRecording());
  }
  // Both requests share the Run span as parent, yet each gets a span of its own.
  EXPECT_NE(spans[0]->Context().span_id, spans[1]->Context().span_id);
}

TEST(HeaderCarrier, CaseInsensitiveGetJoinsRepeatedFieldsAndSetReplaces) {
  tools::web::Headers h;
  h.Add("TraceState", "a=1");
  h.Add("tracestate", "b=2");
  h.Add("Accept", "x");
  HeaderCarrier carrier(h);
  EXPECT_EQ(carrier.Get("tracestate"), "a=1,b=2");
  EXPECT_EQ(carrier.Get("missing"), "");
  // The two spellings of the first header count as one key, listed as first added.
  EXPECT_EQ(carrier.Keys(), (std::vector<std::string>{"TraceState", "Accept"}));
  // Set has to replace both repeated fields, not just the one spelled the same way.
  carrier.Set("tracestate", "c=3");
  EXPECT_EQ(h.Values("TRACESTATE"), std::vector<std::string_view>{"c=3"});
}

}  // namespace
}  // namespace tools::middleware::tracing
