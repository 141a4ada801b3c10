/*
 * Builds the resource that describes the process and starts the spans that refer to it. Attributes
 * come from defaults, two environment variables and the caller, with later sources replacing
 * earlier ones; problems found on the way go to HandleError and do not stop the caller. A
 * TracerProvider fixes its merged resource at construction, and Tracer::Start makes either a child
 * of the span in the given Context or a new root. The process-wide provider is created on first
 * use unless one was installed, and StartSpan looks it up on each call, so a replacement takes
 * effect from the next span.
 */
#include "tools/tracing/trace_provider.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tools/tracing/baggage.hpp"
#include "tools/text/percent.hpp"

namespace tools::trace {

const Error ErrSchemaUrlConflict = Error::New("tools trace: conflicting schema URL");

namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string Resource::Get(std::string_view key) const {
  auto it = attributes_.find(key);
  return it == attributes_.end() ? std::string() : it->second;
}

// On a shared key the value from over wins: {a=1} merged with {a=2, b=3} gives {a=2, b=3}. An
// empty schema URL yields to the other one. Two different URLs still give the merged attributes,
// but without a URL and together with the conflict error.
Resource::Merged Resource::Merge(const Resource& base, const Resource& over) {
  Attributes attrs = base.attributes_;
  for (const auto& [k, v] : over.attributes_) attrs.insert_or_assign(k, v);
  if (base.schema_url_.empty() || over.schema_url_.empty() ||
      base.schema_url_ == over.schema_url_) {
    return {
        Resource(std::move(attrs), base.schema_url_.empty() ? over.schema_url_ : base.schema_url_),
        {}};
  }
  return {Resource(std::move(attrs)), ErrSchemaUrlConflict};
}

Resource::Merged ResourceFromEnvValues(std::string_view resource_attributes,
                                       std::string_view service_name) {
  Resource::Attributes attrs;
  std::vector<std::string> invalid;
  std::string_view rest = resource_attributes;
  for (bool last = false; !last;) {
    const auto comma = rest.find(',');
    // Without a further comma, substr takes all that remains and the loop ends after this pass. An
    // empty input therefore makes one pass with a blank pair, which is skipped without an error.
    last = comma == std::string_view::npos;
    const std::string_view pair = rest.substr(0, comma);
    if (!last) rest.remove_prefix(comma + 1);
    if (TrimSpace(pair).empty()) continue;
    // Only the first "=" splits, so "k=a=b" has the value "a=b".
    const auto eq = pair.find('=');
    const std::string_view key =
        eq == std::string_view::npos ? std::string_view() : TrimSpace(pair.substr(0, eq));
    // Reached for a pair with no "=" or with a blank key. It is kept for the message and the
    // remaining pairs still count; "k=" is accepted with an empty value.
    if (key.empty()) {
      invalid.emplace_back(pair);
      continue;
    }
    const std::string_view raw = TrimSpace(pair.substr(eq + 1));
    std::optional<std::string> value = PercentDecode(raw);
    // A value that cannot be percent-decoded is stored as its raw text and not reported. Keys are
    // not decoded, and a repeated key keeps its last value.
    attrs.insert_or_assign(std::string(key), value ? std::move(*value) : std::string(raw));
  }
  // Must follow the loop so that the separate service name overrides a service.name in the
  // attribute list.
  if (!service_name.empty()) attrs.insert_or_assign("service.name", std::string(service_name));
  Error err;
  if (!invalid.empty()) {
    std::string text = "tools trace: OTEL_RESOURCE_ATTRIBUTES: missing value or key:";
    for (const auto& p : invalid) text += " \"" + p + "\"";
    err = Error::New(std::move(text));
  }
  return {Resource(std::move(attrs)), err};
}

Resource Resource::Environment() {
  auto merged = ResourceFromEnvValues(EnvOrEmpty("OTEL_RESOURCE_ATTRIBUTES"),
                                      EnvOrEmpty("OTEL_SERVICE_NAME"));
  // Here the conflict field carries the parse error for malformed pairs, if there were some.
  HandleError(merged.conflict);
  return std::move(merged.resource);
}

Resource Resource::Default() {
  // The fallback service name goes in first so that the environment can replace it.
  Attributes attrs{
      {"service.name", std::string("unknown_service:") + program_invocation_short_name}};
  const Resource env = Environment();
  for (const auto& [k, v] : env.GetAttributes()) attrs.insert_or_assign(k, v);
  // Set after the environment's attributes, so these three keys cannot be overridden from there.
  attrs.insert_or_assign("telemetry.sdk.name", std::string(kSdkName));
  attrs.insert_or_assign("telemetry.sdk.language", std::string(kSdkLanguage));
  attrs.insert_or_assign("telemetry.sdk.version", std::string(kSdkVersion));
  return Resource(std::move(attrs), std::string(kSdkSchemaUrl));
}

std::pair<Context, std::shared_ptr<Span>> Tracer::Start(const Context& parent, std::string name,
                                                        SpanKind kind) const {
  std::shared_ptr<Span> parent_span = parent.Span();
  SpanContext sc;
  SpanId parent_id;
  // Both ids must be non-zero to continue a trace. A caller's remote span qualifies just as a
  // local one does; otherwise a new trace begins and parent_id stays all zeros.
  if (parent_span && parent_span->Context().Valid()) {
    const SpanContext& psc = parent_span->Context();
    sc.trace_id = psc.trace_id;
    sc.trace_state = psc.trace_state;
    // Parent-based sampling: the parent's decision carries over, other flag
    // bits are passed on untouched.
    sc.flags = psc.flags;
    parent_id = psc.span_id;
  } else {
    sc.trace_id = TraceId::Random();
    sc.flags = 0x01;  // every root is sampled
  }
  sc.span_id = SpanId::Random();
  // Read before sc is moved into the span. A child of an unsampled parent does not record, but it
  // still gets its own span id and can be propagated.
  const bool sampled = sc.Sampled();
  auto span = std::make_shared<Span>(std::move(name), kind, std::move(sc), parent_id, sampled,
                                     resource_, scope_);
  return {parent.WithSpan(span), span};
}

TracerProvider::TracerProvider(const Resource& resource) {
  // The environment is the base, so an attribute given by the caller wins over the same one from
  // the environment.
  auto merged = Resource::Merge(Resource::Environment(), resource);
  HandleError(merged.conflict);
  resource_ = std::make_shared<const Resource>(std::move(merged.resource));
}

namespace {
std::mutex provider_mu;
std::shared_ptr<const TracerProvider>& StoredProvider() {
  static std::shared_ptr<const TracerProvider> p;
  return p;
}
}  // namespace

void SetTracerProvider(std::shared_ptr<const TracerProvider> provider) {
  // Refused before the lock is taken, so the stored provider is untouched when this throws.
  if (!provider) throw std::invalid_argument("tools trace: SetTracerProvider with a null provider");
  std::lock_guard lk(provider_mu);
  StoredProvider() = std::move(provider);
}

std::shared_ptr<const TracerProvider> GetTracerProvider() {
  std::lock_guard lk(provider_mu);
  auto& p = StoredProvider();
  // Created while the lock is held, so threads racing on the first call all get the same provider.
  if (!p) p = std::make_shared<const TracerProvider>(Resource::Default());
  return p;
}

std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& parent, std::string name,
                                                    SpanKind kind) {
  // The temporary shared pointer keeps the provider alive until Start returns, even if another
  // thread replaces it meanwhile.
  return GetTracerProvider()->GetTracer("tools").Start(parent, std::move(name), kind);
}

}  // namespace tools::trace
