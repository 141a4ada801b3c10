/*
 * Drives the handler against a real registry holding a labelled counter, a collector that can be
 * made to fail, and the handler's own error counter. Scrape sends one request through a recording
 * writer and returns what was answered. Error counts persist in the registry between scrapes, so
 * the tests provoke a failure first and read its count from a later, successful scrape.
 */
#include "tools/middleware/prometheus/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "tools/middleware/prometheus/expfmt.hpp"
#include "tools/middleware/prometheus/metrics.hpp"
#include "tools/web/testing.hpp"

namespace tools::middleware::prometheus {
namespace {

using ::testing::HasSubstr;

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits accepts only gzip framing, so a zlib-wrapped body would fail
  // here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Truncated input leaves the loop with Z_BUF_ERROR once no progress is possible, and is caught
  // here.
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Fails its collection while `fail` is set.
class FlakyCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {}; }
  Result<std::vector<MetricFamily>> Collect() const override {
    // The text must match the message expected in the 500 body below.
    if (fail) return Fail(Error::New("reading the sensor failed"));
    return std::vector<MetricFamily>{};
  }
  mutable std::atomic<bool> fail = false;
};

struct Answer {
  int status;
  std::string content_type, content_encoding, body;
};

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    auto requests = std::make_shared<CounterVec>(CounterOpts{"requests_total", "Requests.", {}},
                                                 std::vector<std::string>{"code"});
    reg->MustRegister(requests);
    reg->MustRegister(flaky);
    // The exemplar appears only in the OpenMetrics output; the text format shows just the value 1.
    requests->WithLabelValues({"200"}).AddWithExemplar(1, {{"traceID", "ab"}});
    // The same registry is gathered from and registered into, so the error counter appears in the
    // handler's own output.
    handler = HandlerFor(reg, {reg, true});
  }

  Answer Scrape(std::vector<std::pair<std::string, std::string>> headers = {},
                Error write_error = {}) {
    web::TestRequest r("GET", "/metrics_v2");
    for (auto& [k, v] : headers) r.req.header.Add(k, v);
    web::RecordingWriter w;
    // The default, empty error lets writes succeed; a set one simulates a failing connection.
    w.fail_with = write_error;
    web::Ctx c(r.req, w, Context::Background());
    handler(c);
    // An absent header reads as an empty string, which lets tests assert that no encoding was set.
    auto get = [&](std::string_view k) { return std::string(w.Header().Get(k).value_or("")); };
    return {w.Status(), get("Content-Type"), get("Content-Encoding"), w.body};
  }

  // Default initialisers run before the constructor body, which already registers into this
  // registry.
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();
  std::shared_ptr<FlakyCollector> flaky = std::make_shared<FlakyCollector>();
  web::HandlerFunc handler;
};

TEST_F(HandlerTest, TextByDefaultOpenMetricsWhenAskedGzipWhenAccepted) {
  const Answer text = Scrape();
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(text.content_encoding, "");
  // The exact match also pins the order: families by name, and "encoding" before "gathering"
  // although the code creates them the other way round.
  EXPECT_EQ(text.body,
            "# HELP promhttp_metric_handler_errors_total Total number of internal errors "
            "encountered by the "
            "promhttp metric handler.\n"
            "# TYPE promhttp_metric_handler_errors_total counter\n"
            "promhttp_metric_handler_errors_total{cause=\"encoding\"} 0\n"
            "promhttp_metric_handler_errors_total{cause=\"gathering\"} 0\n"
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\"} 1\n");

  const Answer om = Scrape({{"Accept", "application/openmetrics-text; version=1.0.0"}});
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // The match stops after the exemplar's value because a timestamp taken at the time of the update
  // follows.
  EXPECT_THAT(
      om.body,
      HasSubstr(
          "# TYPE requests counter\nrequests_total{code=\"200\"} 1.0 # {traceID=\"ab\"} 1.0 "));
  EXPECT_TRUE(om.body.ends_with("\n# EOF\n"));

  // Covers gzip alone, gzip second with a parameter, and stray spaces around the names.
  for (const char* enc : {"gzip", "deflate, gzip;q=0.8", " br ,gzip"}) {
    const Answer zipped = Scrape({{"Accept-Encoding", enc}});
    EXPECT_EQ(zipped.content_encoding, "gzip") << enc;
    EXPECT_EQ(zipped.content_type, text.content_type);
    // Comparing with the earlier body works because successful scrapes change no counter.
    EXPECT_EQ(Gunzip(zipped.body), text.body) << enc;
  }
  EXPECT_EQ(Scrape({{"Accept-Encoding", "deflate, gzipx"}}).content_encoding, "");
}

TEST_F(HandlerTest, GatheringErrorAnswers500AndIsCounted) {
  flaky->fail = true;
  // Gzip is accepted here to show that the error answer stays uncompressed anyway.
  const Answer failed = Scrape({{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.content_encoding, "");
  EXPECT_EQ(failed.body,
            "An error has occurred while serving metrics:\n\nreading the sensor failed\n");

  // Gathering must work again before the count can be read, since a failed scrape returns only the
  // error text.
  flaky->fail = false;
  EXPECT_THAT(Scrape().body,
              HasSubstr("promhttp_metric_handler_errors_total{cause=\"gathering\"} 1\n"));

  // A failed write of the answer is an encoding error.
  (void)Scrape({}, Error::New("broken pipe"));
  // The body of the failed write was encoded before its increment, so this next scrape is the one
  // to show 1.
  EXPECT_THAT(Scrape().body,
              HasSubstr("promhttp_metric_handler_errors_total{cause=\"encoding\"} 1\n"));
}

TEST_F(HandlerTest, SecondHandlerReusesTheRegisteredErrorCounter) {
  // Registers a second counter of the same name on the same registry; without reuse this call
  // would throw.
  auto second = HandlerFor(reg, {reg, false});
  flaky->fail = true;
  (void)Scrape();
  // The failure above went through the fixture's handler, not through the second one.
  flaky->fail = false;
  web::TestRequest r("GET", "/metrics_v2");
  r.req.header.Add("Accept", "application/openmetrics-text");
  web::RecordingWriter w;
  web::Ctx c(r.req, w, Context::Background());
  // Called directly because Scrape uses the fixture's handler, which has OpenMetrics enabled.
  second(c);
  EXPECT_EQ(w.Header().Get("Content-Type").value_or(""),
            kTextContentType);  // OpenMetrics not enabled
  // A count of 1 caused by the first handler proves that both feed the same series.
  EXPECT_THAT(w.body, HasSubstr("promhttp_metric_handler_errors_total{cause=\"gathering\"} 1\n"));
}

}  // namespace
}  // namespace tools::middleware::prometheus
