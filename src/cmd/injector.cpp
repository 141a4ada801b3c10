#include "cmd/injector.hpp"

#include <stdexcept>

#include "api/http/router.hpp"
#include "internal/file-xml/plugin-use-case/use_case.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace cmd {

namespace {

using tools::Result;
using tools::di::Container;
template <class T>
using Ptr = std::shared_ptr<T>;

template <class T>
void Register(Container& c, Container::Provider<T> p) {
  if (auto err = c.Provide<T>(std::move(p))) throw std::logic_error(err.What());
}

template <class T>
Result<Ptr<T>> Need(Container& c) {
  return c.Invoke<T>();
}

}  // namespace

std::unique_ptr<Container> MakeInjector(const config::ServiceConfig& cfg) {
  auto c = std::make_unique<Container>();
  auto& log = tools::logging::Global();

  // The HTTP front.
  api::http::ServerSettings server_settings{cfg.Http.Host, cfg.Http.Port, cfg.Http.ReadTimeout, cfg.Http.MaxHeaderSize};
  const bool with_response = cfg.Log.WithResponse;
  Register<api::http::Server>(*c, [server_settings, &log](Container& c) -> Result<Ptr<api::http::Server>> {
    auto router = Need<tools::web::Router>(c);
    if (!router) return tools::Fail(router.error());
    return api::http::NewServer(*router, server_settings, log);
  });
  Register<tools::web::Router>(*c, [with_response, &log](Container& c) -> Result<Ptr<tools::web::Router>> {
    auto health = Need<api::http::health_check::Interface>(c);
    auto metrics = Need<api::http::metrics::Handler>(c);
    auto plugin = Need<api::http::plugin_api::Handler>(c);
    auto exporter = Need<api::http::export_api::Handler>(c);
    for (const tools::Error& e : {health ? tools::Error() : health.error(), metrics ? tools::Error() : metrics.error(),
                                  plugin ? tools::Error() : plugin.error(), exporter ? tools::Error() : exporter.error()})
      if (e) return tools::Fail(e);
    return api::http::NewRouter({*health, *metrics, *plugin, *exporter}, {&log, log.Writer(), with_response});
  });
  Register<api::http::health_check::Interface>(
      *c, [](Container&) -> Result<Ptr<api::http::health_check::Interface>> { return api::http::health_check::NewHandler(); });
  Register<api::http::plugin_api::Handler>(*c, [&log](Container& c) -> Result<Ptr<api::http::plugin_api::Handler>> {
    auto rest = Need<internal::rest_service::Service>(c);
    if (!rest) return tools::Fail(rest.error());
    auto uc = Need<internal::plugin_use_case::Interface>(c);
    if (!uc) return tools::Fail(uc.error());
    return api::http::plugin_api::NewHandler(*rest, *uc, log);
  });
  Register<api::http::export_api::Handler>(*c, [&log](Container& c) -> Result<Ptr<api::http::export_api::Handler>> {
    auto rest = Need<internal::rest_service::Service>(c);
    if (!rest) return tools::Fail(rest.error());
    auto uc = Need<internal::plugin_use_case::Interface>(c);
    if (!uc) return tools::Fail(uc.error());
    return api::http::export_api::NewHandler(*rest, *uc, log);
  });
  Register<api::http::metrics::Handler>(*c, [](Container& c) -> Result<Ptr<api::http::metrics::Handler>> {
    auto service = Need<internal::services::metrics_service::Service>(c);
    if (!service) return tools::Fail(service.error());
    auto rest = Need<internal::rest_service::Service>(c);
    if (!rest) return tools::Fail(rest.error());
    return api::http::metrics::NewHandler(*service, *rest);
  });

  // Services.
  Register<internal::rest_service::Service>(
      *c, [&log](Container&) -> Result<Ptr<internal::rest_service::Service>> {
        return std::make_shared<internal::rest_service::Service>(log);
      });
  Register<internal::services::metrics_service::Service>(
      *c, [&log](Container&) -> Result<Ptr<internal::services::metrics_service::Service>> {
        return internal::services::metrics_service::Service::NewService(log);
      });

  // The plugin's own use case.
  const std::string tmp_dir = cfg.Path.TmpStoragePath;
  Register<internal::plugin_use_case::Interface>(
      *c, [tmp_dir, &log](Container& c) -> Result<Ptr<internal::plugin_use_case::Interface>> {
        auto storage = Need<tools::remote::storage_client::Interface>(c);
        if (!storage) return tools::Fail(storage.error());
        return internal::file_xml::plugin_use_case::NewUseCase(internal::file_xml::plugin_service::NewService(*storage),
                                                               tmp_dir, log);
      });
  return c;
}

}  // namespace cmd
