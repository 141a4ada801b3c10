#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "api/http/health-check/handler.hpp"
#include "api/http/router.hpp"
#include "cmd/commands.hpp"
#include "cmd/injector.hpp"
#include "config/config.hpp"
#include "tools/logging/hooks/rabbitmq_hook.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/concurrency/task_group.hpp"
#include "tools/terminator/terminator.hpp"
#include "tools/remote/discovery-service/service.hpp"
#include "tools/tracing/trace_provider.hpp"

namespace cmd {

using namespace std::chrono_literals;

namespace {

constexpr auto kTerminationLimit = 30s;
constexpr auto kHookTimeout = 10s;
// The longest drain: the hooks keep their 10 seconds each within the limit.
constexpr std::chrono::seconds kMaxDrain = kTerminationLimit - 2 * kHookTimeout;

// The drain before the shutdown. From the termination signal on, the health
// check says the service is unavailable, so balancers stop sending, while the
// requests already running and those that still arrive are served: the
// serving context ends only `drain` later (or at once when a task ends the run
// first). Owns its thread.
class Drainer {
 public:
  Drainer(const tools::Context& termination, const tools::Context& parent, std::chrono::seconds drain,
          std::shared_ptr<api::http::health_check::Drain> state, tools::ContextLogger& log) {
    std::tie(serving_, end_serving_) = tools::WithCancel(parent);
    if (drain <= std::chrono::seconds::zero()) {
      // No drain: serving ends with the signal.
      stop_on_signal_.emplace(termination.Token(), [end = end_serving_] { end(); });
      return;
    }
    thread_ = std::jthread([this, termination, drain, state, &log](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      const auto woken = [&] { return termination.Done() || serving_.Done(); };
      std::stop_callback on_signal(termination.Token(), [&] { std::lock_guard lk(mu); cv.notify_all(); });
      std::stop_callback on_end(serving_.Token(), [&] { std::lock_guard lk(mu); cv.notify_all(); });
      std::unique_lock lk(mu);
      if (!cv.wait(lk, stop, woken) || serving_.Done()) return;
      state->Begin();
      log.InfofWithCtx(serving_, "cmd - Run draining for %ds before the shutdown", drain.count());
      (void)cv.wait_for(lk, stop, drain, [&] { return serving_.Done(); });
      lk.unlock();  // ending the serving context runs on_end, which takes mu
      end_serving_();
    });
  }
  ~Drainer() { end_serving_(); }  // the thread's stop then ends its wait

  // Requests and tasks run under it; it ends after the drain.
  const tools::Context& Serving() const { return serving_; }

 private:
  tools::Context serving_;
  tools::CancelFunc end_serving_;
  std::optional<std::stop_callback<std::function<void()>>> stop_on_signal_;
  std::jthread thread_;  // last: stopped and joined first
};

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

  const auto drain = std::clamp(config::Instance().Http.DrainSeconds, std::chrono::seconds::zero(), kMaxDrain);
  Drainer drainer(terminator.Ctx(), root_ctx, drain,
                  tools::di::GetFromDI<api::http::health_check::Drain>(*injector), log);

  bool ended_by_task = false;
  {
    tools::TaskGroup group(drainer.Serving());
    // Whether a signal or a failing task ended the run is known only at the
    // moment the group context ends: a signal cancels the termination context
    // first, a task error only the group's.
    std::atomic<bool> by_task{false};
    std::stop_callback note_cause(group.Ctx().Token(),
                                  [&by_task, term_ctx = terminator.Ctx()] { by_task = !term_ctx.Done(); });

    startHttpServer(group.Ctx(), group, *injector, terminator);
    registerService(group.Ctx(), group, *injector, terminator);

    // The drain counts against the limit: the whole sequence from the signal
    // ends within kTerminationLimit.
    if (tools::Error err = terminator.Wait(group.Ctx(), kTerminationLimit - drain))
      log.Fatalf("cmd - Run Wait failed: %v", err);
    ended_by_task = by_task;
  }
  tools::logging::StopBrokerShipping();
  root_span->End();
  // A failing task must not look like success to the supervisor.
  return ended_by_task ? 1 : 0;
}

}  // namespace cmd
