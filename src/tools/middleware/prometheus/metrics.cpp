/*
 * Accumulates samples in counters, histograms and summaries, and copies them into a Metric on
 * Write. Input checks come before any state changes, so a rejected update leaves the metric as it
 * was. Histograms and summaries use one lock for updating and writing, which keeps count and sum
 * consistent; a counter's value is atomic and only its exemplar is locked. The vector constructors
 * hand MetricVec a description and a factory that makes a child for a new label combination.
 */
#include "tools/middleware/prometheus/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "tools/text/utf8.hpp"

namespace tools::middleware::prometheus {

namespace {

Exemplar MakeExemplar(double v, Labels&& labels) {
  ValidateExemplar(labels);
  return Exemplar{std::move(labels), v, std::chrono::system_clock::now()};
}

}  // namespace

void ValidateExemplar(const Labels& exemplar) {
  // The limit applies to names and values of the whole set together: {traceID="ab"} counts 7 + 2 =
  // 9.
  std::size_t runes = 0;
  for (const auto& [k, v] : exemplar) {
    if (!IsValidLabelName(k))
      throw std::invalid_argument("exemplar label name \"" + k + "\" is invalid");
    if (!utf8::Valid(v))
      throw std::invalid_argument("exemplar label value \"" + v + "\" is not valid UTF-8");
    runes += utf8::CodePoints(k) + utf8::CodePoints(v);
  }
  // Exactly kExemplarMaxRunes characters still pass.
  if (runes > kExemplarMaxRunes)
    throw std::invalid_argument("exemplar labels have " + std::to_string(runes) +
                                " runes, exceeding the limit of " +
                                std::to_string(kExemplarMaxRunes));
}

void Counter::Add(double v) {
  if (v < 0) throw std::invalid_argument("counter cannot decrease in value");
  // The atomic addition loses no concurrent update; relaxed order is enough because no other data
  // is published through this value.
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Counter::AddWithExemplar(double v, Labels exemplar) {
  if (v < 0) throw std::invalid_argument("counter cannot decrease in value");
  // Built before the addition, so an invalid exemplar throws with the counter unchanged.
  Exemplar e = MakeExemplar(v, std::move(exemplar));
  value_.fetch_add(v, std::memory_order_relaxed);
  std::lock_guard lock(exemplar_mu_);
  exemplar_ = std::move(e);
}

void Counter::Write(Metric& m) const {
  // Read outside the lock: the value and the exemplar are separate pieces of state, not one
  // snapshot.
  m.value = Value();
  std::lock_guard lock(exemplar_mu_);
  m.exemplar = exemplar_;
}

// The bounds are shared, not copied, and must not be null. Counts and exemplars get one slot more
// than there are bounds, for +Inf.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> upper_bounds)
    : bounds_(std::move(upper_bounds)),
      counts_(bounds_->size() + 1, 0),
      exemplars_(bounds_->size() + 1) {}

std::size_t Histogram::BucketOf(double v) const {
  // The first bound >= v; NaN matches none and lands in +Inf.
  auto it =
      std::partition_point(bounds_->begin(), bounds_->end(), [v](double b) { return !(b >= v); });
  // With bounds {1, 2, 5}, 2 gives index 1 and 7 gives index 3, the +Inf slot.
  return static_cast<std::size_t>(it - bounds_->begin());
}

// The caller must hold mu_, so that bucket, count and sum change together.
void Histogram::ObserveLocked(std::size_t bucket, double v) {
  ++counts_[bucket];
  ++count_;
  sum_ += v;
}

void Histogram::Observe(double v) {
  // The bounds never change after construction, so the search needs no lock and keeps the locked
  // section short.
  const std::size_t b = BucketOf(v);
  std::lock_guard lock(mu_);
  ObserveLocked(b, v);
}

void Histogram::ObserveWithExemplar(double v, Labels exemplar) {
  const std::size_t b = BucketOf(v);
  Exemplar e = MakeExemplar(v, std::move(exemplar));
  std::lock_guard lock(mu_);
  ObserveLocked(b, v);
  // Replaces the exemplar of this bucket only; the other buckets keep theirs.
  exemplars_[b] = std::move(e);
}

void Histogram::Write(Metric& m) const {
  std::lock_guard lock(mu_);
  m.sample_count = count_;
  m.sample_sum = sum_;
  m.buckets.resize(counts_.size());
  // Stored counts are per bucket and summed here: {2, 0, 3} is written as 2, 2, 5, the last equal
  // to the sample count.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i];
    m.buckets[i].upper_bound =
        i < bounds_->size() ? (*bounds_)[i] : std::numeric_limits<double>::infinity();
    m.buckets[i].cumulative_count = cumulative;
    m.buckets[i].exemplar = exemplars_[i];
  }
}

void Summary::Observe(double v) {
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += v;
}

void Summary::Write(Metric& m) const {
  // Held across both reads so that the sum covers exactly the counted observations.
  std::lock_guard lock(mu_);
  m.sample_count = count_;
  m.sample_sum = sum_;
}

CounterVec::CounterVec(CounterOpts opts, std::vector<std::string> label_names)
    : MetricVec(Desc{std::move(opts.name), std::move(opts.help), MetricType::kCounter,
                     std::move(opts.const_labels), std::move(label_names)},
                [] { return std::make_unique<Counter>(); }) {}

namespace {
std::shared_ptr<const std::vector<double>> CheckedBounds(std::vector<double> b) {
  // Histogram adds the +Inf bucket itself, so {1, 2, +Inf} is reduced to {1, 2}.
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The negated comparison also rejects duplicates. The NaN test is needed for the first bound,
    // which has no predecessor to compare with. An empty list passes, leaving just +Inf.
    if (std::isnan(b[i]) || (i > 0 && !(b[i - 1] < b[i])))
      throw std::invalid_argument("histogram buckets must be in increasing order");
  }
  return std::make_shared<const std::vector<double>>(std::move(b));
}
}  // namespace

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> label_names)
    : MetricVec(Desc{std::move(opts.name), std::move(opts.help), MetricType::kHistogram,
                     std::move(opts.const_labels), std::move(label_names)},
                [bounds = CheckedBounds(std::move(opts.buckets))] {
                  // Bounds were checked once when the vector was built; each child receives a
                  // pointer to that same list.
                  return std::make_unique<Histogram>(bounds);
                }) {}

SummaryVec::SummaryVec(SummaryOpts opts, std::vector<std::string> label_names)
    : MetricVec(Desc{std::move(opts.name), std::move(opts.help), MetricType::kSummary,
                     std::move(opts.const_labels), std::move(label_names)},
                [] { return std::make_unique<Summary>(); }) {}

}  // namespace tools::middleware::prometheus
