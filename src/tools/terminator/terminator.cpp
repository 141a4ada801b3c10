#include "tools/terminator/terminator.hpp"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tools/channel.hpp"
#include "tools/format.hpp"

namespace tools::terminator {

namespace {
constexpr std::chrono::seconds kDefaultHookTimeout{60};

bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string HookDescription(const Hook& hook) {
  if (IsBlank(hook.name)) return Sprintf("nameless component (order: %d)", hook.order);
  return Sprintf("component: %q (order: %d)", hook.name, hook.order);
}

Terminator::Terminator(const Context& parent, ContextLogger& logger) : logger_(logger) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

Terminator::~Terminator() = default;

void Terminator::WatchSignals() {
  // Detached: sigwait cannot be interrupted portably, and the watcher must keep
  // swallowing signals until the process ends.
  std::thread([cancel = cancel_] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  }).detach();
}

void Terminator::RegisterHook(Hook hook) {
  std::lock_guard lk(mu_);
  hooks_.push_back(std::move(hook));
}

Error Terminator::Wait(const Context& app_ctx, std::chrono::nanoseconds limit) {
  app_ctx.Wait();

  std::map<int, std::vector<Hook>> by_order;
  {
    std::lock_guard lk(mu_);
    for (const auto& h : hooks_) by_order[h.order].push_back(h);
  }

  // The sequence runs on its own thread so that the overall limit can be
  // enforced here; a sequence that overruns is abandoned, not interrupted.
  auto finished = std::make_shared<Channel<int>>(1);
  std::thread sequence([this, by_order = std::move(by_order), finished]() mutable {
    for (auto& [order, hooks] : by_order) {
      std::vector<std::thread> running;
      for (auto& hook : hooks) {
        running.emplace_back([this, hook] {
          const auto timeout = hook.timeout.count() > 0 ? hook.timeout : std::chrono::nanoseconds(kDefaultHookTimeout);
          auto [hctx, hcancel] = WithTimeout(Context::Background(), timeout);
          const std::string desc = HookDescription(hook);
          const auto start = std::chrono::steady_clock::now();
          auto done = std::make_shared<Channel<int>>(1);
          // The hook runs on its own thread: one that overruns its timeout is
          // left to finish on its own while the sequence moves on.
          std::thread([&logger = logger_, ctx = ctx_, hook, hctx = hctx, done, start, desc] {
            try {
              hook.operation(hctx);
            } catch (const std::exception& e) {
              logger.InfofWithCtx(ctx, "registered hook panicked after %v for %v, recovered: %+v",
                                   std::chrono::steady_clock::now() - start, desc, e.what());
            } catch (...) {
              logger.InfofWithCtx(ctx, "registered hook panicked after %v for %v, recovered: %+v",
                                   std::chrono::steady_clock::now() - start, desc, "unknown exception");
            }
            done->Send(Context::Background(), 1);
          }).detach();
          if (done->Recv(hctx)) {
            logger_.InfofWithCtx(ctx_, "registered hook finished termination in %v (out of maximum %v) for %v",
                                 std::chrono::steady_clock::now() - start, timeout, desc);
          } else {
            logger_.InfofWithCtx(ctx_, "registered hook timed out after %v for %v", timeout, desc);
          }
          hcancel();
        });
      }
      for (auto& t : running) t.join();
    }
    finished->Send(Context::Background(), 1);
  });

  auto [lctx, lcancel] = WithTimeout(Context::Background(), limit);
  const bool in_time = finished->Recv(lctx).has_value();
  lcancel();
  if (in_time) {
    sequence.join();
    return {};
  }
  sequence.detach();
  return Error::New(Sprintf("termination timed out after %v", limit));
}

}  // namespace tools::terminator
