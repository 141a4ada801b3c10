/*
 * Checks the two encoders byte for byte against whole expected outputs, and the number writers and
 * Negotiate against tables. The fixture fills a real Registry for each test that uses it; Gathered
 * then collects it and overwrites the exemplar times, the one part of the output that depends on
 * the clock. The two format tests encode that same data, so their expected texts can be compared
 * line by line to see where the formats differ.
 */
#include "tools/middleware/prometheus/expfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/middleware/prometheus/metrics.hpp"
#include "tools/middleware/prometheus/registry.hpp"

namespace tools::middleware::prometheus {
namespace {

// Supplies fixed gauge values, so the output does not depend on the running process. Its two
// families are returned out of name order, while the expected texts list process_open_fds first,
// so the tests also cover the ordering of the gathered result.
class GaugeCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {}; }
  Result<std::vector<MetricFamily>> Collect() const override {
    Metric fds, rss;
    fds.value = 12;
    rss.value = 12345678;
    return std::vector<MetricFamily>{
        {"process_resident_memory_bytes",
         "Resident memory size in bytes.",
         MetricType::kGauge,
         {rss}},
        {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge, {fds}}};
  }
};

// A small registry with every kind of family, label and help escaping, and
// exemplars on a counter, histogram buckets and (ignored) nowhere else.
class ExpositionTest : public ::testing::Test {
 protected:
  ExpositionTest() {
    auto requests = std::make_shared<CounterVec>(
        CounterOpts{"http_requests_total", "Tracks the number of HTTP requests.", {}},
        std::vector<std::string>{"method", "code", "path"});
    auto durations = std::make_shared<HistogramVec>(
        HistogramOpts{"d_seconds", "Durations.", {}, {0.1, 0.15}}, std::vector<std::string>{});
    auto sizes = std::make_shared<SummaryVec>(
        SummaryOpts{"s_bytes", "Sizes with a back\\slash and \"quotes\"\nover two lines.", {}},
        std::vector<std::string>{});
    // The element type is spelled out because the four pointers have different types and each must
    // convert to shared_ptr<Collector> for one loop.
    for (std::shared_ptr<Collector> c : std::initializer_list<std::shared_ptr<Collector>>{
             requests, durations, sizes, std::make_shared<GaugeCollector>()})
      reg.MustRegister(c);
    // Values follow the declared order method, code, path; the expected output has the labels
    // sorted by name, so code comes first.
    requests->WithLabelValues({"post", "404", "/q\"x\\y\nz"}).Inc();
    requests->WithLabelValues({"get", "200", "/a"}).AddWithExemplar(1, {{"traceID", "cc"}});
    // A plain Inc after the exemplar: the count becomes 2 and the exemplar of the first addition
    // is expected to remain.
    requests->WithLabelValues({"get", "200", "/a"}).Inc();
    durations->WithLabelValues({}).ObserveWithExemplar(0.05, {{"traceID", "aa"}});
    // 0.2 lies above the last bound 0.15, so it counts only in +Inf: the cumulative counts are 1,
    // 1 and 2, and the sum is 0.05 + 0.2 = 0.25.
    durations->WithLabelValues({}).ObserveWithExemplar(0.2, {{"traceID", "bb"}});
    sizes->WithLabelValues({}).Observe(-1);
  }

  std::vector<MetricFamily> Gathered() {
    auto fams = reg.Gather();
    EXPECT_TRUE(fams) << fams.error().What();
    // Fixed exemplar times for a byte-exact comparison.
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500));
    for (auto& f : *fams)
      for (auto& m : f.metrics) {
        if (m.exemplar) m.exemplar->timestamp = t;
        for (auto& b : m.buckets)
          if (b.exemplar) b.exemplar->timestamp = t;
      }
    return *fams;
  }

  Registry reg;
};

// Exemplars recorded by the fixture must not appear here, and the help of s_bytes keeps its double
// quotes bare while the backslash and line feed are escaped.
TEST_F(ExpositionTest, TextFormat) {
  EXPECT_EQ(Encode(Format::kText, Gathered()),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"0.1\"} 1\n"
            "d_seconds_bucket{le=\"0.15\"} 1\n"
            "d_seconds_bucket{le=\"+Inf\"} 2\n"
            "d_seconds_sum 0.25\n"
            "d_seconds_count 2\n"
            "# HELP http_requests_total Tracks the number of HTTP requests.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",method=\"get\",path=\"/a\"} 2\n"
            "http_requests_total{code=\"404\",method=\"post\",path=\"/q\\\"x\\\\y\\nz\"} 1\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 12\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 1.2345678e+07\n"
            "# HELP s_bytes Sizes with a back\\\\slash and \"quotes\"\\nover two lines.\n"
            "# TYPE s_bytes summary\n"
            "s_bytes_sum -1\n"
            "s_bytes_count 1\n");
}

// Beside the exemplars, what changes is the counter's header name without "_total", ".0" on whole
// sample values but not on counts, escaped quotes in the help and the closing line.
TEST_F(ExpositionTest, OpenMetrics) {
  EXPECT_EQ(Encode(Format::kOpenMetrics, Gathered()),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"0.1\"} 1 # {traceID=\"aa\"} 0.05 1.7000000005e+09\n"
            "d_seconds_bucket{le=\"0.15\"} 1\n"
            "d_seconds_bucket{le=\"+Inf\"} 2 # {traceID=\"bb\"} 0.2 1.7000000005e+09\n"
            "d_seconds_sum 0.25\n"
            "d_seconds_count 2\n"
            "# HELP http_requests Tracks the number of HTTP requests.\n"
            "# TYPE http_requests counter\n"
            "http_requests_total{code=\"200\",method=\"get\",path=\"/a\"} 2.0 # {traceID=\"cc\"} "
            "1.0 1.7000000005e+09\n"
            "http_requests_total{code=\"404\",method=\"post\",path=\"/q\\\"x\\\\y\\nz\"} 1.0\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 12.0\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 1.2345678e+07\n"
            "# HELP s_bytes Sizes with a back\\\\slash and \\\"quotes\\\"\\nover two lines.\n"
            "# TYPE s_bytes summary\n"
            "s_bytes_sum -1.0\n"
            "s_bytes_count 1\n"
            "# EOF\n");
}

TEST(ExpfmtTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
    const char* om;
  };
  // 123456 stays in plain digits while 1e6 switches to an exponent, which also spares it the ".0".
  // The 64-bit maximum is not exact in a double: it rounds to 2^64 and prints as
  // 1.8446744073709552e+19.
  const Case cases[] = {
      {0, "0", "0.0"},
      {-0.0, "0", "0.0"},
      {1, "1", "1.0"},
      {-1, "-1", "-1.0"},
      {12, "12", "12.0"},
      {123456, "123456", "123456.0"},
      {0.1, "0.1", "0.1"},
      {0.50625, "0.50625", "0.50625"},
      {1e6, "1e+06", "1e+06"},
      {1.5e-5, "1.5e-05", "1.5e-05"},
      {18446744073709551615.0, "1.8446744073709552e+19", "1.8446744073709552e+19"},
      {inf, "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    std::string text, om;
    AppendTextFloat(text, c.v);
    AppendOpenMetricsFloat(om, c.v);
    EXPECT_EQ(text, c.text) << c.v;
    EXPECT_EQ(om, c.om) << c.v;
  }
}

TEST(ExpfmtTest, Negotiate) {
  struct Case {
    const char* accept;
    bool allow;
    Format want;
  };
  // The second and third headers are identical and differ only in the allow flag.
  // "text/plain;q=0.1, Application/OpenMetrics-Text" gives OpenMetrics because a missing q counts
  // as 1 and types are compared in lower case. Version 2.0.0, q=0 and an unknown type each leave
  // nothing to match and end at the text fallback.
  const Case cases[] = {
      {"", true, Format::kText},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", true, Format::kOpenMetrics},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", false, Format::kText},
      {"application/openmetrics-text;version=1.0.0,application/"
       "openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       true, Format::kOpenMetrics},
      {"text/plain;q=0.1, Application/OpenMetrics-Text", true, Format::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.9,application/openmetrics-text;q=0.5", true, Format::kText},
      {"application/openmetrics-text;version=2.0.0", true, Format::kText},
      {"application/openmetrics-text;q=0", true, Format::kText},
      {"application/json", true, Format::kText},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept, c.allow), c.want) << c.accept;
}

}  // namespace
}  // namespace tools::middleware::prometheus
