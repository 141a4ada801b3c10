/*
 * Builds the HTTP side of the service: a router with global middleware and routes, and a server
 * that passes each request to it. NewRouter checks its dependencies, sets up the metrics factory,
 * installs the middleware in order and then adds the routes. RegisterHandlers is separate, so a
 * router can also be filled without the middleware. Server keeps the router and its settings from
 * construction, and Start checks the port before it listens.
 */
#include "api/http/router.hpp"

#include <stdexcept>

#include "api/http/middlewares/middlewares.hpp"
#include "docs/docs.hpp"
#include "tools/text/format.hpp"
#include "tools/logging/hooks/shipping_metrics.hpp"
#include "tools/middleware/log.hpp"
#include "tools/middleware/prometheus/factory.hpp"
#include "tools/middleware/tracing/tracing.hpp"

namespace api::http {

using tools::web::Ctx;
using tools::web::HandlerFunc;

void RegisterHandlers(tools::web::Router& r, const Deps& d) {
  // The lambdas capture these shared pointers by value, so the routes keep the handlers alive
  // after d is gone.
  auto health = d.HealthCheckHandler;
  auto metrics = d.MetricsHandler;
  auto plugin = d.ModuleApiHandler;
  auto exp = d.ExportApiHandler;
  r.GET("/api/health-check", {[health](Ctx& c) { health->Check(c); }});
  r.GET("/api/v1/metrics", {[metrics](Ctx& c) { metrics->GetMetrics(c); }});

  auto v1 = r.Group("/api/v1");
  v1.GET("/info", {[plugin](Ctx& c) { plugin->Info(c); }});
  v1.POST("/get-columns", {[plugin](Ctx& c) { plugin->GetColumns(c); }});
  // The order is essential: LoadData throws when LoadDataMiddleware has not stored the request
  // first.
  v1.POST("/load-data", {[plugin](Ctx& c) { plugin->LoadDataMiddleware(c); }, [plugin](Ctx& c) { plugin->LoadData(c); }});
  v1.POST("/dataset-list", {[plugin](Ctx& c) { plugin->DatasetList(c); }});
  v1.POST("/dataset-table", {[plugin](Ctx& c) { plugin->DatasetTable(c); }});
  v1.POST("/get-rows", {[plugin](Ctx& c) { plugin->GetRows(c); }});
  v1.POST("/get-dsn", {[plugin](Ctx& c) { plugin->GetDsn(c); }});
  v1.POST("/aggregate", {[plugin](Ctx& c) { plugin->Aggregate(c); }});
  v1.POST("/count-aggregate", {[plugin](Ctx& c) { plugin->CountAggregate(c); }});
  v1.POST("/table-list", {[plugin](Ctx& c) { plugin->TableList(c); }});
  v1.GET("/aggregate-func-implemented", {[plugin](Ctx& c) { plugin->AggregateFuncsImplemented(c); }});
  v1.POST("/export", {[exp](Ctx& c) { exp->Export(c); }});
  v1.POST("/archive", {[exp](Ctx& c) { exp->CreateArchive(c); }});
  v1.POST("/archive/:id/:page_name/export", {[exp](Ctx& c) { exp->ExportToArchive(c); }});
  v1.POST("/archive/:id/download", {[exp](Ctx& c) { exp->DownloadArchive(c); }});

  auto module = r.Group("/api/module/v1");
  module.POST("/check-connection", {[plugin](Ctx& c) { plugin->CheckConnection(c); }});
}

std::shared_ptr<tools::web::Router> NewRouter(Deps deps, RouterSettings settings) {
  // Unlike RegisterHandlers, which accepts null handlers, this demands all of them, because the
  // finished router exposes every route.
  if (!deps.HealthCheckHandler || !deps.MetricsHandler || !deps.ModuleApiHandler || !deps.ExportApiHandler ||
      !deps.DocStats || !settings.logger)
    throw std::invalid_argument("is nil!");
  namespace prom = tools::middleware::prometheus;
  auto documents = internal::file_xml::plugin_service::NewDocumentCollector(deps.DocStats);
  // The last option appends two collectors, so /metrics_v2 shows the log shipping and document
  // figures beside the request metrics.
  auto factory = prom::NewMetricsFactory(
      {prom::WithTraceIDExemplar(), prom::WithServiceName("file-xml"), prom::Option([documents](prom::options& o) {
         o.collectors.push_back(tools::logging::hooks::NewShippingCollector());
         o.collectors.push_back(documents);
       })});

  auto r = std::make_shared<tools::web::Router>();
  // Middleware runs in the order of these calls. Tracing is outermost, so the trace exists before
  // the metrics and the log need it. Recovery is innermost, so an exception from a handler has
  // already become a 500 when the log and the metrics read the status.
  r->Use(tools::middleware::tracing::Middleware("file-xml"));
  r->Use(factory.RequestSize());
  r->Use(factory.RequestDuration());
  r->Use(factory.ResponseSize());
  r->Use(factory.RequestsTotal());
  r->Use(middlewares::SystemLog(*settings.logger, settings.log_with_response));
  r->Use(tools::middleware::CustomRecoveryWithWriter(settings.recovery_out, middlewares::Recovery));
  RegisterHandlers(*r, deps);
  // Registered here and not in the route table because it needs the factory built above.
  r->GET("/metrics_v2", {factory.Metrics()});
  r->GET("/swagger/*any", {docs::Serve});
  return r;
}

// Members are initialised in declaration order, so router_ is set before the serving callback
// copies it. port_ keeps the full 64-bit number because the cast for the server options cuts it to
// 16 bits. A header limit in MiB is shifted by 20 to give bytes: 2 becomes 2097152.
Server::Server(std::shared_ptr<tools::web::Router> router, ServerSettings settings, tools::ContextLogger& logger)
    : router_(std::move(router)),
      addr_(tools::Sprintf("%s:%d", settings.host, settings.port)),
      port_(settings.port),
      logger_(logger),
      server_(
          tools::web::ServerOptions{
              .host = settings.host,
              .port = static_cast<std::uint16_t>(settings.port),
              .read_timeout = settings.read_timeout,
              .max_header_bytes = settings.max_header_size_mib > 0
                                      ? static_cast<std::size_t>(settings.max_header_size_mib) << 20
                                      : std::size_t{1} << 20,
              // These never block (their paths are not logged, their work is
              // in memory), so they answer on the event loop even while every
              // worker waits on something slow.
              .run_inline =
                  [](std::string_view method, std::string_view path) {
                    // These are exact matches against paths in the route table, so renaming such a
                    // route means changing it here too, or it no longer runs inline. A handler
                    // added here must not block, or it holds up the event loop.
                    return method == "GET" &&
                           (path == "/api/health-check" || path == "/api/v1/metrics" || path == "/metrics_v2");
                  },
          },
          [r = router_](tools::web::Request& req, tools::web::ResponseWriter& w, const tools::Context& ctx) {
            r->ServeHTTP(req, w, ctx);
          }) {}

tools::Error Server::Start(const tools::Context& ctx) {
  // Logged before the port check and the bind, so the line names the intended address and does not
  // prove that listening succeeded.
  logger_.InfofWithCtx(ctx, "HTTP server listening on %s", addr_);
  // Without this check the 16-bit cast would hide a bad setting: 70000 would listen on 4464, and 0
  // would let the system pick a free port.
  if (port_ < 1 || port_ > 65535)
    return tools::Wrap(tools::Error::New(tools::Sprintf("listen tcp %s: invalid port %d (must be 1 to 65535)", addr_,
                                                        port_)),
                       "HttpServer Start ListenAndServe failed");
  return tools::Wrap(server_.ListenAndServe(ctx), "HttpServer Start ListenAndServe failed");
}

std::shared_ptr<Server> NewServer(std::shared_ptr<tools::web::Router> router, ServerSettings settings,
                                  tools::ContextLogger& logger) {
  return std::make_shared<Server>(std::move(router), std::move(settings), logger);
}

}  // namespace api::http
