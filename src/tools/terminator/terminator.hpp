#pragma once
// Graceful termination: watches SIGINT and SIGTERM, cancels the termination
// context on the first signal (later ones change nothing), and once the
// application's context is done runs the registered hooks by ascending order
// number: hooks of one order start together and are awaited (each until it
// returns or its timeout passes) before the next order starts. Thread-safe.

#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/logging/logger.hpp"

namespace tools::terminator {

struct Hook {
  std::string name;
  int order = 0;
  // Zero or less: 60 seconds.
  std::chrono::nanoseconds timeout{0};
  // Runs with a fresh context (not derived from the cancelled application
  // contexts) that expires after the timeout.
  std::function<void(const Context&)> operation;
};

class Terminator {
 public:
  // parent: the termination context derives from it (values and span kept).
  // logger: receives the info lines of the sequence; must outlive the terminator.
  Terminator(const Context& parent, ContextLogger& logger);
  // Stops the signal watcher and joins every thread the terminator started,
  // waiting for a hook that overran its timeout (its context is cancelled) and
  // for a sequence that overran the limit of Wait.
  ~Terminator();

  // Cancelled by the first signal (or by Trigger).
  const Context& Ctx() const { return ctx_; }
  // Acts as the first signal would; later calls change nothing.
  void Trigger() { cancel_(); }

  // Starts a thread that waits for SIGINT and SIGTERM. Those signals must
  // already be blocked in every thread (BlockTerminationSignals before any
  // thread starts), so that only this thread receives them. Call once.
  void WatchSignals();

  void RegisterHook(Hook hook);

  // Blocks until app_ctx is done, then runs the hooks. Returns an error
  // "termination timed out after <limit>" when the hooks have not all finished
  // within `limit` counted from the moment app_ctx was done.
  Error Wait(const Context& app_ctx, std::chrono::nanoseconds limit);

 private:
  Context ctx_;
  CancelFunc cancel_;
  ContextLogger& logger_;
  std::mutex mu_;
  std::vector<Hook> hooks_;
  std::vector<std::thread> hook_threads_;  // guarded by mu_
  std::thread sequence_;
  std::jthread watcher_;  // last: stopped and joined first
};

// The signals that end the service: SIGINT and SIGTERM.
sigset_t TerminationSignals();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards). Call first thing in main. Idempotent.
void BlockTerminationSignals();

// "component: %q (order: %d)", or "nameless component (order: %d)" for a blank name.
std::string HookDescription(const Hook& hook);

}  // namespace tools::terminator
