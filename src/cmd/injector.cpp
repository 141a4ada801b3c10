#include "cmd/injector.hpp"

#include <stdexcept>

#include "api/amqp/providers.hpp"
#include "api/http/router.hpp"
#include "internal/remote/logs-publisher/logs_publisher.hpp"
#include "internal/file-xml/plugin-use-case/use_case.hpp"
#include "tools/remote/client.hpp"
#include "tools/remote/discovery-client/client.hpp"
#include "tools/remote/discovery-service/service.hpp"
#include "tools/remote/logging.hpp"
#include "tools/remote/storage-client/client.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/version.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace cmd {

namespace {

using tools::Result;
using tools::di::Container;
template <class T>
using Ptr = std::shared_ptr<T>;

template <class T>
void Register(Container& c, Container::Provider<T> p) {
  MustProvide<T>(c, std::move(p));
}

template <class T>
Result<Ptr<T>> Need(Container& c) {
  return c.Invoke<T>();
}

}  // namespace

tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit(const config::RabbitMQConfig& cfg,
                                                                          tools::ContextLogger* logger) {
  // The URL holds the password: it goes to the client and nowhere else.
  const std::string url = tools::rabbitmq::BrokerURL(cfg.User, cfg.Password, cfg.Host, cfg.Port, cfg.VHost);
  tools::rabbitmq::Connection::Factory factory =
      [url](const tools::Context& ctx) -> Result<Ptr<tools::rabbitmq::amqp::Connection>> {
    auto conn = tools::rabbitmq::amqp::Connection::Dial(ctx, url, kBrokerDial);
    if (!conn) return tools::Fail(tools::Wrap(conn.error(), "di provideRabbit Dial failed"));
    return conn;
  };
  auto first = factory(tools::Context());
  if (!first) return tools::Fail(tools::Wrap(first.error(), "di - provideRabbit Dial failed"));
  return tools::rabbitmq::Connection::NewConnection(*first, factory,
                                                    {tools::rabbitmq::ConnectionWithLogger({logger, nullptr})});
}

std::unique_ptr<Container> MakeInjector(const config::ServiceConfig& cfg) {
  auto c = std::make_unique<Container>();
  auto& log = tools::logging::Global();

  // The broker: the connection is dialled on first demand (after registration
  // with discovery); the consumer side and the logs publisher are registered
  // for services that want them, and nothing here asks for them.
  const config::RabbitMQConfig rabbit = cfg.RabbitMQ;
  Register<tools::rabbitmq::Connection>(*c, [rabbit, &log](Container&) -> Result<Ptr<tools::rabbitmq::Connection>> {
    return provideRabbit(rabbit, &log);
  });
  Register<tools::rabbitmq::Router>(*c, [](Container&) -> Result<Ptr<tools::rabbitmq::Router>> {
    return api::amqp::ProvideRabbitRouter();
  });
  Register<tools::rabbitmq::Server>(*c, [](Container& c) -> Result<Ptr<tools::rabbitmq::Server>> {
    auto conn = Need<tools::rabbitmq::Connection>(c);
    if (!conn) return tools::Fail(conn.error());
    auto router = Need<tools::rabbitmq::Router>(c);
    if (!router) return tools::Fail(router.error());
    return api::amqp::ProvideRabbitServer(*conn, *router);
  });
  Register<tools::remote::logs_producer::LogsPublisher>(
      *c, [](Container& c) -> Result<Ptr<tools::remote::logs_producer::LogsPublisher>> {
        auto conn = Need<tools::rabbitmq::Connection>(c);
        if (!conn) return tools::Fail(conn.error());
        return internal::remote::logs_publisher::NewLogsPublisher(*conn);
      });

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

  // Platform clients: one outbound HTTP client for the process, the discovery
  // client, the storage client and the registration service.
  Register<tools::remote::Client>(*c, [](Container&) -> Result<Ptr<tools::remote::Client>> {
    return tools::remote::DefaultClient();
  });
  Register<tools::remote::HTTPClientService>(
      *c, [with_response, &log](Container&) -> Result<Ptr<tools::remote::HTTPClientService>> {
        tools::remote::LoggerConfig lc;
        lc.Logger = &log;
        lc.Formatter = tools::remote::ClientRequestLine;
        // Successful heartbeats leave no line; every other call is logged.
        lc.SkipPaths.OKStatus = {"/api/module/v1/discovery/file-xml"};
        lc.WithResponse = with_response;
        return tools::remote::NewHTTPClientService({tools::remote::WithLogger(lc), tools::remote::WithTraceInjection()});
      });
  tools::remote::discovery_client::Config discovery_cfg{
      .FrontURL = "",
      .BackURL = cfg.Module.BackUrl,
      .Name = std::string(config::kServiceName),
      .DisplayName = std::string(config::kDisplayName),
      .Type = std::string(config::kPluginType),
      .DiscoveryAddress = cfg.Discovery.Url,
      .Version = tools::ProgramVersion(),
  };
  Register<tools::remote::discovery_client::Interface>(
      *c, [discovery_cfg, &log](Container& c) -> Result<Ptr<tools::remote::discovery_client::Interface>> {
        auto http = Need<tools::remote::HTTPClientService>(c);
        if (!http) return tools::Fail(http.error());
        return tools::remote::discovery_client::NewClient(*http, discovery_cfg,
                                                          {tools::remote::discovery_client::ClientWithLogger(&log)});
      });
  Register<tools::remote::storage_client::Interface>(
      *c, [&log](Container& c) -> Result<Ptr<tools::remote::storage_client::Interface>> {
        auto http = Need<tools::remote::HTTPClientService>(c);
        if (!http) return tools::Fail(http.error());
        auto discovery = Need<tools::remote::discovery_client::Interface>(c);
        if (!discovery) return tools::Fail(discovery.error());
        return tools::remote::storage_client::NewClient(*http, *discovery, std::string(config::kServiceName),
                                                        {tools::remote::storage_client::ClientWithLogger(&log)});
      });
  Register<tools::remote::discovery_service::Interface>(
      *c, [&log](Container& c) -> Result<Ptr<tools::remote::discovery_service::Interface>> {
        auto discovery = Need<tools::remote::discovery_client::Interface>(c);
        if (!discovery) return tools::Fail(discovery.error());
        return tools::remote::discovery_service::NewService(
            *discovery, std::chrono::seconds(30), {tools::remote::discovery_service::ServiceWithLogger(&log)});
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
