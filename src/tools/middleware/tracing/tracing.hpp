#pragma once
// HTTP server tracing: every request runs under a server span that continues
// the caller's W3C trace context or, without one, the span of the request's
// base context.

#include <string>
#include <vector>

#include "tools/tracing/propagation.hpp"
#include "tools/web/http.hpp"
#include "tools/web/router.hpp"

namespace tools::middleware::tracing {

// Name of the tracer (instrumentation scope) the middleware's spans come from.
inline constexpr char kScope[] = "tools/middleware/tracing";
// Span attribute holding the request's attached errors (Ctx::ErrorsText()).
inline constexpr char kErrorsAttribute[] = "http.handler.errors";

// tools::web::Headers as a propagation carrier. Keys compare case-insensitively;
// Get joins repeated fields with "," as HTTP list headers are combined. The
// headers must outlive the carrier. Not thread-safe (neither are the headers).
class HeaderCarrier final : public tools::trace::TextMapCarrier {
 public:
  explicit HeaderCarrier(tools::web::Headers& headers) : headers_(headers) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  std::vector<std::string> Keys() const override;

 private:
  tools::web::Headers& headers_;
};

// The first link of the global chain. Per request it extracts trace context and
// baggage from the request headers with the process-wide propagator, starts a
// server span on the process-wide provider named after the matched route
// pattern, or "HTTP <method> route not found" when no route matched, and makes
// it the current span of the request's context while the rest of the chain
// runs. Afterwards it records "http.status_code" and, when there are any, the
// attached errors, ends the span and restores the previous context.
// service_name is recorded as "net.host.name". Safe for concurrent requests.
tools::web::HandlerFunc Middleware(std::string service_name);

}  // namespace tools::middleware::tracing
