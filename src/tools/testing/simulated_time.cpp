/*
 * Keeps pending timers in two maps that change together under one mutex: timers_, sorted for
 * Advance, and when_, which gives Cancel the deadline it needs to build the key. Callbacks run
 * with the mutex released, so they may call back into the source.
 */
#include "tools/testing/simulated_time.hpp"

#include <algorithm>

namespace tools::testing {

SimulatedTime::SimulatedTime() : now_(Clock::time_point() + std::chrono::hours(24 * 365)) {}

TimeSource::Clock::time_point SimulatedTime::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

TimeSource::TimerId SimulatedTime::After(Clock::duration delay, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const TimerId id = next_++;
  const Clock::time_point when = now_ + std::max(delay, Clock::duration::zero());
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  when_.emplace(id, when);
  return id;
}

bool SimulatedTime::Cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own what cancels timers
  std::lock_guard lk(mu_);
  auto w = when_.find(id);
  if (w == when_.end()) return false;
  auto it = timers_.find({w->second, id});
  dropped = std::move(it->second);
  timers_.erase(it);
  when_.erase(w);
  return true;
}

void SimulatedTime::Advance(Clock::duration d) {
  std::unique_lock lk(mu_);
  const Clock::time_point until = now_ + std::max(d, Clock::duration::zero());
  for (;;) {
    // Starts from the front each round, since a callback may have added or cancelled timers
    // meanwhile.
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > until) break;
    now_ = std::max(now_, it->first.first);
    std::function<void()> fn = std::move(it->second);
    // Both entries go before the callback runs, so a timer that cancels itself gets false. The id
    // is read through the iterator, so timers_ is erased last.
    when_.erase(it->first.second);
    timers_.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;  // its captures go before the lock is taken again
    lk.lock();
  }
  now_ = until;
}

std::size_t SimulatedTime::Pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace tools::testing
