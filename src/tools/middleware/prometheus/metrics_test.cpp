/*
 * Drives the registry and the counter and histogram vectors through their public calls and
 * compares structured results rather than encoded text. The registry tests register collectors,
 * gather, and check the merged families or the error text; a collector with canned output steps in
 * where a case needs chosen descriptors, families or a failure. The metric tests bypass the
 * registry and copy one child's state into a Metric with Write(). Registries and vectors are built
 * inside each test, so nothing carries over from one to the next.
 */
#include "tools/middleware/prometheus/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/middleware/prometheus/registry.hpp"

namespace tools::middleware::prometheus {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A collector with fixed output, or a fixed error.
class FixedCollector final : public Collector {
 public:
  // With the default, empty error Collect() returns the families; a case that wants a failure
  // passes a real error, and the families are then ignored.
  FixedCollector(std::vector<Desc> descs, std::vector<MetricFamily> fams, Error err = {})
      : descs_(std::move(descs)), fams_(std::move(fams)), err_(std::move(err)) {}
  std::vector<Desc> Describe() const override { return descs_; }
  // Hands out copies of what was stored, so repeated calls give the same answer.
  Result<std::vector<MetricFamily>> Collect() const override {
    if (err_) return Fail(err_);
    return fams_;
  }

 private:
  std::vector<Desc> descs_;
  std::vector<MetricFamily> fams_;
  Error err_;
};

// Each call builds a separate collector with the same metric name and the variable label code.
// Leaving the arguments alone gives an equal descriptor, changing the help or the constant labels
// a different one, which is how the tests choose between a duplicate, a conflict and a mergeable
// collector.
std::shared_ptr<CounterVec> Requests(Labels const_labels = {}, std::string help = "Requests.") {
  return std::make_shared<CounterVec>(
      CounterOpts{"requests_total", std::move(help), std::move(const_labels)},
      std::vector<std::string>{"code"});
}

std::vector<LabelPair> Pairs(const Labels& l) {
  return ToLabelPairs(l);
}

TEST(RegistryTest, RegistrationRules) {
  Registry reg;
  // Stays registered for the whole test; the later rows that reuse the name requests_total are
  // refused because of it.
  auto first = Requests();
  ASSERT_FALSE(reg.Register(first));

  // The same collector, or one with the same descriptors, is "already registered".
  for (const auto& again : {first, Requests()}) {
    // The first pass offers the same pointer, the second a different object with equal
    // descriptors. Both errors must lead back to the registered one, so a caller can carry on with
    // that instead of its own.
    Error err = reg.Register(again);
    ASSERT_TRUE(err);
    auto* are = As<AlreadyRegisteredError>(err);
    ASSERT_NE(are, nullptr);
    EXPECT_EQ(are->Existing(), first);
    EXPECT_EQ(err.What(), "duplicate metrics collector registration attempted");
  }

  struct Case {
    const char* what;
    std::shared_ptr<Collector> collector;
    const char* error;  // substring; null for success
  };
  // Every row must be refused. The first two clash with the registered requests_total; in the
  // second, the constant label service makes the label names code and service instead of code
  // alone. The next four are malformed in themselves, whatever is registered. The last pairs a
  // known descriptor with a new one, so it does not count as the same collector and gets the error
  // about the name.
  const Case cases[] = {
      {"other help", Requests({}, "Other."), "different label names or a different help string"},
      {"other label names", Requests({{"service", "a"}}),
       "different label names or a different help string"},
      {"bad metric name",
       std::make_shared<CounterVec>(CounterOpts{"1bad", "h", {}}, std::vector<std::string>{}),
       "is not a valid metric name"},
      {"bad label name",
       std::make_shared<CounterVec>(CounterOpts{"x_total", "h", {}},
                                    std::vector<std::string>{"__x"}),
       "is not a valid label name"},
      {"duplicate label",
       std::make_shared<CounterVec>(CounterOpts{"y_total", "h", {{"a", "1"}}},
                                    std::vector<std::string>{"a"}),
       "duplicate label name"},
      {"le in histogram",
       std::make_shared<HistogramVec>(HistogramOpts{"h_seconds", "h", {}, {1}},
                                      std::vector<std::string>{"le"}),
       "not allowed as label name"},
      {"two collectors sharing one descriptor",
       std::make_shared<FixedCollector>(
           std::vector<Desc>{
               Desc{"requests_total", "Requests.", MetricType::kCounter, {}, {"code"}},
               Desc{"other_total", "O.", MetricType::kCounter, {}, {}}},
           std::vector<MetricFamily>{}),
       "already exists with the same fully-qualified name"},
  };
  for (const auto& c : cases) {
    Error err = reg.Register(c.collector);
    ASSERT_TRUE(err) << c.what;
    EXPECT_THAT(err.What(), HasSubstr(c.error)) << c.what;
  }
}

// Both counters share name and help and differ only in the value of the constant label service, so
// they can be registered side by side and come out as one family.
TEST(RegistryTest, GatherMergesSortsAndDropsEmptyFamilies) {
  Registry reg;
  auto a = Requests({{"service", "b"}});
  auto b = Requests({{"service", "a"}});
  ASSERT_FALSE(reg.Register(a));
  ASSERT_FALSE(reg.Register(b));
  // Even a vector without label names has no series until a child is asked for, so this one has
  // nothing to contribute.
  auto empty = std::make_shared<SummaryVec>(SummaryOpts{"aaa_bytes", "Nothing yet.", {}},
                                            std::vector<std::string>{});
  ASSERT_FALSE(reg.Register(empty));
  // Created with 500 before 200, so the sorted result cannot come from insertion order.
  a->WithLabelValues({"500"}).Inc();
  a->WithLabelValues({"200"}).Add(2);
  b->WithLabelValues({"404"}).Inc();

  auto fams = reg.Gather();
  ASSERT_TRUE(fams) << fams.error().What();
  ASSERT_EQ(fams->size(), 1u);  // the summary without series is left out
  const auto& f = (*fams)[0];
  EXPECT_EQ(f.name, "requests_total");
  ASSERT_EQ(f.metrics.size(), 3u);
  // Label pairs sorted by name, series by label values in that order.
  EXPECT_THAT(f.metrics[0].labels,
              ElementsAre(LabelPair{"code", "200"}, LabelPair{"service", "b"}));
  // This series belongs to the second collector yet lands between the two of the first: sorting
  // runs over the merged family, and code is compared before service.
  EXPECT_THAT(f.metrics[1].labels,
              ElementsAre(LabelPair{"code", "404"}, LabelPair{"service", "a"}));
  EXPECT_THAT(f.metrics[2].labels,
              ElementsAre(LabelPair{"code", "500"}, LabelPair{"service", "b"}));
  EXPECT_EQ(f.metrics[0].value, 2);
}

// The collectors describe no metrics, so registration has nothing to object to and the faults
// surface only when Gather() looks at the collected families.
TEST(RegistryTest, GatherErrors) {
  // Makes a family with one series; its value stays 0, as only name, help and labels matter here.
  auto gauge = [](std::string name, std::string help, Labels l) {
    Metric m;
    m.labels = Pairs(l);
    return MetricFamily{std::move(name), std::move(help), MetricType::kGauge, {m}};
  };
  struct Case {
    const char* what;
    std::vector<MetricFamily> first, second;
    // Goes to the first collector only; empty means that both collectors succeed.
    Error err;
    const char* text;
  };
  const Error boom = Error::New("boom");
  // In the help row the series a="1" and a="2" are distinct, so the help text alone causes the
  // error; in the next row the help agrees and the equal labels are the fault. The byte 0xff
  // cannot occur anywhere in UTF-8.
  const Case cases[] = {
      {"failing collector", {}, {}, boom, "boom"},
      {"same family, other help",
       {gauge("g", "one", {{"a", "1"}})},
       {gauge("g", "two", {{"a", "2"}})},
       {},
       "gathered metric family g has help \"two\" but should have \"one\""},
      {"same series twice",
       {gauge("g", "one", {{"a", "1"}})},
       {gauge("g", "one", {{"a", "1"}})},
       {},
       "collected metric g{a=\"1\"} was collected before with the same name and label values"},
      {"invalid label value", {gauge("g", "one", {{"a", "\xff"}})}, {}, {}, "is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A new registry for each row, since several rows use the family name g and would clash with
    // each other.
    Registry reg;
    ASSERT_FALSE(
        reg.Register(std::make_shared<FixedCollector>(std::vector<Desc>{}, c.first, c.err)));
    ASSERT_FALSE(reg.Register(std::make_shared<FixedCollector>(std::vector<Desc>{}, c.second)));
    auto fams = reg.Gather();
    ASSERT_FALSE(fams) << c.what;
    EXPECT_THAT(fams.error().What(), HasSubstr(c.text)) << c.what;
    // The collector's own error must still be found by Is() in the gathered one, not merely be
    // quoted in its text.
    if (c.err) {
      EXPECT_TRUE(Is(fams.error(), c.err));
    }
  }
}

// Registers through the wrapper but gathers from the registry beneath it. The counter is
// incremented with its own label code only; service joins it on the way out.
TEST(WrapRegistererWithTest, AddsConstantLabelsAndRefusesConflicts) {
  auto reg = std::make_shared<Registry>();
  auto wrapped = WrapRegistererWith({{"service", "file-xml"}}, reg);
  auto c = Requests();
  ASSERT_FALSE(wrapped->Register(c));
  c->WithLabelValues({"200"}).Inc();
  auto fams = reg->Gather();
  ASSERT_TRUE(fams);
  EXPECT_THAT((*fams)[0].metrics[0].labels,
              ElementsAre(LabelPair{"code", "200"}, LabelPair{"service", "file-xml"}));

  // Registering again through the wrapper names the unwrapped collector.
  Error again = wrapped->Register(Requests());
  ASSERT_TRUE(again);
  ASSERT_NE(As<AlreadyRegisteredError>(again), nullptr);
  EXPECT_EQ(As<AlreadyRegisteredError>(again)->Existing(), c);

  // The first collector already has service as a constant label, the second as a variable one;
  // either way the wrapper cannot add its own and must refuse with the same message.
  for (auto clash : {Requests({{"service", "x"}}),
                     std::make_shared<CounterVec>(CounterOpts{"z_total", "h", {}},
                                                  std::vector<std::string>{"service"})}) {
    Error err = wrapped->Register(clash);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.What(),
                HasSubstr("attempted wrapping with already existing label name \"service\""));
  }
}

// The values 0.1, 0.2, 0.3 and 7 against the bounds 0.1, 0.5 and +Inf give cumulative counts of 1,
// 3 and 4. Counts accumulate but exemplars do not: each belongs to the lowest bucket that holds
// its value.
TEST(MetricsTest, HistogramBucketsSumsAndExemplars) {
  HistogramVec vec(
      HistogramOpts{"d_seconds", "D.", {}, {0.1, 0.5, std::numeric_limits<double>::infinity()}},
      {});
  // There are no label names, so the empty value list picks the single child.
  Histogram& h = vec.WithLabelValues({});
  h.Observe(0.1);  // on the bound: counted in le="0.1"
  h.ObserveWithExemplar(0.3, {{"traceID", "a"}});
  h.ObserveWithExemplar(0.2, {{"traceID", "b"}});  // replaces the exemplar of le="0.5"
  h.ObserveWithExemplar(7, {{"traceID", "c"}});
  Metric m;
  h.Write(m);
  EXPECT_EQ(m.sample_count, 4u);
  // The sum of 0.1, 0.3, 0.2 and 7 is subject to rounding, hence the tolerant comparison. The
  // exemplar value further down is stored as given and compares exactly.
  EXPECT_DOUBLE_EQ(m.sample_sum, 7.6);
  ASSERT_EQ(m.buckets.size(), 3u);  // the +Inf given is the implied one
  EXPECT_EQ(m.buckets[0].cumulative_count, 1u);
  // The only value in this bucket came through plain Observe(), which brings no exemplar.
  EXPECT_FALSE(m.buckets[0].exemplar);
  EXPECT_EQ(m.buckets[1].cumulative_count, 3u);
  ASSERT_TRUE(m.buckets[1].exemplar);
  EXPECT_EQ(m.buckets[1].exemplar->labels.at("traceID"), "b");
  EXPECT_EQ(m.buckets[1].exemplar->value, 0.2);
  EXPECT_TRUE(std::isinf(m.buckets[2].upper_bound));
  EXPECT_EQ(m.buckets[2].cumulative_count, 4u);
  EXPECT_EQ(m.buckets[2].exemplar->labels.at("traceID"), "c");

  // A repeated bound is refused by the constructor, before anything is observed.
  EXPECT_THROW(HistogramVec(HistogramOpts{"x", "x", {}, {1, 1}}, {}), std::invalid_argument);
}

TEST(MetricsTest, CounterKeepsLatestExemplarAndRefusesMisuse) {
  CounterVec vec(CounterOpts{"c_total", "C.", {}}, {"code"});
  Counter& c = vec.WithLabelValues({"200"});
  EXPECT_EQ(&c, &vec.With({{"code", "200"}}));  // one child per label values
  // Taken before the adds, so the timestamp they put on the exemplar must not be earlier.
  const auto before = std::chrono::system_clock::now();
  c.AddWithExemplar(1, {{"traceID", "a"}});
  c.AddWithExemplar(2, {{"traceID", "b"}});
  Metric m;
  c.Write(m);
  // Both adds count, 1 + 2 = 3, but only the later exemplar is kept, and its value is that add's 2
  // rather than the total.
  EXPECT_EQ(m.value, 3);
  ASSERT_TRUE(m.exemplar);
  EXPECT_EQ(m.exemplar->labels, (Labels{{"traceID", "b"}}));
  EXPECT_EQ(m.exemplar->value, 2);
  EXPECT_GE(m.exemplar->timestamp, before);

  EXPECT_THROW(c.Add(-1), std::invalid_argument);
  // The limit covers names and values together: traceID has 7 runes, so 122 more make 129 and are
  // refused, while 121 make exactly 128 and pass.
  EXPECT_THROW(c.AddWithExemplar(1, {{"traceID", std::string(122, 'x')}}),
               std::invalid_argument);                                          // 129 runes
  EXPECT_NO_THROW(c.AddWithExemplar(1, {{"traceID", std::string(121, 'x')}}));  // 128 runes
  // With() wants the declared label names and WithLabelValues() one value for each of them; a
  // wrong name and a surplus value both throw.
  EXPECT_THROW(vec.With({{"status", "200"}}), std::invalid_argument);
  EXPECT_THROW(vec.WithLabelValues({"200", "x"}), std::invalid_argument);
  // This variant reports the problem in its result instead of throwing. The byte 0xc3 opens a
  // two-byte UTF-8 sequence that ends too early here.
  EXPECT_FALSE(vec.GetMetricWithLabelValues({"\xc3"}));
}

}  // namespace
}  // namespace tools::middleware::prometheus
