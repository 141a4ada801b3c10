// Baggage, traceparent and tracestate as callers send them. Properties: what
// parses writes back to text that parses to the same thing; normalising a
// tracestate twice changes nothing; and the propagators, extracting from any
// headers and injecting again, write no CR, LF or NUL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "tools/tracing/baggage.hpp"
#include "tools/tracing/propagation.hpp"

namespace tr = tools::trace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // traceparent, tracestate and baggage, separated by \x1f.
  auto f = fuzz::Fields(data, size, 3);
  const std::string& traceparent = f[0];
  const std::string& tracestate = f[1];
  const std::string& baggage = f[2];

  if (auto sc = tr::ParseTraceparent(traceparent)) {
    fuzz::Check(sc->Valid(), "a parsed traceparent is valid");
    const std::string text = tr::FormatTraceparent(*sc);
    auto again = tr::ParseTraceparent(text);
    fuzz::Check(again && again->trace_id == sc->trace_id && again->span_id == sc->span_id &&
                    again->flags == sc->flags,
                "traceparent round trip");
  }
  if (auto ts = tr::NormalizeTracestate(tracestate)) {
    fuzz::Check(fuzz::HeaderSafe(*ts), "tracestate without CR, LF or NUL");
    fuzz::Check(tr::NormalizeTracestate(*ts) == ts, "tracestate normalised twice");
  }
  if (auto b = tr::Baggage::Parse(baggage)) {
    const std::string text = b->String();
    fuzz::Check(fuzz::HeaderSafe(text), "baggage text without CR, LF or NUL");
    auto again = tr::Baggage::Parse(text);
    fuzz::Check(again.has_value(), "written baggage parses");
    fuzz::Check(again->Members() == b->Members(), "baggage round trip");
  }

  const tr::CompositePropagator prop({std::make_shared<tr::TraceContextPropagator>(),
                                      std::make_shared<tr::BaggagePropagator>()});
  tr::MapCarrier carrier{{"traceparent", traceparent}, {"tracestate", tracestate}, {"baggage", baggage}};
  const tools::Context ctx = prop.Extract(tools::Context::Background(), carrier);
  tr::MapCarrier out;
  prop.Inject(ctx, out);
  for (const auto& [k, v] : out.Values()) fuzz::Check(fuzz::HeaderSafe(k) && fuzz::HeaderSafe(v), "injected header");
  return 0;
}
