#pragma once
// Tracing set-up of the service: its resource, and the installation of the
// process-wide tracer provider and propagator at start-up.

#include "tools/tracing/trace_provider.hpp"

namespace internal::tracer {

// The service's name in its resource; no environment setting replaces it.
inline constexpr char kServiceName[] = "file-xml";
// Semantic-conventions schema the service's own attributes are declared against.
inline constexpr char kServiceSchemaUrl[] = "https://opentelemetry.io/schemas/1.17.0";

// The tracing layer's default resource (its own attributes and the environment's)
// with "service.name" = "file-xml" and "service.version" = the program version
// ("1.0.0" when unset) over it. The two schemas differ, so the result carries no
// schema. Reads the environment; thread-safe.
::tools::trace::Resource newResource();

// Installs a tracer provider with newResource() (merged once more over the
// environment's attributes) and the composite W3C Trace Context + Baggage
// propagator as the process-wide ones. Each call installs fresh, equivalent
// objects, so calling it again is harmless. Cannot fail; problems with the
// environment's attributes go to the tracing error handler.
void InitTracer();

}  // namespace internal::tracer
