#pragma once
// Exposition formats: the Prometheus text format 0.0.4 and OpenMetrics 1.0.0,
// and the choice between them from a scraper's Accept header. Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "tools/middleware/prometheus/model.hpp"

namespace tools::middleware::prometheus {

enum class Format { kText, kOpenMetrics };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

std::string_view ContentType(Format f);

// The format an Accept header asks for: media ranges are tried by descending
// "q" (ties in order of appearance); "application/openmetrics-text" (version
// 1.0.0, 0.0.1 or none) gives OpenMetrics when allowed, "text/plain" (version
// 0.0.4 or none) the text format; anything else, or no header, the text format.
Format Negotiate(std::string_view accept, bool allow_open_metrics);

// One family in the text format: HELP and TYPE lines, then the samples. No exemplars.
void AppendText(std::string& out, const MetricFamily& family);
// One family in OpenMetrics: counters are named without "_total" in HELP/TYPE
// and sampled as "<name>_total"; exemplars on counter samples and histogram
// buckets only.
void AppendOpenMetrics(std::string& out, const MetricFamily& family);

// All families in the format, with OpenMetrics' closing "# EOF" line.
std::string Encode(Format f, const std::vector<MetricFamily>& families);

// Sample values: "+Inf", "-Inf", "NaN", integers without decimals, otherwise
// the shortest text that reads back ("0.1", "1.2345e+07").
void AppendTextFloat(std::string& out, double v);
// As AppendTextFloat, with ".0" added to integral values ("1.0", "12345.0").
void AppendOpenMetricsFloat(std::string& out, double v);

}  // namespace tools::middleware::prometheus
