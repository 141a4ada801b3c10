/*
 * Builds the request metrics and records one observation per request in each. NewMetricsFactory
 * resolves the options once; the factory and its middlewares then share them read-only through a
 * shared_ptr. Each middleware method registers its metric when called and returns a handler that
 * lets the rest of the chain run before it reads the labels and records, because the status is
 * settled only after Next. A middleware measures only what runs behind it, so its place in the
 * chain matters.
 */
#include "tools/middleware/prometheus/factory.hpp"

#include <chrono>
#include <stdexcept>

#include "tools/middleware/prometheus/handler.hpp"
#include "tools/middleware/prometheus/process_collector.hpp"
#include "tools/tracing/trace.hpp"

namespace tools::middleware::prometheus {

namespace {
// Any other spelling, "Get" included, becomes "unknown", which keeps the number of series bounded
// whatever method a client sends. The views refer to string literals and stay valid after the
// call.
std::string_view MethodLabel(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
      {"GET", "get"},       {"PUT", "put"},         {"HEAD", "head"},       {"POST", "post"},
      {"DELETE", "delete"}, {"CONNECT", "connect"}, {"OPTIONS", "options"}, {"NOTIFY", "notify"},
      {"TRACE", "trace"},   {"PATCH", "patch"}};
  for (const auto& [upper, lower] : kMethods)
    if (method == upper || method == lower) return lower;
  return "unknown";
}
}  // namespace

options defaultOptions() {
  auto registry = std::make_shared<Registry>();
  options o;
  o.exemplarGetter = [](const tools::Context&) -> std::optional<Labels> { return std::nullopt; };
  o.collectors = {NewProcessCollector(), NewRuntimeCollector()};
  // One Registry serves as both ends: what is registered is what gets scraped. An option that
  // replaces only one of them parts the two.
  o.registerer = registry;
  o.gatherer = registry;
  o.makeRegistryDefault = true;
  return o;
}

Option WithServiceName(std::string name) {
  return Option([name = std::move(name)](options& o) {
    if (!o.registererLabels) o.registererLabels.emplace();
    (*o.registererLabels)["service"] = name;
  });
}

Option WithTraceIDExemplar() {
  return Option([](options& o) {
    o.exemplarGetter = [](const tools::Context& ctx) -> std::optional<Labels> {
      auto span = ctx.Span();
      return Labels{{"traceID", span ? span->Context().trace_id.Hex() : std::string(32, '0')}};
    };
  });
}

MetricsFactory NewMetricsFactory(const std::vector<Option>& opts) {
  options o = defaultOptions();
  for (const auto& opt : opts) opt.apply(o);
  if (!o.registerer)
    throw std::invalid_argument("prometheus NewMetricsFactory: registerer is nil!");
  if (!o.gatherer) throw std::invalid_argument("prometheus NewMetricsFactory: gatherer is nil!");
  // Wrapping comes before the collectors register, so they carry the constant labels too; from
  // here on the wrapped registerer is also the one stored in the options and, if asked for, made
  // the default.
  if (o.registererLabels) o.registerer = WrapRegistererWith(*o.registererLabels, o.registerer);
  for (const auto& c : o.collectors) o.registerer->MustRegister(c);
  if (o.makeRegistryDefault) {
    SetDefaultRegisterer(o.registerer);
    SetDefaultGatherer(o.gatherer);
  }
  return MetricsFactory(std::make_shared<const options>(std::move(o)));
}

MetricsFactory::MetricsFactory(std::shared_ptr<const options> opts) : opts_(std::move(opts)) {
  // Tests the member, since opts has been moved from and is null by now.
  if (!opts_) throw std::invalid_argument("prometheus MetricsFactory: options is nil!");
}

std::vector<std::string> MetricsFactory::LabelNames() const {
  // ChildFor passes its values by position, so this order must stay method, code, path. Extra
  // names follow in map order.
  std::vector<std::string> names{"method", "code", "path"};
  for (const auto& [name, fn] : opts_->extraLabelsFromCtx) names.push_back(name);
  return names;
}

Labels MetricsFactory::labels(web::Ctx& c) const {
  Labels l{{"method", std::string(MethodLabel(c.Req().method))},
           {"code", sanitizeCode(c.Writer().Status())},
           {"path", c.FullPath()}};
  for (const auto& [name, fn] : opts_->extraLabelsFromCtx) l[name] = fn(c);
  return l;
}

// Reads the response status, so it must run after Next. With extra labels the values go in by name
// through labels(); without them they go in by position.
template <class Vec>
auto& MetricsFactory::ChildFor(Vec& vec, web::Ctx& c) const {
  if (!opts_->extraLabelsFromCtx.empty()) return vec.With(labels(c));
  // The usual case skips building a label map: values in the order of LabelNames().
  const std::string code = sanitizeCode(c.Writer().Status());
  return vec.WithLabelValues({MethodLabel(c.Req().method), code, c.FullPath()});
}

std::optional<Labels> MetricsFactory::ExemplarOf(const web::Ctx& c) const {
  if (!opts_->exemplarGetter) return std::nullopt;
  return opts_->exemplarGetter(c.Context());
}

web::HandlerFunc MetricsFactory::RequestsTotal() const {
  auto vec = std::make_shared<CounterVec>(
      CounterOpts{"http_requests_total", "Tracks the number of HTTP requests.", {}}, LabelNames());
  opts_->registerer->MustRegister(vec);
  // The handler holds a copy of the factory, which shares the options, and a share of the vec, so
  // it can outlive the factory object.
  return [self = *this, vec](web::Ctx& c) {
    c.Next();
    addWithExemplar(self.ChildFor(*vec, c), self.ExemplarOf(c), 1);
  };
}

web::HandlerFunc MetricsFactory::RequestDuration() const {
  auto vec = std::make_shared<HistogramVec>(HistogramOpts{"http_request_duration_seconds",
                                                          "Tracks the latencies for HTTP requests.",
                                                          {},
                                                          kDurationBuckets},
                                            LabelNames());
  opts_->registerer->MustRegister(vec);
  return [self = *this, vec](web::Ctx& c) {
    // steady_clock does not jump when the wall clock is set, so the difference is never negative;
    // 250 ms is recorded as 0.25.
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    observeWithExemplar(self.ChildFor(*vec, c), self.ExemplarOf(c), took.count());
  };
}

web::HandlerFunc MetricsFactory::RequestSize() const {
  auto vec = std::make_shared<SummaryVec>(
      SummaryOpts{"http_request_size_bytes", "Tracks the size of HTTP requests.", {}},
      LabelNames());
  opts_->registerer->MustRegister(vec);
  return [self = *this, vec](web::Ctx& c) {
    c.Next();
    observeWithExemplar(self.ChildFor(*vec, c), self.ExemplarOf(c),
                        static_cast<double>(computeApproximateRequestSize(c.Req())));
  };
}

web::HandlerFunc MetricsFactory::ResponseSize() const {
  auto vec = std::make_shared<SummaryVec>(
      SummaryOpts{"http_response_size_bytes", "Tracks the size of HTTP responses.", {}},
      LabelNames());
  opts_->registerer->MustRegister(vec);
  return [self = *this, vec](web::Ctx& c) {
    c.Next();
    // Size() is -1 when nothing was written, and that value is observed as it is, so such a
    // response lowers the sum by 1.
    observeWithExemplar(self.ChildFor(*vec, c), self.ExemplarOf(c),
                        static_cast<double>(c.Writer().Size()));
  };
}

web::HandlerFunc MetricsFactory::Metrics() const {
  // May be called more than once on one factory, unlike the middleware methods: FactoryTest does
  // so for each scrape.
  return HandlerFor(opts_->gatherer, HandlerOpts{opts_->registerer, /*enable_open_metrics=*/true});
}

std::string sanitizeCode(int status) {
  if (status == 0) return "200";
  if (status >= 100 && status <= 599) return std::to_string(status);
  return "unknown";
}

std::string sanitizeMethod(std::string_view method) {
  return std::string(MethodLabel(method));
}

std::int64_t computeApproximateRequestSize(const web::Request& r) {
  std::size_t s = r.target.size() + r.method.size() + r.proto.size() + r.host.size();
  // The host is counted once, as the request's host, not again as a field.
  for (const auto& [name, value] : r.header.All())
    if (!web::EqualFold(name, "Host")) s += name.size() + value.size();
  auto size = static_cast<std::int64_t>(s);
  if (r.content_length) size += static_cast<std::int64_t>(*r.content_length);
  return size;
}

// The cast finds out at run time whether this metric keeps exemplars; the labels are moved only
// once it has succeeded, and a metric without support gets the plain Add.
void addWithExemplar(Adder& counter, std::optional<Labels> exemplar, double value) {
  if (exemplar)
    if (auto* e = dynamic_cast<ExemplarAdder*>(&counter))
      return e->AddWithExemplar(value, std::move(*exemplar));
  counter.Add(value);
}

void observeWithExemplar(Observer& observer, std::optional<Labels> exemplar, double value) {
  if (exemplar)
    if (auto* e = dynamic_cast<ExemplarObserver*>(&observer))
      return e->ObserveWithExemplar(value, std::move(*exemplar));
  observer.Observe(value);
}

}  // namespace tools::middleware::prometheus
