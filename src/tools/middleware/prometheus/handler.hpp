#pragma once
// The exposition handler: gathers, encodes in the format the scraper asks for,
// compresses with gzip when accepted, and counts its own failures in
// "promhttp_metric_handler_errors_total" by "cause" ("gathering", "encoding").

#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/error.hpp"
#include "tools/middleware/prometheus/registry.hpp"
#include "tools/web/router.hpp"

namespace tools::middleware::prometheus {

inline constexpr std::string_view kHandlerErrorsName = "promhttp_metric_handler_errors_total";
inline constexpr std::string_view kHandlerErrorsHelp =
    "Total number of internal errors encountered by the promhttp metric handler.";

struct HandlerOpts {
  // Where the error counter is registered (a counter registered there before
  // is reused); without one the counter is kept but never exposed.
  std::shared_ptr<Registerer> registry;
  // Serve OpenMetrics (with exemplars) to scrapers whose Accept header asks for it.
  bool enable_open_metrics = false;
};

// A handler serving what `gatherer` gathers, status 200. A gathering error is
// answered 500 with the error text. Throws std::logic_error when the error
// counter cannot be registered (a start-up mistake). The handler may serve
// many requests at once.
web::HandlerFunc HandlerFor(std::shared_ptr<Gatherer> gatherer, HandlerOpts opts);

// True when an Accept-Encoding value lists "gzip" (with or without parameters).
bool AcceptsGzip(std::string_view accept_encoding);

// `data` as one gzip member.
Result<std::string> Gzip(std::string_view data);

}  // namespace tools::middleware::prometheus
