#pragma once
// MetricsFactory: the request-metrics middlewares of the HTTP chain and the
// exposition handler of "/metrics_v2".
//
// Per request, labelled by "method", "code" and "path" (the route pattern):
//   http_requests_total             counter, 1 per request, trace-id exemplar
//   http_request_duration_seconds   histogram of seconds spent in the rest of
//                                   the chain, trace-id exemplar
//   http_request_size_bytes         summary (count and sum) of approximate
//                                   request sizes
//   http_response_size_bytes        summary of body bytes written (-1 when
//                                   nothing was written)
//
// The factory and its options are built once at start-up and only read after;
// the middlewares and the handler may run on many request threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/middleware/prometheus/metrics.hpp"
#include "tools/middleware/prometheus/registry.hpp"
#include "tools/web/http.hpp"
#include "tools/web/router.hpp"

namespace tools::middleware::prometheus {

// Computes the value of an extra label from the request.
using LabelValueFromCtx = std::function<std::string(web::Ctx&)>;
// Computes exemplar labels from a request context; nullopt for no exemplar.
using ExemplarGetter = std::function<std::optional<Labels>(const tools::Context&)>;

struct options {
  ExemplarGetter exemplarGetter;
  std::map<std::string, LabelValueFromCtx> extraLabelsFromCtx;
  std::vector<std::shared_ptr<Collector>> collectors;
  std::optional<Labels> registererLabels;
  std::shared_ptr<Registerer> registerer;
  std::shared_ptr<Gatherer> gatherer;
  bool makeRegistryDefault = true;
};

// A new registry as registerer and gatherer, the process and runtime
// collectors, no exemplars, no extra labels, makeRegistryDefault on.
options defaultOptions();

using optionApplyFunc = std::function<void(options&)>;

// Changes the factory's options; applied in the order given.
class Option {
 public:
  Option(optionApplyFunc f) : apply_(std::move(f)) {}  // NOLINT: implicit by design
  void apply(options& o) const {
    if (apply_) apply_(o);
  }

 private:
  optionApplyFunc apply_;
};

// Puts the constant label "service" = name on everything registered through the factory.
Option WithServiceName(std::string name);
// Exemplars {"traceID": trace id of the context's span as 32 lower-case hex
// digits}; 32 zeros when the context holds no span.
Option WithTraceIDExemplar();

// Histogram buckets of http_request_duration_seconds (start 0.1, factor 1.5), +Inf implied.
inline const std::vector<double> kDurationBuckets = {0.1, 0.15, 0.225, 0.3375, 0.50625};

class MetricsFactory {
 public:
  explicit MetricsFactory(std::shared_ptr<const options> opts);

  // Each registers its metric through the factory's registerer and returns the
  // middleware. Registering a metric twice (calling one of them twice) is a
  // start-up mistake: throws std::logic_error.
  web::HandlerFunc RequestSize() const;
  web::HandlerFunc RequestDuration() const;
  web::HandlerFunc ResponseSize() const;
  web::HandlerFunc RequestsTotal() const;

  // The exposition handler (text format or, when asked for, OpenMetrics; gzip
  // when accepted); its error counter is registered through the factory.
  web::HandlerFunc Metrics() const;

  // "method", "code", "path" and one label per extra label of the options.
  Labels labels(web::Ctx& c) const;

  const options& Options() const { return *opts_; }

 private:
  std::vector<std::string> LabelNames() const;
  // The child of `vec` for this request's labels.
  template <class Vec>
  auto& ChildFor(Vec& vec, web::Ctx& c) const;
  std::optional<Labels> ExemplarOf(const web::Ctx& c) const;

  std::shared_ptr<const options> opts_;
};

// Applies defaultOptions() and then opts; wraps the registerer with the
// constant labels, registers the collectors (a failure throws
// std::logic_error) and, when asked to, makes the registerer and gatherer the
// process-wide defaults.
MetricsFactory NewMetricsFactory(const std::vector<Option>& opts = {});

// 0 gives "200"; 100 to 599 their decimal form; anything else "unknown".
std::string sanitizeCode(int status);
// The ten methods in all upper or all lower case give the lower-case name;
// anything else "unknown".
std::string sanitizeMethod(std::string_view method);

// URL as received, method, protocol name, every header name and value, host
// and the declared body length when there is one.
std::int64_t computeApproximateRequestSize(const web::Request& r);

// The exemplar form when exemplar labels are given and the metric keeps
// exemplars; the plain form otherwise.
void addWithExemplar(Adder& counter, std::optional<Labels> exemplar, double value);
void observeWithExemplar(Observer& observer, std::optional<Labels> exemplar, double value);

}  // namespace tools::middleware::prometheus
