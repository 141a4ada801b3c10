/*
 * Wires the service together: registers in a dependency container one provider for each component,
 * from broker and HTTP front to platform clients and the plugin's use case. Components are built
 * when something is asked for, not when registered. Provide reads a lambda's parameter types, and
 * Build and Take resolve each of them through the container, which runs further providers in turn
 * until it reaches ones without parameters. A failure anywhere down that chain travels back up as
 * a Result, and the lambdas above it are not called.
 */
#include "cmd/injector.hpp"

#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/amqp/providers.hpp"
#include "api/http/router.hpp"
#include "internal/file-xml/plugin-service/doc_metrics.hpp"
#include "internal/file-xml/plugin-use-case/use_case.hpp"
#include "internal/remote/logs-publisher/logs_publisher.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/remote/client.hpp"
#include "tools/remote/discovery-client/client.hpp"
#include "tools/remote/discovery-service/service.hpp"
#include "tools/remote/logging.hpp"
#include "tools/remote/storage-client/client.hpp"
#include "tools/concurrency/time_source.hpp"
#include "tools/system/version.hpp"

namespace cmd {

namespace {

using tools::Result;
using tools::di::Container;
template <class T>
using Ptr = std::shared_ptr<T>;

// The parameter list of a provider's body: one Ptr<Dependency> per dependency.
template <class F>
struct Params : Params<decltype(&F::operator())> {};
// Matches the call operator of a plain lambda, which is const. A mutable lambda does not match and
// a generic one has no single operator() to take the address of, so neither compiles as a
// provider. References and const are stripped so that the tuple can own its pointers.
template <class C, class R, class... A>
struct Params<R (C::*)(A...) const> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};

// Gives Build one return type for both kinds of body: a lambda returning Ptr<X> yields
// Result<Ptr<X>>.
template <class R>
struct AsResult {
  using type = Result<R>;
};
// A body that can fail by itself, such as the one calling provideRabbit, already returns a Result.
// It is kept as it is, which avoids a Result<Result<...>>.
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};

// Resolves one dependency. Exactly one of out and err is written, so after a failure out is still
// null and err tells Build to stop.
template <class T>
void Take(Container& c, Ptr<T>& out, tools::Error& err) {
  auto got = c.Invoke<T>();
  if (got)
    out = std::move(*got);
  else
    err = got.error();
}

// Builds each dependency named by make's parameters, in order, and calls make
// with them; the first that fails is the provider's error, as it stands.
template <class F, class... P>
auto Build(Container& c, const F& make, std::tuple<P...>) {
  using Out = typename AsResult<std::invoke_result_t<const F&, P...>>::type;
  // Starts as null pointers that Take fills slot by slot, so make must not see the tuple until
  // every slot has succeeded.
  std::tuple<P...> deps;
  tools::Error err;
  // The comma fold runs left to right and tests err before each Take, so nothing after a failure
  // is resolved. For rabbitmq::Server, a failed Connection in slot 0 means Router in slot 1 is not
  // asked for.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((err ? void() : Take(c, std::get<I>(deps), err)), ...);
  }(std::index_sequence_for<P...>{});
  if (err) return Out(tools::Fail(std::move(err)));
  return Out(std::apply(make, std::move(deps)));
}

// Registers the provider of T: make takes its dependencies as Ptr<...>
// parameters and returns the component, or a Result of it.
template <class T, class F>
void Provide(Container& c, F make) {
  // The provider outlives this call, so it owns make. Its own c parameter hides the outer one:
  // dependencies come from the container passed in at resolution time, and no reference to a
  // container is stored.
  MustProvide<T>(c, [make = std::move(make)](Container& c) -> Result<Ptr<T>> {
    // The empty tuple is passed only so that Build can deduce P... from its type. A lambda without
    // parameters gives std::tuple<>, the fold does nothing and make is called at once.
    return Build(c, make, typename Params<F>::type{});
  });
}

}  // namespace

// Dials once before returning, so an unreachable broker is reported as this provider's error and
// no Connection is created.
tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit(const config::RabbitMQConfig& cfg,
                                                                          tools::ContextLogger* logger) {
  // The URL holds the password: it goes to the client and nowhere else.
  const std::string url = tools::rabbitmq::BrokerURL(cfg.User, cfg.Password, cfg.Host, cfg.Port, cfg.VHost);
  // Captures a copy of url because the factory is handed to the Connection and can be called after
  // this function has returned. First and later dials therefore share the same URL and options.
  tools::rabbitmq::Connection::Factory factory =
      [url](const tools::Context& ctx) -> Result<Ptr<tools::rabbitmq::amqp::Connection>> {
    auto conn = tools::rabbitmq::amqp::Connection::Dial(ctx, url, kBrokerDial);
    if (!conn) return tools::Fail(tools::Wrap(conn.error(), "di provideRabbit Dial failed"));
    return conn;
  };
  auto first = factory(tools::Context());
  if (!first) return tools::Fail(tools::Wrap(first.error(), "di - provideRabbit Dial failed"));
  return tools::rabbitmq::Connection::NewConnection(
      *first, factory,
      {tools::rabbitmq::ConnectionWithLogger({logger, nullptr}),
       tools::rabbitmq::ConnectionWithTime(tools::RealTimeSource())});
}

// The lambdas capture copies of the settings they need, never cfg itself, so cfg may go away once
// this returns. Registration order does not matter, because dependencies are looked up only on
// demand. The caller owns the container.
std::unique_ptr<Container> MakeInjector(const config::ServiceConfig& cfg) {
  namespace http = api::http;
  namespace remote = tools::remote;
  namespace rabbitmq = tools::rabbitmq;
  namespace plugin_service = internal::file_xml::plugin_service;
  auto c = std::make_unique<Container>();
  // A reference to the global logger, so [&log] below refers to that object and not to a local.
  // The logger must outlive the container and what it builds.
  auto& log = tools::logging::Global();

  // The broker: the connection is dialled on first demand (after registration
  // with discovery); the consumer side and the logs publisher are registered
  // for services that want them, and nothing here asks for them.
  const config::RabbitMQConfig rabbit = cfg.RabbitMQ;
  Provide<rabbitmq::Connection>(*c, [rabbit, &log] { return provideRabbit(rabbit, &log); });
  Provide<rabbitmq::Router>(*c, [] { return api::amqp::ProvideRabbitRouter(); });
  Provide<rabbitmq::Server>(*c, [](Ptr<rabbitmq::Connection> conn, Ptr<rabbitmq::Router> router) {
    return api::amqp::ProvideRabbitServer(conn, router);
  });
  Provide<remote::logs_producer::LogsPublisher>(*c, [](Ptr<rabbitmq::Connection> conn) {
    return internal::remote::logs_publisher::NewLogsPublisher(conn);
  });

  // The HTTP front.
  http::ServerSettings server_settings{cfg.Http.Host, cfg.Http.Port, cfg.Http.ReadTimeout, cfg.Http.MaxHeaderSize};
  // One setting drives response logging in both directions: the router's incoming requests and the
  // outbound HTTP client.
  const bool with_response = cfg.Log.WithResponse;
  Provide<http::Server>(*c, [server_settings, &log](Ptr<tools::web::Router> router) {
    return http::NewServer(router, server_settings, log);
  });
  // Asking for http::Server leads here and then, through the handlers, to the use case, the
  // storage client and the discovery client. No step on that path needs the rabbitmq::Connection,
  // so the HTTP side can be built with the broker down.
  Provide<tools::web::Router>(
      *c, [with_response, &log](Ptr<http::health_check::Interface> health, Ptr<http::metrics::Handler> metrics,
                                Ptr<http::plugin_api::Handler> plugin, Ptr<http::export_api::Handler> exporter,
                                Ptr<plugin_service::DocumentStats> doc_stats) {
        return http::NewRouter({health, metrics, plugin, exporter, doc_stats}, {&log, log.Writer(), with_response});
      });
  // Registered apart from the health handler so that other code can resolve the same type the
  // handler takes.
  Provide<http::health_check::Drain>(*c, [] { return std::make_shared<http::health_check::Drain>(); });
  Provide<http::health_check::Interface>(
      *c, [](Ptr<http::health_check::Drain> drain) { return http::health_check::NewHandler(drain); });
  Provide<http::plugin_api::Handler>(
      *c, [&log](Ptr<internal::rest_service::Service> rest, Ptr<internal::plugin_use_case::Interface> uc) {
        return http::plugin_api::NewHandler(rest, uc, log);
      });
  Provide<http::export_api::Handler>(
      *c, [&log](Ptr<internal::rest_service::Service> rest, Ptr<internal::plugin_use_case::Interface> uc) {
        return http::export_api::NewHandler(rest, uc, log);
      });
  Provide<http::metrics::Handler>(
      *c, [](Ptr<internal::services::metrics_service::Service> service, Ptr<internal::rest_service::Service> rest) {
        return http::metrics::NewHandler(service, rest);
      });

  // Services.
  Provide<internal::rest_service::Service>(*c, [&log] { return std::make_shared<internal::rest_service::Service>(log); });
  Provide<internal::services::metrics_service::Service>(
      *c, [&log] { return internal::services::metrics_service::Service::NewService(log); });

  // Platform clients: one outbound HTTP client for the process, the discovery
  // client, the storage client and the registration service.
  Provide<remote::Client>(*c, [] { return remote::DefaultClient(); });
  Provide<remote::HTTPClientService>(*c, [with_response, &log] {
    remote::LoggerConfig lc;
    lc.Logger = &log;
    lc.Formatter = remote::ClientRequestLine;
    // Successful heartbeats leave no line; every other call is logged.
    lc.SkipPaths.OKStatus = {"/api/module/v1/discovery/file-xml"};
    lc.WithResponse = with_response;
    return remote::NewHTTPClientService({remote::WithLogger(lc), remote::WithTraceInjection()},
                                        ::tools::RealTimeSource());
  });
  // Filled in now rather than inside the provider, so the strings are owned copies that the lambda
  // carries with it.
  remote::discovery_client::Config discovery_cfg{
      .FrontURL = "",
      .BackURL = cfg.Module.BackUrl,
      .Name = std::string(config::kServiceName),
      .DisplayName = std::string(config::kDisplayName),
      .Type = std::string(config::kPluginType),
      .DiscoveryAddress = cfg.Discovery.Url,
      .Version = tools::ProgramVersion(),
  };
  Provide<remote::discovery_client::Interface>(*c, [discovery_cfg, &log](Ptr<remote::HTTPClientService> http) {
    return remote::discovery_client::NewClient(http, discovery_cfg, {remote::discovery_client::ClientWithLogger(&log)});
  });
  Provide<remote::storage_client::Interface>(
      *c, [&log](Ptr<remote::HTTPClientService> http, Ptr<remote::discovery_client::Interface> discovery) {
        return remote::storage_client::NewClient(http, discovery, std::string(config::kServiceName),
                                                 {remote::storage_client::ClientWithLogger(&log)});
      });
  Provide<remote::discovery_service::Interface>(*c, [&log](Ptr<remote::discovery_client::Interface> discovery) {
    return remote::discovery_service::NewService(discovery, std::chrono::seconds(30),
                                                 {remote::discovery_service::ServiceWithLogger(&log),
                                                  remote::discovery_service::ServiceWithTime(::tools::RealTimeSource())});
  });

  // The plugin's own use case, and the one set of document figures that its
  // reader and it count into and the router shows.
  Provide<plugin_service::DocumentStats>(*c, [] { return std::make_shared<plugin_service::DocumentStats>(); });
  const std::string tmp_dir = cfg.Path.TmpStoragePath;
  const internal::export_tools::ArchiveOptions archives{.shared_dir = cfg.Path.SharedArchivesPath,
                                                        .max_open = cfg.Export.MaxOpenArchives};
  Provide<internal::plugin_use_case::Interface>(
      *c, [tmp_dir, archives, &log](Ptr<remote::storage_client::Interface> storage,
                                    Ptr<plugin_service::DocumentStats> doc_stats) {
        // The reader is created inline and not registered, so it can't be resolved separately. It
        // must get the same doc_stats and tmp_dir as the use case, or their counts would land in
        // different objects and their temporary files in different directories.
        return internal::file_xml::plugin_use_case::NewUseCase(
            plugin_service::NewService(storage, doc_stats, {.dir = tmp_dir}), doc_stats, tmp_dir, log, archives,
            ::tools::RealTimeSource());
      });
  return c;
}

}  // namespace cmd
