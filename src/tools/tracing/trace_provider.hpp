#pragma once
// The tracer provider: resource, tracers and span creation with parent-based
// sampling, and the process-wide provider. Finished spans are discarded (there is
// no exporter); spans exist for their ids and the attributes tests can read.

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/tracing/trace.hpp"

namespace tools::trace {

// Identity of this tracing layer, written in every default resource.
inline constexpr std::string_view kSdkName = "tools.trace";
inline constexpr std::string_view kSdkLanguage = "cpp";
inline constexpr std::string_view kSdkVersion = "1.0.0";
// Semantic-conventions schema the layer's own default attributes follow.
inline constexpr std::string_view kSdkSchemaUrl = "https://opentelemetry.io/schemas/1.26.0";

// Returned (beside the merged resource) when two resources name different schemas.
extern const Error ErrSchemaUrlConflict;

// Attributes describing the traced entity (service name, version, ...). A value
// type; immutable once shared with a provider.
class Resource {
 public:
  using Attributes = std::map<std::string, std::string, std::less<>>;

  Resource() = default;
  explicit Resource(Attributes attributes, std::string schema_url = {})
      : attributes_(std::move(attributes)), schema_url_(std::move(schema_url)) {}
  Resource(std::initializer_list<Attributes::value_type> attributes, std::string schema_url = {})
      : attributes_(attributes), schema_url_(std::move(schema_url)) {}

  // The layer's default resource: "service.name" = "unknown_service:<program>",
  // the telemetry.sdk.* attributes, then the environment's attributes over them
  // (telemetry.sdk.* keep the layer's values). Schema: kSdkSchemaUrl.
  static Resource Default();
  // Attributes of OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME, no schema.
  // Malformed entries are skipped and reported to HandleError.
  static Resource Environment();

  const Attributes& GetAttributes() const { return attributes_; }
  // The value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  const std::string& SchemaUrl() const { return schema_url_; }

  struct Merged;
  // `over` wins on equal keys. Equal or one-sided schemas are kept; two different
  // schemas give the merged attributes without a schema and ErrSchemaUrlConflict.
  static Merged Merge(const Resource& base, const Resource& over);

  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  Attributes attributes_;
  std::string schema_url_;
};

struct Resource::Merged {
  Resource resource;
  Error conflict;
};

// Parses OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", keys and values trimmed, values
// percent-decoded) and applies OTEL_SERVICE_NAME (when not empty) as
// "service.name" over it. Entries without "=" or with an empty key are skipped
// and named in the error; a value whose percent escapes are broken is kept as
// received. No I/O: Resource::Environment() feeds it from the process environment.
Resource::Merged ResourceFromEnvValues(std::string_view resource_attributes,
                                       std::string_view service_name);

// Makes spans for one instrumentation scope. Cheap to copy; thread-safe.
class Tracer {
 public:
  Tracer(std::shared_ptr<const Resource> resource, std::string scope)
      : resource_(std::move(resource)), scope_(std::move(scope)) {}

  // Starts a span as a child of the span in `parent` (a local span or a caller's
  // span context put there by extraction); without a valid one the span is a root
  // with a new random trace id. Sampling follows the parent's sampled flag and
  // samples every root; a span not sampled is not recording but keeps its ids.
  // Returns `parent` with the new span as its current span, and the span; the
  // caller ends it.
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string name,
                                                  SpanKind kind = SpanKind::kInternal) const;
  const std::string& Scope() const { return scope_; }

 private:
  std::shared_ptr<const Resource> resource_;
  std::string scope_;
};

// Sampler: parent-based, every root sampled. Ids: random 16-byte trace ids and
// 8-byte span ids. No span processors: ended spans are simply dropped.
// Immutable and thread-safe.
class TracerProvider {
 public:
  // The provider's resource is `resource` merged over Resource::Environment()
  // (resource wins); a merge problem goes to HandleError.
  explicit TracerProvider(const Resource& resource);

  Tracer GetTracer(std::string scope) const { return Tracer(resource_, std::move(scope)); }
  // The merged resource shared by every span of this provider.
  const std::shared_ptr<const Resource>& GetResource() const { return resource_; }

 private:
  std::shared_ptr<const Resource> resource_;
};

// The process-wide provider. Until one is installed, a provider with
// Resource::Default() serves. Installing null is a programming error
// (std::invalid_argument). Thread-safe.
void SetTracerProvider(std::shared_ptr<const TracerProvider> provider);
std::shared_ptr<const TracerProvider> GetTracerProvider();

// Tracer::Start on the process-wide provider's tracer named "tools".
std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& parent, std::string name,
                                                    SpanKind kind = SpanKind::kInternal);

}  // namespace tools::trace
