/*
 * Puts the process-wide timer queue behind the TimeSource interface, so that callers take real and
 * simulated time in the same way.
 */
#include "tools/concurrency/time_source.hpp"

#include "tools/concurrency/timer.hpp"

namespace tools {

namespace {

class RealTime final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  TimerId After(Clock::duration delay, std::function<void()> fn) override {
    return TimerQueue::Global().After(delay, std::move(fn));
  }
  // Queue ids start at 1, so 0 can be refused without going to the queue.
  bool Cancel(TimerId id) override { return id != 0 && TimerQueue::Global().Cancel(id); }
};

}  // namespace

TimeSource& RealTimeSource() {
  // Never destroyed, like the timer queue behind it.
  static RealTime* source = new RealTime;
  return *source;
}

}  // namespace tools
