// The worker pool that runs handlers: a request whose head is complete is
// queued here; idle workers take it, new ones are made at once up to a few per
// core and then only for requests that waited, and workers idle for long end.
#include "tools/web/server_internal.hpp"

namespace tools::web {

using detail::kGrowAfter;
using detail::kWorkerIdle;

void Server::Impl::Submit(std::shared_ptr<Session> s) {
  std::vector<std::thread> done;
  std::unique_lock lk(pool_mu);
  done.swap(exited);
  queue.push_back({std::move(s), Clock::now()});
  bool wake = false;
  if (idle_workers > wakeups) {
    ++wakeups;
    wake = true;
  } else if (queue.size() > workers.size() - busy && !pool_stop) {
    // No worker will come back for it (one between two requests takes the
    // next from the queue).
    if (workers.size() < std::min(prompt_workers, opts.max_handler_threads)) {
      SpawnWorker();
    } else if (!grow_armed && workers.size() < opts.max_handler_threads) {
      ArmGrow();
    }
  }
  lk.unlock();
  if (wake) pool_cv.notify_one();
  for (auto& t : done) t.join();
}

void Server::Impl::SpawnWorker() {
  auto it = workers.emplace(workers.end());
  *it = std::thread([this, it] { WorkerLoop(it); });
}

void Server::Impl::Grow() {
  if (pool_stop || queue.empty()) return;
  const auto now = Clock::now();
  std::size_t waited = 0;
  for (const auto& q : queue) waited += now - q.since >= kGrowAfter;
  const std::size_t coming = workers.size() - busy;
  for (std::size_t n = waited > coming ? waited - coming : 0; n > 0 && workers.size() < opts.max_handler_threads; --n)
    SpawnWorker();
  if (workers.size() < opts.max_handler_threads && !grow_armed) ArmGrow();
}

void Server::Impl::ArmGrow() {
  grow_armed = true;
  grow_timer.expires_after(kGrowAfter);
  grow_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::lock_guard lk(pool_mu);
    grow_armed = false;
    Grow();
  });
}

void Server::Impl::WorkerLoop(std::list<std::thread>::iterator self) {
  std::unique_lock lk(pool_mu);
  for (;;) {
    bool idle_too_long = false;
    while (queue.empty() && !pool_stop && !idle_too_long) {
      ++idle_workers;
      idle_too_long = pool_cv.wait_for(lk, kWorkerIdle) == std::cv_status::timeout;
      --idle_workers;
      if (wakeups > 0) --wakeups;
    }
    if (queue.empty()) {
      if (!pool_stop) {
        exited.push_back(std::move(*self));
        workers.erase(self);
      }
      return;
    }
    auto s = std::move(queue.front().session);
    queue.pop_front();
    ++busy;
    lk.unlock();
    s->Serve(false);
    s.reset();
    lk.lock();
    --busy;
  }
}

}  // namespace tools::web
