/*
 * Stateless helpers for the metric model: the text name of a type, the checks on metric and label
 * names, and the step from a label map to a list of pairs.
 */
#include "tools/middleware/prometheus/model.hpp"

namespace tools::middleware::prometheus {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

namespace {
// Explicit ranges do not depend on the locale, and bytes of non-ASCII characters never match.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Digits are refused only in front: a1 passes, 1a does not.
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

std::vector<LabelPair> ToLabelPairs(const Labels& labels) {
  std::vector<LabelPair> out;
  out.reserve(labels.size());
  // The map iterates in key order, so the pairs come out sorted without a further step.
  for (const auto& [k, v] : labels) out.push_back({k, v});
  return out;
}

}  // namespace tools::middleware::prometheus
