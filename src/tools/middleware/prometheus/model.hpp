#pragma once
// The gathered form of metrics: families of samples with sorted label pairs,
// exemplars and buckets, as collectors produce them and the exposition
// encoders read them. Plain values; no synchronisation.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::middleware::prometheus {

// A label set: label name to value.
using Labels = std::map<std::string, std::string, std::less<>>;

enum class MetricType { kCounter, kGauge, kSummary, kHistogram };

// "counter", "gauge", "summary", "histogram".
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Exemplar {
  Labels labels;
  double value = 0;
  std::chrono::system_clock::time_point timestamp;
};

struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;
};

// One sample set of a family. Which fields matter depends on the family type:
// counters and gauges use `value` (counters also `exemplar`), summaries
// `sample_count`/`sample_sum`, histograms those and `buckets`.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name once gathered
  double value = 0;
  std::optional<Exemplar> exemplar;
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets;  // ascending upper bounds, "+Inf" last
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Metric> metrics;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]* and not starting with "__" (reserved).
bool IsValidLabelName(std::string_view name);

// Label pairs of a label set, sorted by name.
std::vector<LabelPair> ToLabelPairs(const Labels& labels);

}  // namespace tools::middleware::prometheus
