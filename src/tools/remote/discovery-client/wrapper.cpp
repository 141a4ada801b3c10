/*
 * Caches a module's base URL and runs callbacks against it, asking discovery again when a call
 * fails. Do takes the address from getURL, which calls restoreURL while the cache is empty; after
 * a retryable error Do calls restoreURL itself. urlRM guards the cached address, while
 * isRestoreInProgress, restoreMu and restoreDone let one caller ask and the others wait.
 */
#include "tools/remote/discovery-client/wrapper.hpp"

#include <mutex>

#include "tools/backoff.hpp"
#include "tools/concurrency/channel.hpp"
#include "tools/text/format.hpp"
#include "tools/server-errors/service_error.hpp"

namespace tools::remote::discovery_client {
namespace {

// Counts callback runs, not look-ups: restoreURL repeats those under its own backoff.
constexpr int kAttempts = 3;

}  // namespace

DiscoveryOption DiscoveryWithLogger(ContextLogger* logger) {
  return [logger](DiscoveryParams& p) { p.logger = logger; };
}

DiscoveryWrapper::DiscoveryWrapper(std::shared_ptr<Interface> discovery_client, std::string service_name,
                                   std::initializer_list<DiscoveryOption> options)
    : discoveryClient(std::move(discovery_client)), serviceName(std::move(service_name)) {
  params.logger = SharedDefaultLogger();
  for (const auto& opt : options) opt(params);
}

Error DiscoveryWrapper::Do(const Context& ctx, const CallbackFunc& callback) {
  Error last;
  for (int i = 0; i < kAttempts; ++i) {
    auto base = getURL(ctx);
    if (!base) return Wrap(base.error(), "tools discovery_client DiscoveryWrapper Do getURL failed");
    CallbackResult r = callback(ctx, *base);
    if (!r.Err) {
      if (!r.Retry) return {};
      // A retry without an error keeps the cached address and forgets an earlier failure.
      last = {};
      continue;
    }
    if (params.logger)
      params.logger->ErrorfWithCtx(ctx, "tools discovery_client DiscoveryWrapper Do failed [%d/%d]: %v", i,
                                   kAttempts, r.Err);
    last = r.Err;
    if (!r.Retry) break;
    // Refreshes the cache, so that getURL gives the next attempt the newly found address.
    if (Error err = restoreURL(ctx)) return Wrap(err, "tools discovery_client DiscoveryWrapper Do restoreURL failed");
  }
  if (!last) return {};
  return Wrap(last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
}

Result<std::string> DiscoveryWrapper::getURL(const Context& ctx) {
  // The shared lock must be gone before restoreURL runs, because that takes urlRM exclusively and
  // would deadlock.
  bool empty;
  {
    std::shared_lock lk(urlRM);
    empty = cachedBaseUrl.empty();
  }
  if (empty) {
    if (Error err = restoreURL(ctx))
      return Fail(Wrap(err, "tools discovery_client DiscoveryWrapper getURL restoreURL failed"));
  }
  std::shared_lock lk(urlRM);
  return cachedBaseUrl;
}

Error DiscoveryWrapper::restoreURL(const Context& ctx) {
  bool expected = false;
  // The exchange succeeds for one caller at a time, which then does the look-up.
  if (!isRestoreInProgress.compare_exchange_strong(expected, true)) {
    // Another caller is asking discovery: wait for its answer instead of asking twice.
    tools::detail::CtxWake wake(ctx, restoreMu, restoreDone);
    std::unique_lock lk(restoreMu);
    restoreDone.wait(lk, [&] { return !isRestoreInProgress.load() || ctx.Done(); });
    return {};
  }
  // Clears the flag on every way out. Doing so under restoreMu keeps a waiter from missing the
  // notification between its test and its sleep.
  struct ClearFlag {
    DiscoveryWrapper& w;
    ~ClearFlag() {
      {
        std::lock_guard lk(w.restoreMu);
        w.isRestoreInProgress.store(false);
      }
      w.restoreDone.notify_all();
    }
  } clear{*this};

  Context c = ctx;
  CancelFunc cancel_timeout;
  if (params.Timeout.count() != 0) std::tie(c, cancel_timeout) = WithTimeout(ctx, params.Timeout);
  // Ends the timeout context on return. It is declared after clear, so it runs first and waiters
  // wake last.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel_timeout};

  // No lock is held while asking or logging: a logging call may wait on the
  // broker, and the URL lock is on every storage call's path.
  auto backoff = NewBackoff(std::chrono::seconds(5), {BackoffWithLogger(params.logger)});
  for (;;) {
    auto found = discoveryClient->Discovery(c, serviceName);
    if (found) {
      // Stored before the flag clears, so woken waiters find the new address.
      std::unique_lock lk(urlRM);
      cachedBaseUrl = found->BackURL;
      return {};
    }
    if (params.logger)
      params.logger->WarningfWithCtx(c, "tools discovery_client restoreURL Discovery failed: %+v", found.error());
    // True means no further try is left, and the caller gets a 502 service error.
    if (backoff->BackoffRetry(c)) {
      return Wrap(server_errors::NewServiceError(server_errors::kBadGateway, "Bad gateway",
                                                 Sprintf("%s can't be reached", serviceName), 502),
                  "tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed");
    }
  }
}

std::unique_ptr<DiscoveryWrapper> NewDiscoveryWrapper(std::shared_ptr<Interface> discovery_client,
                                                      std::string service_name,
                                                      std::initializer_list<DiscoveryOption> options) {
  return std::make_unique<DiscoveryWrapper>(std::move(discovery_client), std::move(service_name), options);
}

}  // namespace tools::remote::discovery_client
