/*
 * Registers with discovery on the caller's thread, then starts a background thread that sends
 * heartbeats and registers again when discovery no longer knows the service. Both threads use the
 * same retry loop, which repeats registration and health check with a backoff until both succeed
 * or the context ends. The running task is kept behind a mutex: Register, Deregister and the
 * destructor take it out under the lock and stop it after letting go. The task works on the
 * service's own members, so it is joined before they are destroyed.
 */
#include "tools/remote/discovery-service/service.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/backoff.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace tools::remote::discovery_service {
namespace {

// The running heartbeat task.
struct Heartbeat {
  CancelFunc cancel;
  std::thread thread;

  // Cancels before joining, because the task's loop ends only through its context. Must not run on
  // the heartbeat thread, which cannot join itself.
  void Stop() {
    cancel();
    if (thread.joinable()) thread.join();
  }
};

class service final : public Interface {
 public:
  service(std::shared_ptr<discovery_client::Interface> client, std::chrono::nanoseconds interval,
          ContextLogger* logger, TimeSource& time)
      : client_(std::move(client)), heartbeatInterval_(interval), logger_(logger), time_(time) {}

  ~service() override {
    std::unique_ptr<Heartbeat> hb;
    {
      std::lock_guard lk(mu_);
      // Moving the pointer out under the lock gives the task to one caller; another that comes at
      // the same time finds null and has nothing to stop.
      hb = std::move(cancelHeartbeat_);
    }
    if (hb) hb->Stop();
  }

  // Blocks while register_ retries. If that fails, no task is started and an earlier one keeps
  // running.
  Result<std::uint64_t> Register(const Context& ctx, const RegisterParams& params) override {
    auto id = register_(ctx, params.Address, params.RoleModel);
    if (!id) return Fail(id.error());

    auto [hb_ctx, cancel] = WithCancel(ctx);
    auto hb = std::make_unique<Heartbeat>();
    hb->cancel = cancel;
    // The thread outlives this call, so it takes its own copies of the context and the parameters.
    hb->thread = std::thread([this, hb_ctx = hb_ctx, params] { HeartbeatTask(hb_ctx, params); });
    std::unique_ptr<Heartbeat> previous;
    {
      std::lock_guard lk(mu_);
      previous = std::exchange(cancelHeartbeat_, std::move(hb));
    }
    // Two heartbeat tasks for one service would announce it twice.
    if (previous) previous->Stop();
    return *id;
  }

  // The task is stopped whether or not the withdrawal succeeded; with no task running, only the
  // withdrawal is done.
  bool Deregister(const Context& ctx, const std::string& address, std::uint64_t id) override {
    const bool done = client_->Deregister(ctx, address, id);
    if (!done) logger_->ErrorfWithCtx(ctx, "discovery_service service Deregister Deregister failed");
    std::unique_ptr<Heartbeat> hb;
    {
      std::lock_guard lk(mu_);
      hb = std::move(cancelHeartbeat_);
    }
    if (hb) hb->Stop();
    return done;
  }

 private:
  Result<std::uint64_t> register_(const Context& ctx, const std::string& address,
                                  const std::optional<discovery_client::RoleModel>& role_model) {
    // One backoff serves refused registrations and failed health checks alike, so a change from
    // one to the other does not start the delays afresh.
    auto backoff = NewBackoff(std::chrono::seconds(15), {BackoffWithLogger(logger_), BackoffWithTime(time_)});
    for (;;) {
      auto [registered, id] = client_->Register(ctx, address, role_model ? &*role_model : nullptr);
      if (registered) {
        if (client_->HealthCheckMe(ctx)) return id;
        // A failed health check leads back to a new registration, not just another check, so the
        // identifier returned is that of the last round. The error here means that the context
        // ended during the backoff.
        if (Error err = backoff->BackoffRetry(ctx)) {
          Error wrapped = Wrap(err, "discovery_service service register HealthCheck failed: please, check back_url");
          logger_->ErrorfWithCtx(ctx, "%v", wrapped);
          return Fail(wrapped);
        }
        continue;
      }
      if (Error err = backoff->BackoffRetry(ctx)) {
        Error wrapped = Wrap(err, "discovery_service service register BackoffRetry failed");
        logger_->ErrorfWithCtx(ctx, "%v", wrapped);
        return Fail(wrapped);
      }
    }
  }

  // Keeps beats on a fixed grid instead of counting from the end of the last one. With a 30 s
  // interval and a start at 0, a beat that runs from 30 to 95 misses the ticks at 60 and 90: one
  // beat follows at once at 95, and the next is due at 120.
  void HeartbeatTask(const Context& ctx, const RegisterParams& params) {
    auto due = time_.Now() + heartbeatInterval_;
    bool pending = false;  // a tick fell due during the last beat
    for (;;) {
      if (pending) {
        pending = false;
        // This path skips the sleep, which otherwise notices that the context has ended.
        if (ctx.Done()) return;
      } else {
        if (Sleep(ctx, due - time_.Now(), time_)) return;
        due += heartbeatInterval_;
      }
      try {
        Beat(ctx, params);
      } catch (const std::exception& e) {
        // A beat that throws (memory running out) is a failed beat, not the
        // end of the process; the next tick tries again.
        logger_->WarningfWithCtx(ctx, "discovery_client client Register heartbeat failed: %v", Error::New(e.what()));
      }
      const auto now = time_.Now();
      if (due <= now) {
        // Moves due beyond now, which relies on a positive interval; the skipped ticks are merged
        // into the one pending beat.
        pending = true;
        while (due <= now) due += heartbeatInterval_;
      }
    }
  }

  void Beat(const Context& ctx, const RegisterParams& params) {
    Error err = client_->Heartbeat(ctx);
    if (!err) return;
    // Registers again on the heartbeat thread, so no beat is sent until that succeeds or the
    // context ends.
    if (Is(err, discovery_client::ErrServiceNotRegistered)) {
      // The identifier of a new registration is not passed on: the one kept for
      // the withdrawal stays the first.
      if (auto id = register_(ctx, params.Address, params.RoleModel); !id)
        logger_->WarningfWithCtx(ctx, "discovery_client client Register register failed: %v", id.error());
      return;
    }
    // Other failures are only logged; the next tick tries again.
    logger_->WarningfWithCtx(ctx, "discovery_client client Register heartbeat failed: %v", err);
  }

  const std::shared_ptr<discovery_client::Interface> client_;
  const std::chrono::nanoseconds heartbeatInterval_;
  ContextLogger* const logger_;
  TimeSource& time_;
  std::mutex mu_;
  // Null until a Register succeeds, and again after Deregister.
  std::unique_ptr<Heartbeat> cancelHeartbeat_;  // guarded by mu_
};

}  // namespace

ServiceOption ServiceWithLogger(ContextLogger* logger) {
  return [logger](ServiceOptions& o) { o.logger = logger; };
}

ServiceOption ServiceWithTime(TimeSource& time) {
  return [&time](ServiceOptions& o) { o.time = &time; };
}

std::shared_ptr<Interface> NewService(std::shared_ptr<discovery_client::Interface> client,
                                      std::chrono::nanoseconds heartbeat_interval,
                                      std::initializer_list<ServiceOption> options) {
  if (!client) throw std::invalid_argument("is nil!");
  // Sets the default logger and leaves the time source at its own default; options then run in
  // order, so a later one wins.
  ServiceOptions o{&logging::Global()};
  for (const auto& opt : options) opt(o);
  // Checked after the options, since one of them may have set a null logger.
  if (!o.logger) throw std::invalid_argument("is nil!");
  return std::make_shared<service>(std::move(client), heartbeat_interval, o.logger, *o.time);
}

}  // namespace tools::remote::discovery_service
