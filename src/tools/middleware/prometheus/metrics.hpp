#pragma once
// Live metrics: counters, histograms and summaries (count and sum, no
// quantiles), and vectors of them keyed by variable label values.
//
// Thread-safety: every operation may be called from any thread. Updating a
// child takes no lock shared with other series (counters are lock-free apart
// from their exemplar; histograms and summaries hold a lock of their own for
// the few instructions of an update). Looking a child up in a vector takes the
// vector's reader lock; only the first use of a label combination takes its
// writer lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/errors/error.hpp"
#include "tools/middleware/prometheus/model.hpp"
#include "tools/middleware/prometheus/registry.hpp"
#include "tools/text/utf8.hpp"

namespace tools::middleware::prometheus {

// Exemplar label sets may hold at most this many characters (names and values).
inline constexpr std::size_t kExemplarMaxRunes = 128;

class Adder {
 public:
  virtual ~Adder() = default;
  virtual void Add(double v) = 0;
};

class ExemplarAdder {
 public:
  virtual ~ExemplarAdder() = default;
  // Adds v and keeps {exemplar, v, now} as the latest exemplar.
  virtual void AddWithExemplar(double v, Labels exemplar) = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(double v) = 0;
};

class ExemplarObserver {
 public:
  virtual ~ExemplarObserver() = default;
  // Observes v and keeps {exemplar, v, now} as the latest exemplar of v's bucket.
  virtual void ObserveWithExemplar(double v, Labels exemplar) = 0;
};

// A monotonic sum. Add and AddWithExemplar throw std::invalid_argument for a
// negative value or an invalid exemplar (bad label name, not UTF-8, more than
// kExemplarMaxRunes characters): both are programming errors.
class Counter final : public Adder, public ExemplarAdder {
 public:
  void Inc() { Add(1); }
  void Add(double v) override;
  void AddWithExemplar(double v, Labels exemplar) override;
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Write(Metric& m) const;

 private:
  std::atomic<double> value_{0};
  mutable std::mutex exemplar_mu_;
  std::optional<Exemplar> exemplar_;
};

// Counts observations into buckets with the given upper bounds (ascending; a
// value equal to a bound falls into that bucket) plus "+Inf".
class Histogram final : public Observer, public ExemplarObserver {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> upper_bounds);
  void Observe(double v) override;
  // Throws std::invalid_argument for an invalid exemplar.
  void ObserveWithExemplar(double v, Labels exemplar) override;
  void Write(Metric& m) const;

 private:
  std::size_t BucketOf(double v) const;
  void ObserveLocked(std::size_t bucket, double v);

  const std::shared_ptr<const std::vector<double>> bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  std::vector<std::optional<Exemplar>> exemplars_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// Count and sum of observations. Summaries carry no exemplars.
class Summary final : public Observer {
 public:
  void Observe(double v) override;
  void Write(Metric& m) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// Throws std::invalid_argument when the exemplar could not be exposed.
void ValidateExemplar(const Labels& exemplar);

struct CounterOpts {
  std::string name;
  std::string help;
  Labels const_labels;
};

struct HistogramOpts {
  std::string name;
  std::string help;
  Labels const_labels;
  // Strictly ascending upper bounds; a trailing +Inf is implied and may be left out.
  std::vector<double> buckets;
};

struct SummaryOpts {
  std::string name;
  std::string help;
  Labels const_labels;
};

namespace detail {

// Children of one metric family keyed by the values of its variable labels.
// Children live as long as the vector; references to them stay valid.
template <class Child>
class MetricVec : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {desc_}; }

  Result<std::vector<MetricFamily>> Collect() const override {
    MetricFamily fam{desc_.name, desc_.help, desc_.type, {}};
    std::shared_lock lock(mu_);
    fam.metrics.reserve(children_.size());
    for (const auto& [key, entry] : children_) {
      Metric m;
      m.labels.reserve(desc_.const_labels.size() + entry->values.size());
      for (const auto& [k, v] : desc_.const_labels) m.labels.push_back({k, v});
      for (std::size_t i = 0; i < entry->values.size(); ++i)
        m.labels.push_back({desc_.variable_labels[i], entry->values[i]});
      entry->child->Write(m);
      fam.metrics.push_back(std::move(m));
    }
    lock.unlock();
    return std::vector<MetricFamily>{std::move(fam)};
  }

  // The child for a label set naming exactly the variable labels. Errors: other
  // label names, a value that is not UTF-8.
  Result<Child*> GetMetricWith(const Labels& labels) {
    if (labels.size() != desc_.variable_labels.size())
      return Fail(Error::New("inconsistent label cardinality: expected " +
                             std::to_string(desc_.variable_labels.size()) +
                             " label values but got " + std::to_string(labels.size())));
    std::vector<std::string_view> values;
    values.reserve(labels.size());
    for (const auto& name : desc_.variable_labels) {
      auto it = labels.find(name);
      if (it == labels.end())
        return Fail(Error::New("label name \"" + name + "\" missing in label map"));
      values.push_back(it->second);
    }
    return Lookup(values);
  }

  // The child for values in the order of the variable labels.
  Result<Child*> GetMetricWithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != desc_.variable_labels.size())
      return Fail(Error::New("inconsistent label cardinality: expected " +
                             std::to_string(desc_.variable_labels.size()) +
                             " label values but got " + std::to_string(values.size())));
    return Lookup(values);
  }
  Result<Child*> GetMetricWithLabelValues(std::initializer_list<std::string_view> values) {
    return GetMetricWithLabelValues(
        std::span<const std::string_view>(values.begin(), values.size()));
  }

  // As GetMetricWith, throwing std::invalid_argument on a mismatch (a programming error).
  Child& With(const Labels& labels) { return OrThrow(GetMetricWith(labels)); }
  Child& WithLabelValues(std::initializer_list<std::string_view> values) {
    return OrThrow(GetMetricWithLabelValues(values));
  }
  Child& WithLabelValues(std::span<const std::string_view> values) {
    return OrThrow(GetMetricWithLabelValues(values));
  }

 protected:
  MetricVec(Desc desc, std::function<std::unique_ptr<Child>()> make)
      : desc_(std::move(desc)), make_(std::move(make)) {}

 private:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Child> child;
  };

  static Child& OrThrow(Result<Child*> r) {
    if (!r) throw std::invalid_argument(r.error().What());
    return **r;
  }

  Result<Child*> Lookup(std::span<const std::string_view> values) {
    // Each value ends in a byte that valid UTF-8 never holds: with the number of
    // values fixed, no two value lists share a key, and no invalid list finds a
    // valid one's child.
    std::string key;
    std::size_t size = values.size();
    for (auto v : values) size += v.size();
    key.reserve(size);
    for (auto v : values) {
      key += v;
      key += '\xff';
    }
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return it->second->child.get();
    }
    for (auto v : values)
      if (!utf8::Valid(v))
        return Fail(Error::New("label value \"" + std::string(v) + "\" is not valid UTF-8"));
    std::unique_lock lock(mu_);
    auto [it, fresh] = children_.try_emplace(std::move(key));
    if (fresh) it->second = std::make_unique<Entry>(Entry{{values.begin(), values.end()}, make_()});
    return it->second->child.get();
  }

  const Desc desc_;
  const std::function<std::unique_ptr<Child>()> make_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> children_;
};

}  // namespace detail

class CounterVec final : public detail::MetricVec<Counter> {
 public:
  CounterVec(CounterOpts opts, std::vector<std::string> label_names);
};

class HistogramVec final : public detail::MetricVec<Histogram> {
 public:
  // Throws std::invalid_argument when the buckets are not strictly ascending.
  HistogramVec(HistogramOpts opts, std::vector<std::string> label_names);
};

class SummaryVec final : public detail::MetricVec<Summary> {
 public:
  SummaryVec(SummaryOpts opts, std::vector<std::string> label_names);
};

}  // namespace tools::middleware::prometheus
