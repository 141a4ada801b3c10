#include "tools/terminator/terminator.hpp"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tools/concurrency/channel.hpp"
#include "tools/text/format.hpp"

namespace tools::terminator {

namespace {
constexpr std::chrono::seconds kDefaultHookTimeout{60};

bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}
}  // namespace

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string HookDescription(const Hook& hook) {
  if (IsBlank(hook.name)) return Sprintf("nameless component (order: %d)", hook.order);
  return Sprintf("component: %q (order: %d)", hook.name, hook.order);
}

Terminator::Terminator(const Context& parent, ContextLogger& logger) : logger_(logger) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

Terminator::~Terminator() {
  if (sequence_.joinable()) sequence_.join();
  std::vector<std::thread> hooks;
  {
    std::lock_guard lk(mu_);
    hooks.swap(hook_threads_);
  }
  for (auto& t : hooks) t.join();
  // watcher_ (a jthread) is asked to stop and joined here.
}

void Terminator::WatchSignals() {
  watcher_ = std::jthread([cancel = cancel_](std::stop_token stop) {
    const sigset_t set = TerminationSignals();
    // sigwait cannot be woken from outside: wait in short slices so that the
    // owner can stop the watcher.
    const timespec slice{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &slice) > 0) cancel();
    }
  });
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
  // enforced here; a sequence that overruns is left running, not interrupted,
  // and joined by the destructor.
  auto finished = std::make_shared<Channel<int>>(1);
  sequence_ = std::thread([this, by_order = std::move(by_order), finished]() mutable {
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
          // left to finish while the sequence moves on; the destructor joins it.
          std::thread hook_thread([&logger = logger_, ctx = ctx_, hook, hctx = hctx, done, start, desc] {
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
          });
          {
            std::lock_guard lk(mu_);
            hook_threads_.push_back(std::move(hook_thread));
          }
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
    sequence_.join();
    return {};
  }
  return Error::New(Sprintf("termination timed out after %v", limit));
}

}  // namespace tools::terminator
