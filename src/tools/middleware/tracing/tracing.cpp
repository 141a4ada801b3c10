/*
 * Runs each request inside a server span and adapts HTTP headers to the carrier interface that
 * propagators use. The middleware extracts the parent context, installs the span's context, runs
 * the rest of the chain with Next, and only then reads status and errors. A local guard ends the
 * span and restores the earlier context.
 */
#include "tools/middleware/tracing/tracing.hpp"

#include <utility>

#include "tools/text/format.hpp"
#include "tools/tracing/trace_provider.hpp"

namespace tools::middleware::tracing {

std::string HeaderCarrier::Get(std::string_view key) const {
  std::string out;
  for (auto v : headers_.Values(key)) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

void HeaderCarrier::Set(std::string_view key, std::string value) {
  headers_.Set(std::string(key), std::move(value));
}

std::vector<std::string> HeaderCarrier::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [name, value] : headers_.All()) {
    bool seen = false;
    // EqualFold makes TraceState and tracestate one key; the first spelling met is kept.
    for (const auto& k : keys) seen = seen || tools::web::EqualFold(k, name);
    if (!seen) keys.push_back(name);
  }
  return keys;
}

tools::web::HandlerFunc Middleware(std::string service_name) {
  return [service_name = std::move(service_name)](tools::web::Ctx& c) {
    const tools::Context saved = c.Context();
    HeaderCarrier carrier(c.Req().header);
    const tools::Context parent = tools::trace::GetTextMapPropagator()->Extract(saved, carrier);

    const bool matched = !c.FullPath().empty();
    std::string name =
        matched ? c.FullPath() : tools::Sprintf("HTTP %s route not found", c.Req().method);
    auto [ctx, span] = tools::trace::GetTracerProvider()->GetTracer(kScope).Start(
        parent, std::move(name), tools::trace::SpanKind::kServer);
    span->SetAttribute("http.method", c.Req().method);
    span->SetAttribute("net.host.name", service_name);
    if (matched) span->SetAttribute("http.route", c.FullPath());

    // Ends the span and gives the chain's caller its context back on every way
    // out, a programming error escaping the chain included.
    struct Finish {
      tools::web::Ctx& c;
      const tools::Context& saved;
      tools::trace::Span& span;
      ~Finish() {
        // Runs after the attributes below are set; if the chain throws, those are skipped but the
        // span still ends.
        span.End();
        c.SetContext(saved);
      }
    } finish{c, saved, *span};

    c.SetContext(ctx);
    c.Next();

    const int status = c.Writer().Status();
    span->SetAttribute("http.status_code", std::to_string(status));
    // Attached errors take precedence over the status: a 502 with errors is described by their
    // text, one without by StatusText, and a 404 without errors is not marked as failed.
    if (std::string errors = c.ErrorsText(); !errors.empty()) {
      span->SetAttribute(kErrorsAttribute, errors);
      span->SetError(std::move(errors));
    } else if (status >= 500) {
      span->SetError(std::string(tools::web::StatusText(status)));
    }
  };
}

}  // namespace tools::middleware::tracing
