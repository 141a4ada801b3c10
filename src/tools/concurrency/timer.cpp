#include "tools/concurrency/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tools {

struct TimerQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by (deadline, id) so that equal deadlines fire in creation order.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> timers;
  std::map<Id, Clock::time_point> when;
  Id next = 1;
  bool stop = false;
  std::thread thread;

  void Loop() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (timers.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = timers.begin();
      if (it->first.first > Clock::now()) {
        // A copy: Cancel may erase the node while the wait has the lock released.
        const Clock::time_point next = it->first.first;
        cv.wait_until(lk, next);
        continue;
      }
      auto fn = std::move(it->second);
      when.erase(it->first.second);
      timers.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }
};

TimerQueue::TimerQueue() : state_(new State) {
  state_->thread = std::thread([s = state_] { s->Loop(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
  delete state_;
}

TimerQueue& TimerQueue::Global() {
  // Never destroyed: callbacks may still be scheduled while statics are torn down.
  static TimerQueue* q = new TimerQueue;
  return *q;
}

TimerQueue::Id TimerQueue::At(Clock::time_point t, std::function<void()> fn) {
  std::lock_guard lk(state_->mu);
  Id id = state_->next++;
  bool first = state_->timers.empty() || t < state_->timers.begin()->first.first;
  state_->timers.emplace(std::make_pair(t, id), std::move(fn));
  state_->when.emplace(id, t);
  if (first) state_->cv.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lk(state_->mu);
  auto w = state_->when.find(id);
  if (w == state_->when.end()) return false;
  auto it = state_->timers.find({w->second, id});
  dropped = std::move(it->second);
  state_->timers.erase(it);
  state_->when.erase(w);
  return true;
}

}  // namespace tools
