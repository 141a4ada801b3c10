#include <atomic>

#include "api/http/router.hpp"
#include "cmd/commands.hpp"
#include "cmd/injector.hpp"
#include "config/config.hpp"
#include "tools/logging/hooks/rabbitmq_hook.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/task_group.hpp"
#include "tools/terminator/terminator.hpp"
#include "tools/remote/discovery-service/service.hpp"
#include "tools/trace_provider.hpp"

namespace cmd {

using namespace std::chrono_literals;

namespace {

constexpr auto kTerminationLimit = 30s;
constexpr auto kHookTimeout = 10s;

void startHttpServer(const tools::Context&, tools::TaskGroup& group, tools::di::Container& container,
                     tools::terminator::Terminator& terminator) {
  auto server = tools::di::GetFromDI<api::http::Server>(container);
  group.Go([server](const tools::Context& ctx) -> tools::Error {
    tools::Error err = server->Start(ctx);
    if (!err) return {};
    tools::logging::Global().ErrorlnWithCtx(ctx, err.What());
    return tools::Wrap(err, "cmd startHttpServer Start failed");
  });
  terminator.RegisterHook({"httpServer", 2, kHookTimeout, [server](const tools::Context& ctx) {
                             if (tools::Error err = server->Shutdown(ctx))
                               tools::logging::Global().ErrorlnWithCtx(ctx, err.What());
                           }});
}

// Registers with discovery beside the HTTP server and keeps the identifier;
// deregisters at shutdown, before the server stops.
void registerService(const tools::Context&, tools::TaskGroup& group, tools::di::Container& container,
                     tools::terminator::Terminator& terminator) {
  auto registry = tools::di::GetFromDI<tools::remote::discovery_service::Interface>(container);
  auto& cfg = config::Instance();
  const std::string discovery_url = cfg.Discovery.Url;
  group.Go([registry, discovery_url, &cfg, &container](const tools::Context& ctx) -> tools::Error {
    auto id = registry->Register(ctx, {discovery_url, std::nullopt});
    if (!id) return tools::Wrap(id.error(), "cmd - registerService Register failed");
    auto& log = tools::logging::Global();
    log.InfofWithCtx(ctx, "plugin-service registry success");
    cfg.DiscoveryID.store(*id);
    // Known to the platform now: ship every later record to the broker. A
    // broker that cannot be reached ends the task, and so the run.
    std::shared_ptr<tools::rabbitmq::Connection> broker;
    try {
      broker = tools::di::GetFromDI<tools::rabbitmq::Connection>(container);
    } catch (const std::exception& e) {
      // Host and port only: the broker URL holds the password.
      log.ErrorfWithCtx(ctx, "cmd - registerService broker %s could not be reached: %s",
                        tools::rabbitmq::JoinHostPort(cfg.RabbitMQ.Host, cfg.RabbitMQ.Port), e.what());
      throw;
    }
    tools::logging::InitializeSystemLogger(cfg.Log.Path, std::string(config::kServiceName), cfg.Log.Lvl, broker, *id,
                                           tools::logging::hooks::SpoolDirFor(cfg.Log.Path, cfg.Path.TmpStoragePath));
    return {};
  });
  terminator.RegisterHook({"serviceRegistry", 1, kHookTimeout, [registry, discovery_url, &cfg](const tools::Context& ctx) {
                             (void)registry->Deregister(ctx, discovery_url, cfg.DiscoveryID.load());
                           }});
}

}  // namespace

int Run(std::ostream& out) {
  runtimeConfig(out);
  auto injector = MakeInjector(config::Instance());
  auto& log = tools::logging::Global();

  auto [root_ctx, root_span] =
      tools::trace::GetTracerProvider()->GetTracer("cmd").Start(tools::Context(), "Run", tools::trace::SpanKind::kInternal);
  tools::terminator::Terminator terminator(root_ctx, log);
  terminator.WatchSignals();

  bool ended_by_task = false;
  {
    tools::TaskGroup group(terminator.Ctx());
    // Whether a signal or a failing task ended the run is known only at the
    // moment the group context ends: a signal cancels the termination context
    // first, a task error only the group's.
    std::atomic<bool> by_task{false};
    std::stop_callback note_cause(group.Ctx().Token(),
                                  [&by_task, term_ctx = terminator.Ctx()] { by_task = !term_ctx.Done(); });

    startHttpServer(group.Ctx(), group, *injector, terminator);
    registerService(group.Ctx(), group, *injector, terminator);

    if (tools::Error err = terminator.Wait(group.Ctx(), kTerminationLimit))
      log.Fatalf("cmd - Run Wait failed: %v", err);
    ended_by_task = by_task;
  }
  tools::logging::StopBrokerShipping();
  root_span->End();
  // A failing task must not look like success to the supervisor.
  return ended_by_task ? 1 : 0;
}

}  // namespace cmd
