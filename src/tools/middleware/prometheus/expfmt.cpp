/*
 * Turns gathered metric families into scrape text and decides which of the two formats a scraper
 * gets. Negotiate walks the media ranges that ParseAccept has ranked and returns the first it can
 * serve. Encode then appends family after family to one string; each family writer puts out a
 * header and then its samples through shared helpers for labels, escaping and numbers. The writers
 * differ in counter naming, help escaping, number form and exemplars. The helpers append to the
 * caller's string and keep no state of their own.
 */
#include "tools/middleware/prometheus/expfmt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "tools/text/numfmt.hpp"

namespace tools::middleware::prometheus {

std::string_view ContentType(Format f) {
  return f == Format::kOpenMetrics ? kOpenMetricsContentType : kTextContentType;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct MediaRange {
  std::string type;  // lower case "type/subtype"
  std::optional<std::string> version;
  double q = 1;
};

std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> out;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    std::string_view part = accept.substr(0, comma);
    // The npos test is what ends the loop: npos + 1 wraps to 0, so substr(comma + 1) would give
    // the whole header back on the last element.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const auto semi = part.find(';');
    MediaRange r{Lower(Trim(part.substr(0, semi))), std::nullopt, 1};
    if (r.type.empty()) continue;
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : part.substr(semi + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      std::string_view p = Trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      const auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = Lower(Trim(p.substr(0, eq)));
      std::string_view value = Trim(p.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // strtod needs a terminated string, hence the copy, and gives 0 for text that is not a
      // number, so "q=abc" drops the range below.
      if (key == "q")
        r.q = std::strtod(std::string(value).c_str(), nullptr);
      else if (key == "version")
        r.version = std::string(value);
    }
    if (r.q > 0) out.push_back(std::move(r));
  }
  // Stable sorting keeps equal weights in header order: in "text/plain,
  // application/openmetrics-text" both weigh 1 and text/plain is tried first.
  std::stable_sort(out.begin(), out.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return out;
}

// Label values and OpenMetrics help: backslash, line feed and double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
}

using FloatWriter = void (*)(std::string&, double);

// The one label written after a metric's own; the writers use it for a bucket's "le" bound. The
// number goes through the format's FloatWriter, so a bound of 1 reads "1" in the text format and
// "1.0" in OpenMetrics.
struct Extra {
  std::string_view name;  // "" for none
  double value = 0;
};

void AppendLabels(std::string& out, const std::vector<LabelPair>& labels, Extra extra,
                  FloatWriter fw) {
  if (labels.empty() && extra.name.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value, true);
    out.push_back('"');
  }
  if (!extra.name.empty()) {
    if (!first) out.push_back(',');
    out += extra.name;
    out += "=\"";
    fw(out, extra.value);
    out.push_back('"');
  }
  out.push_back('}');
}

void AppendUint(std::string& out, std::uint64_t v) {
  out += std::to_string(v);
}

void AppendExemplar(std::string& out, const Exemplar& e) {
  out += " # ";
  AppendLabels(out, ToLabelPairs(e.labels), {}, AppendOpenMetricsFloat);
  if (e.labels.empty()) out += "{}";
  out.push_back(' ');
  AppendOpenMetricsFloat(out, e.value);
  out.push_back(' ');
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(e.timestamp.time_since_epoch());
  AppendOpenMetricsFloat(out, std::chrono::duration<double>(ns).count());
}

void AppendHeader(std::string& out, std::string_view name, const MetricFamily& f, bool om) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  AppendEscaped(out, f.help, om);
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += TypeName(f.type);
  out.push_back('\n');
}

const Bucket* LastBucket(const Metric& m) {
  return m.buckets.empty() ? nullptr : &m.buckets.back();
}

}  // namespace

Format Negotiate(std::string_view accept, bool allow_open_metrics) {
  for (const auto& r : ParseAccept(accept)) {
    if (r.type == "application/openmetrics-text" && allow_open_metrics &&
        (!r.version || *r.version == "1.0.0" || *r.version == "0.0.1"))
      return Format::kOpenMetrics;
    if (r.type == "text/plain" && (!r.version || *r.version == "0.0.4")) return Format::kText;
  }
  return Format::kText;
}

void AppendTextFloat(std::string& out, double v) {
  if (v == 0) {
    out.push_back('0');  // also for -0
    return;
  }
  AppendGeneral(out, v);
}

void AppendOpenMetricsFloat(std::string& out, double v) {
  // These texts hold neither "." nor "e", so without the early return "+Inf" would become
  // "+Inf.0".
  if (std::isnan(v) || std::isinf(v)) {
    AppendGeneral(out, v);
    return;
  }
  // The search starts at the new text because out already holds earlier output with dots and
  // letters. 12 gives "12" and then "12.0"; 1e6 gives "1e+06" and stays as it is.
  const std::size_t start = out.size();
  AppendTextFloat(out, v);
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

void AppendText(std::string& out, const MetricFamily& f) {
  AppendHeader(out, f.name, f, false);
  auto sample = [&](std::string_view suffix, const Metric& m, Extra extra, double value) {
    out += f.name;
    out += suffix;
    AppendLabels(out, m.labels, extra, AppendTextFloat);
    out.push_back(' ');
    AppendTextFloat(out, value);
    out.push_back('\n');
  };
  for (const auto& m : f.metrics) {
    switch (f.type) {
      case MetricType::kCounter:
      case MetricType::kGauge:
        sample("", m, {}, m.value);
        break;
      case MetricType::kSummary:
        sample("_sum", m, {}, m.sample_sum);
        // Counts pass through double here, so a count of 1000000 prints as "1e+06"; the
        // OpenMetrics writer prints them as plain digits.
        sample("_count", m, {}, static_cast<double>(m.sample_count));
        break;
      case MetricType::kHistogram: {
        for (const auto& b : m.buckets)
          sample("_bucket", m, {"le", b.upper_bound}, static_cast<double>(b.cumulative_count));
        const Bucket* last = LastBucket(m);
        // A histogram must end with a +Inf bucket equal to its count. With bounds 0.1 and 0.15 and
        // two samples, le="+Inf" 2 is added; if the last bucket is already infinite, adding one
        // would repeat the series.
        if (!last || !std::isinf(last->upper_bound))
          sample("_bucket", m, {"le", kInf}, static_cast<double>(m.sample_count));
        sample("_sum", m, {}, m.sample_sum);
        sample("_count", m, {}, static_cast<double>(m.sample_count));
        break;
      }
    }
  }
}

void AppendOpenMetrics(std::string& out, const MetricFamily& f) {
  std::string_view name = f.name;
  // "http_requests_total" becomes "http_requests" for the header, and the samples add "_total"
  // back. The 6 is the length of that suffix; a counter named without it keeps its name in the
  // header and still gets the suffix on its samples.
  if (f.type == MetricType::kCounter && name.ends_with("_total")) name.remove_suffix(6);
  AppendHeader(out, name, f, true);
  // begin and end bracket each sample; the caller writes the value between them, because counts
  // need AppendUint and other values AppendOpenMetricsFloat.
  auto begin = [&](std::string_view suffix, const Metric& m, Extra extra) {
    out += name;
    out += suffix;
    AppendLabels(out, m.labels, extra, AppendOpenMetricsFloat);
    out.push_back(' ');
  };
  auto end = [&](const std::optional<Exemplar>& e) {
    if (e) AppendExemplar(out, *e);
    out.push_back('\n');
  };
  for (const auto& m : f.metrics) {
    switch (f.type) {
      case MetricType::kCounter:
        begin("_total", m, {});
        AppendOpenMetricsFloat(out, m.value);
        end(m.exemplar);
        break;
      case MetricType::kGauge:
        begin("", m, {});
        AppendOpenMetricsFloat(out, m.value);
        end(std::nullopt);
        break;
      case MetricType::kSummary:
        begin("_sum", m, {});
        AppendOpenMetricsFloat(out, m.sample_sum);
        end(std::nullopt);
        begin("_count", m, {});
        AppendUint(out, m.sample_count);
        end(std::nullopt);
        break;
      case MetricType::kHistogram: {
        for (const auto& b : m.buckets) {
          begin("_bucket", m, {"le", b.upper_bound});
          AppendUint(out, b.cumulative_count);
          end(b.exemplar);
        }
        const Bucket* last = LastBucket(m);
        if (!last || !std::isinf(last->upper_bound)) {
          begin("_bucket", m, {"le", kInf});
          AppendUint(out, m.sample_count);
          end(std::nullopt);
        }
        begin("_sum", m, {});
        AppendOpenMetricsFloat(out, m.sample_sum);
        end(std::nullopt);
        begin("_count", m, {});
        AppendUint(out, m.sample_count);
        end(std::nullopt);
        break;
      }
    }
  }
}

std::string Encode(Format f, const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& fam : families) {
    if (f == Format::kOpenMetrics)
      AppendOpenMetrics(out, fam);
    else
      AppendText(out, fam);
  }
  // Written even when there are no families, so an empty OpenMetrics result is "# EOF\n" while an
  // empty text result is an empty string.
  if (f == Format::kOpenMetrics) out += "# EOF\n";
  return out;
}

}  // namespace tools::middleware::prometheus
