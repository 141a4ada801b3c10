#pragma once
// The router (global middleware chain and route table) and the HTTP server of
// the service.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http/export-api/handler.hpp"
#include "api/http/health-check/handler.hpp"
#include "api/http/metrics/handler.hpp"
#include "api/http/plugin-api/handler.hpp"
#include "internal/file-xml/plugin-service/doc_metrics.hpp"
#include "tools/logging/system-logger/writer.hpp"
#include "tools/web/router.hpp"
#include "tools/web/server.hpp"

namespace api::http {

struct Deps {
  std::shared_ptr<health_check::Interface> HealthCheckHandler = nullptr;
  std::shared_ptr<metrics::Handler> MetricsHandler = nullptr;
  std::shared_ptr<plugin_api::Handler> ModuleApiHandler = nullptr;
  std::shared_ptr<export_api::Handler> ExportApiHandler = nullptr;
  // The source documents' figures that /metrics_v2 shows: the ones the use
  // case counts into.
  std::shared_ptr<const internal::file_xml::plugin_service::DocumentStats> DocStats = nullptr;
};

struct RouterSettings {
  // Receives the request log lines; must outlive the router.
  tools::ContextLogger* logger = nullptr;
  // Receives the recovery reports (an info-level writer of the system logger).
  std::shared_ptr<tools::logging::Writer> recovery_out;
  bool log_with_response = false;
};

// The route table: every route of the service on r, each calling its handler in
// d. Tests register the handlers they exercise through it and leave the others
// null (the routes of a null handler must then not be called).
void RegisterHandlers(tools::web::Router& r, const Deps& d);

// Throws std::invalid_argument("is nil!") when a handler or the document
// figures are missing.
std::shared_ptr<tools::web::Router> NewRouter(Deps deps, RouterSettings settings);

struct ServerSettings {
  std::string host = "127.0.0.1";
  std::int64_t port = 6060;  // Start fails outside 1 to 65535
  std::chrono::seconds read_timeout{0};  // 0: none
  std::int64_t max_header_size_mib = 0;  // 0 or less: 1 MiB
};

class Server {
 public:
  // logger must outlive the server.
  Server(std::shared_ptr<tools::web::Router> router, ServerSettings settings, tools::ContextLogger& logger);

  // "host:port".
  const std::string& Addr() const { return addr_; }
  // Logs "HTTP server listening on <addr>", then serves until shut down or a
  // failure; always returns an error wrapped with "HttpServer Start ListenAndServe failed".
  tools::Error Start(const tools::Context& ctx);
  // Stops listening, closes idle connections, waits for active ones until ctx ends.
  tools::Error Shutdown(const tools::Context& ctx) { return server_.Shutdown(ctx); }
  // For tests: blocks until listening (true) or failed.
  bool WaitListening(const tools::Context& ctx) { return server_.WaitListening(ctx); }
  std::uint16_t BoundPort() const { return server_.BoundPort(); }

 private:
  std::shared_ptr<tools::web::Router> router_;
  std::string addr_;
  std::int64_t port_;
  tools::ContextLogger& logger_;
  tools::web::Server server_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<tools::web::Router> router, ServerSettings settings,
                                  tools::ContextLogger& logger);

}  // namespace api::http
