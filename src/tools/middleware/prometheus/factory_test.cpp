/*
 * Drives the metrics factory through a real router and checks what a scrape returns. FactoryTest
 * sets up the chain in its constructor: a middleware that puts a span with a fixed trace id in the
 * context, then the four metrics, then the routes. Its tests send requests with Serve and read the
 * result back with Scrape. The free-standing tests build their own factory or call the helper
 * functions alone. One of them leaves out kIsolated and thereby sets the process-wide defaults.
 */
#include "tools/middleware/prometheus/factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tools/tracing/trace.hpp"
#include "tools/web/router.hpp"
#include "tools/web/testing.hpp"

namespace tools::middleware::prometheus {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTraceId[] = "0af7651916cd43dd8448eb211c80319c";

// Each call makes a new span with the same ids, so the exemplar text can be known beforehand. The
// FromHex results are dereferenced straight away, so the constants must stay parseable hex.
std::shared_ptr<trace::Span> TestSpan() {
  trace::SpanContext sc;
  sc.trace_id = *trace::TraceId::FromHex(kTraceId);
  sc.span_id = *trace::SpanId::FromHex("b7ad6b7169203331");
  sc.flags = 1;
  return std::make_shared<trace::Span>("GET", trace::SpanKind::kServer, sc, trace::SpanId{}, true);
}

// Keeps tests apart from the process-wide defaults and the live process statistics.
const Option kIsolated{[](options& o) {
  o.collectors.clear();
  o.makeRegistryDefault = false;
}};

// The global chain of the service in miniature: a span, then the four metrics.
class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest()
      : factory(
            NewMetricsFactory({WithServiceName("file-xml"), WithTraceIDExemplar(), kIsolated})) {
    // Requests through the router get a span, so WithTraceIDExemplar yields kTraceId rather than
    // the 32 zeros.
    router.Use([](web::Ctx& c) { c.SetContext(c.Context().WithSpan(TestSpan())); });
    router.Use(factory.RequestsTotal());
    router.Use(factory.RequestDuration());
    router.Use(factory.RequestSize());
    router.Use(factory.ResponseSize());
    router.GET("/api/health-check", {[](web::Ctx& c) { c.JSON(200, R"({"status":"ok"})"); }});
    // The two-byte body is what the response size checks below count on: 2 per request.
    router.POST("/api/v1/archive/:id/download",
                {[](web::Ctx& c) { c.Data(200, "application/zip", "PK"); }});
    // Writes nothing: its series still gets code 200, and its response size is recorded as -1.
    router.GET("/api/v1/noop", {[](web::Ctx&) {}});
    router.GET("/metrics_v2", {factory.Metrics()});
  }

  web::RecordingWriter Serve(const std::string& method, const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::TestRequest r(method, target);
    for (auto& [k, v] : headers) r.req.header.Add(k, v);
    web::RecordingWriter w;
    router.ServeHTTP(r.req, w, Context::Background());
    return w;
  }

  std::string Scrape(bool open_metrics = false) {
    std::vector<std::pair<std::string, std::string>> h;
    if (open_metrics) h.emplace_back("Accept", "application/openmetrics-text; version=1.0.0");
    web::TestRequest r("GET", "/metrics_v2");
    for (auto& [k, v] : h) r.req.header.Add(k, v);
    web::RecordingWriter w;
    web::Ctx c(r.req, w, Context::Background());
    factory.Metrics()(c);  // straight to the handler: the scrape itself is not measured
    EXPECT_EQ(w.Status(), 200) << w.body;
    return w.body;
  }

  MetricsFactory factory;
  web::Router router;
};

// Six requests end as five http_requests_total series: the two download ids fall together under
// the route pattern, and requests without a route share an empty path. There "Get" differs from
// "GET" only in its method label, "unknown".
TEST_F(FactoryTest, LabelsRequestsByMethodCodeAndRoutePattern) {
  Serve("GET", "/api/health-check");
  Serve("POST", "/api/v1/archive/1/download");
  Serve("POST", "/api/v1/archive/2/download");
  Serve("GET", "/nowhere");
  Serve("Get", "/api/health-check");  // no route for "Get" either
  Serve("GET", "/api/v1/noop");
  const std::string text = Scrape();

  EXPECT_THAT(
      text,
      HasSubstr(
          "# HELP http_requests_total Tracks the number of HTTP requests.\n"
          "# TYPE http_requests_total counter\n"
          "http_requests_total{code=\"200\",method=\"get\",path=\"/api/health-check\","
          "service=\"file-xml\"} 1\n"
          "http_requests_total{code=\"200\",method=\"get\",path=\"/api/v1/noop\","
          "service=\"file-xml\"} 1\n"
          "http_requests_total{code=\"200\",method=\"post\",path=\"/api/v1/archive/:id/download\","
          "service=\"file-xml\"} 2\n"
          "http_requests_total{code=\"404\",method=\"get\",path=\"\",service=\"file-xml\"} 1\n"
          "http_requests_total{code=\"404\",method=\"unknown\",path=\"\",service=\"file-xml\"} "
          "1\n"));
  // The framework writes the 404 body after the chain: nothing was written yet.
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_sum{code=\"404\",method=\"get\",path=\"\","
                              "service=\"file-xml\"} -1\n"));
  // Two downloads of two bytes each make 4.
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_sum{code=\"200\",method=\"post\","
                              "path=\"/api/v1/archive/:id/download\",service=\"file-xml\"} 4\n"));
  EXPECT_THAT(
      text,
      HasSubstr("http_response_size_bytes_sum{code=\"200\",method=\"get\",path=\"/api/v1/noop\","
                "service=\"file-xml\"} -1\n"));
  // "le" comes after the service label: AppendLabels writes the bucket bound last, behind the
  // metric's own labels.
  EXPECT_THAT(
      text,
      HasSubstr("# HELP http_request_duration_seconds Tracks the latencies for HTTP requests.\n"
                "# TYPE http_request_duration_seconds histogram\n"
                "http_request_duration_seconds_bucket{code=\"200\",method=\"get\","
                "path=\"/api/health-check\",service=\"file-xml\",le=\"0.1\"} 1\n"));
  for (const char* le : {"0.15", "0.225", "0.3375", "0.50625", "+Inf"})
    EXPECT_THAT(text, HasSubstr(std::string("service=\"file-xml\",le=\"") + le + "\"}"));
  EXPECT_THAT(text, HasSubstr("# HELP http_request_size_bytes Tracks the size of HTTP requests.\n"
                              "# TYPE http_request_size_bytes summary\n"));
  EXPECT_THAT(text, HasSubstr("# HELP http_response_size_bytes Tracks the size of HTTP responses.\n"
                              "# TYPE http_response_size_bytes summary\n"));
  // The handler's own counter carries the constant label too; no exemplars in this format.
  EXPECT_THAT(
      text,
      HasSubstr(
          "promhttp_metric_handler_errors_total{cause=\"gathering\",service=\"file-xml\"} 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("traceID")));
}

TEST_F(FactoryTest, OpenMetricsShowsTraceExemplarsOnCounterAndBucketsOnly) {
  Serve("GET", "/api/health-check");
  const std::string om = Scrape(true);
  // The braces are escaped because these pieces go into a regular expression; the closing one is
  // left out so that "le" can follow for the buckets.
  const std::string series =
      R"(\{code="200",method="get",path="/api/health-check",service="file-xml")";
  const std::string exemplar = R"( # \{traceID="0af7651916cd43dd8448eb211c80319c"\} )";
  // Matches the parts that vary from run to run, the exemplar's timestamp and the measured
  // seconds, with exponents such as 1.7e+09.
  const std::string number = R"([0-9.e+-]+)";
  EXPECT_TRUE(std::regex_search(om, std::regex("\nhttp_requests_total" + series + "\\} 1\\.0" +
                                               exemplar + "1\\.0 " + number + "\n")))
      << om;
  // The one observation's bucket (le="0.1") carries it; a quick request stays below 0.1s.
  EXPECT_TRUE(std::regex_search(
      om, std::regex("\nhttp_request_duration_seconds_bucket" + series + R"(,le="0\.1"\} 1)" +
                     exemplar + number + " " + number + "\n")))
      << om;
  // The leading line feed keeps the HELP and TYPE lines out; the first match is the sum line,
  // which the encoder writes before the count.
  for (const char* name : {"http_request_size_bytes", "http_response_size_bytes"}) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(om, m, std::regex(std::string("\n") + name + "_(sum|count)[^\n]*\n")))
        << name;
    EXPECT_THAT(m.str(), Not(HasSubstr("traceID"))) << name;
  }
  std::size_t exemplars = 0;
  // "# {" starts an exemplar and cannot match "# HELP", "# TYPE" or "# EOF", so the count covers
  // the whole output: one on the counter sample and one on a bucket.
  for (auto p = om.find("# {"); p != std::string::npos; p = om.find("# {", p + 1)) ++exemplars;
  EXPECT_EQ(exemplars, 2u) << om;
}

// The fixture has already called both methods once, and registration happens in the call itself,
// so a second call throws before any request is served.
TEST_F(FactoryTest, RegisteringAMetricTwiceIsFatal) {
  EXPECT_THROW(factory.RequestsTotal(), std::logic_error);
  EXPECT_THROW(factory.RequestDuration(), std::logic_error);
}

// Four threads of 500 requests run beside 20 scrapes. Only the totals after the join are compared;
// during the run each scrape merely has to answer 200, which Scrape checks itself.
TEST_F(FactoryTest, ConcurrentRequestsAndScrapes) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      // t * 500 + i gives each request its own id, 0 to 1999, yet all of them must land in one
      // series under ":id".
      for (int i = 0; i < kPerThread; ++i)
        Serve("POST", "/api/v1/archive/" + std::to_string(t * kPerThread + i) + "/download");
    });
  threads.emplace_back([this] {
    for (int i = 0; i < 20; ++i) Scrape();
  });
  for (auto& th : threads) th.join();
  const std::string text = Scrape();
  const std::string series =
      R"({code="200",method="post",path="/api/v1/archive/:id/download",service="file-xml"})";
  const std::string total = std::to_string(kThreads * kPerThread);
  EXPECT_THAT(text, HasSubstr("http_requests_total" + series + " " + total + "\n"));
  EXPECT_THAT(text, HasSubstr("http_request_duration_seconds_count" + series + " " + total + "\n"));
  EXPECT_THAT(text, HasSubstr("http_request_size_bytes_count" + series + " " + total + "\n"));
  // 2 bytes for each of 2000 responses: 4000.
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_sum" + series + " " +
                              std::to_string(2 * kThreads * kPerThread) + "\n"));
}

// Leaves out kIsolated, so the process-wide defaults point at this factory's registerer and
// gatherer, and nothing here resets them when the test ends.
TEST(MetricsFactoryTest, DefaultsCarryProcessAndRuntimeMetricsAndBecomeProcessDefaults) {
  auto factory = NewMetricsFactory({WithServiceName("file-xml")});
  // Whatever registers with the process-wide default lands in the factory's registry, labelled.
  auto extra = std::make_shared<CounterVec>(CounterOpts{"extra_total", "Extra.", {}},
                                            std::vector<std::string>{});
  DefaultRegisterer()->MustRegister(extra);
  extra->WithLabelValues({}).Inc();
  EXPECT_EQ(DefaultGatherer(), factory.Options().gatherer);

  web::TestRequest r("GET", "/metrics_v2");
  web::RecordingWriter w;
  web::Ctx c(r.req, w, Context::Background());
  factory.Metrics()(c);
  // Each search starts with a line feed to hit a sample line rather than HELP or TYPE, and the
  // live statistics end at the space before the value, since their numbers vary.
  for (const char* line :
       {"\nextra_total{service=\"file-xml\"} 1\n",
        "\nprocess_cpu_seconds_total{service=\"file-xml\"} ",
        "\nprocess_open_fds{service=\"file-xml\"} ", "\nprocess_max_fds{service=\"file-xml\"} ",
        "\nprocess_virtual_memory_bytes{service=\"file-xml\"} ",
        "\nprocess_virtual_memory_max_bytes{service=\"file-xml\"} ",
        "\nprocess_resident_memory_bytes{service=\"file-xml\"} ",
        "\nprocess_start_time_seconds{service=\"file-xml\"} ",
        "\nruntime_threads{service=\"file-xml\"} ",
        "\nruntime_heap_alloc_bytes{service=\"file-xml\"} ",
        "\nruntime_heap_sys_bytes{service=\"file-xml\"} "})
    EXPECT_THAT(w.body, HasSubstr(line));
}

TEST(MetricsFactoryTest, ExtraLabelsFromTheRequest) {
  auto factory =
      NewMetricsFactory({kIsolated, Option([](options& o) {
                           // Called for each request by labels(); a request without the header
                           // gets "none", so the label has a value either way.
                           o.extraLabelsFromCtx["tenant"] = [](web::Ctx& c) {
                             return std::string(c.Req().header.Get("X-Tenant").value_or("none"));
                           };
                         })});
  web::Router router;
  router.Use(factory.RequestsTotal());
  router.GET("/a", {[](web::Ctx& c) { c.Status(201); }});
  web::TestRequest r("GET", "/a");
  r.req.header.Add("X-Tenant", "t1");
  web::RecordingWriter w;
  router.ServeHTTP(r.req, w, Context::Background());

  // This Ctx has not gone through the router, so FullPath is empty, while the writer still holds
  // status 201 from the request above.
  web::Ctx c(r.req, w, Context::Background());
  EXPECT_EQ(factory.labels(c),
            (Labels{{"code", "201"}, {"method", "get"}, {"path", ""}, {"tenant", "t1"}}));
  web::RecordingWriter scrape;
  web::Ctx sc(r.req, scrape, Context::Background());
  factory.Metrics()(sc);
  EXPECT_THAT(
      scrape.body,
      HasSubstr("http_requests_total{code=\"201\",method=\"get\",path=\"/a\",tenant=\"t1\"} 1\n"));
}

TEST(MetricsFactoryTest, TraceIdExemplarGetter) {
  options o;
  WithTraceIDExemplar().apply(o);
  EXPECT_EQ(o.exemplarGetter(Context::Background().WithSpan(TestSpan())),
            (Labels{{"traceID", kTraceId}}));
  EXPECT_EQ(o.exemplarGetter(Context::Background()), (Labels{{"traceID", std::string(32, '0')}}));
  EXPECT_EQ(defaultOptions().exemplarGetter(Context::Background().WithSpan(TestSpan())),
            std::nullopt);

  // The first call creates the label set and the second replaces the value under the same key, so
  // the last name wins.
  WithServiceName("a").apply(o);
  WithServiceName("file-xml").apply(o);
  EXPECT_EQ(o.registererLabels, (Labels{{"service", "file-xml"}}));
}

TEST(MetricsFactoryTest, SanitizeCodeAndMethod) {
  const std::pair<int, const char*> codes[] = {{0, "200"},       {99, "unknown"}, {100, "100"},
                                               {200, "200"},     {404, "404"},    {599, "599"},
                                               {600, "unknown"}, {-1, "unknown"}};
  for (auto [code, want] : codes) EXPECT_EQ(sanitizeCode(code), want) << code;

  for (const char* m :
       {"GET", "PUT", "HEAD", "POST", "DELETE", "CONNECT", "OPTIONS", "NOTIFY", "TRACE", "PATCH"}) {
    std::string lower(m);
    // The cast keeps tolower within its domain: a negative char would be undefined behaviour.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(sanitizeMethod(m), lower);
    EXPECT_EQ(sanitizeMethod(lower), lower);
  }
  // Only all upper or all lower case is known, so mixed spellings fall to "unknown" like the empty
  // string and a method outside the table.
  for (const char* m : {"Get", "Post", "pOST", "PROPFIND", ""})
    EXPECT_EQ(sanitizeMethod(m), "unknown") << m;
}

TEST(MetricsFactoryTest, ApproximateRequestSize) {
  // The body is 11 bytes long, yet the first check counts none of them: the size uses only the
  // declared length. The sum is 86 without it and 97 with it.
  web::TestRequest r("POST", "/api/v1/archive/1/download?x=1", "hello world");
  r.req.header.Add("Host", "example.com");  // as received: counted once, as the host
  r.req.header.Add("Transfer-Encoding", "chunked");
  r.req.header.Add("X-A", "1");
  r.req.header.Add("X-A", "22");
  // "/api/v1/archive/1/download?x=1" 30 + "POST" 4 + "HTTP/1.1" 8 + "example.com" 11
  // + "Transfer-Encoding" 17 + "chunked" 7 + "X-A" 3 + "1" 1 + "X-A" 3 + "22" 2
  constexpr std::int64_t kWithoutBody = 30 + 4 + 8 + 11 + 17 + 7 + 3 + 1 + 3 + 2;
  EXPECT_EQ(computeApproximateRequestSize(r.req), kWithoutBody);  // chunked: length unknown
  r.req.content_length = 11;
  EXPECT_EQ(computeApproximateRequestSize(r.req), kWithoutBody + 11);
}

TEST(MetricsFactoryTest, ExemplarOnlyWhereTheMetricKeepsThem) {
  // With no label names there is a single child, so repeated WithLabelValues({}) calls reach the
  // same metric.
  CounterVec counters(CounterOpts{"c_total", "C.", {}}, {});
  HistogramVec histograms(HistogramOpts{"h", "H.", {}, {1}}, {});
  SummaryVec summaries(SummaryOpts{"s", "S.", {}}, {});
  const Labels ex{{"traceID", "ab"}};
  addWithExemplar(counters.WithLabelValues({}), std::nullopt, 1);
  addWithExemplar(counters.WithLabelValues({}), ex, 1);
  observeWithExemplar(histograms.WithLabelValues({}), ex, 0.5);
  observeWithExemplar(histograms.WithLabelValues({}), std::nullopt, 2);
  observeWithExemplar(summaries.WithLabelValues({}), ex, 3);  // plain form
  Metric c, h, s;
  counters.WithLabelValues({}).Write(c);
  histograms.WithLabelValues({}).Write(h);
  summaries.WithLabelValues({}).Write(s);
  EXPECT_EQ(c.value, 2);
  ASSERT_TRUE(c.exemplar);
  EXPECT_EQ(c.exemplar->labels, ex);
  // 0.5 falls under the bound 1 and brought labels; 2 falls in the +Inf bucket and came without,
  // so that one stays empty.
  EXPECT_TRUE(h.buckets[0].exemplar);
  EXPECT_FALSE(h.buckets[1].exemplar);
  EXPECT_EQ(h.sample_count, 2u);
  EXPECT_EQ(s.sample_count, 1u);
  EXPECT_EQ(s.sample_sum, 3);
}

}  // namespace
}  // namespace tools::middleware::prometheus
