#include "internal/helpers/tracer/tracer.hpp"

#include <memory>
#include <vector>

#include "tools/tracing/propagation.hpp"
#include "tools/system/version.hpp"

namespace internal::tracer {

namespace trace = ::tools::trace;

trace::Resource newResource() {
  trace::Resource service(
      {{"service.name", kServiceName}, {"service.version", ::tools::ProgramVersionOrDefault()}},
      kServiceSchemaUrl);
  // The layer's defaults follow a newer schema than ours: the merge drops the
  // schema and reports it, and the merged attributes are what we want anyway.
  return trace::Resource::Merge(trace::Resource::Default(), service).resource;
}

void InitTracer() {
  trace::SetTracerProvider(std::make_shared<const trace::TracerProvider>(newResource()));
  trace::SetTextMapPropagator(std::make_shared<const trace::CompositePropagator>(
      std::vector<std::shared_ptr<const trace::TextMapPropagator>>{
          std::make_shared<const trace::TraceContextPropagator>(),
          std::make_shared<const trace::BaggagePropagator>()}));
}

}  // namespace internal::tracer
