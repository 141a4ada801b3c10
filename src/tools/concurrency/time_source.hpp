#pragma once
// Where code that reads the time or waits for it gets the time from: a steady
// clock and one-shot timers on it. The service passes RealTimeSource() from
// its wiring; tests pass a simulated one (tools/testing/simulated_time.hpp)
// and move it forward by hand, so that a timer of minutes takes no real time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tools {

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  virtual ~TimeSource() = default;

  // The current time on this source's steady clock. Thread-safe.
  virtual Clock::time_point Now() const = 0;

  // Runs fn once, when `delay` has passed on this source's clock (a delay of
  // zero or less: as soon as the source runs timers). Timers due at the same
  // time run in the order they were scheduled. Returns an id for Cancel, never
  // 0. Thread-safe.
  //
  // fn runs on the source's timer thread (real time) or on the thread that
  // advances the clock (simulated time), never under a lock of the source: it
  // may read Now() and schedule or cancel timers, but it must be short and must
  // not block, since the timers after it wait for it.
  virtual TimerId After(Clock::duration delay, std::function<void()> fn) = 0;

  // Removes a timer that has not started to run: true when it was removed
  // (fn will not run), false when it has run, is running, was cancelled
  // already, or id is 0. Does not wait for a running fn. Thread-safe.
  virtual bool Cancel(TimerId id) = 0;
};

// The real steady clock, with the timers of the process-wide timer thread
// (TimerQueue::Global()). Lives as long as the process.
TimeSource& RealTimeSource();

}  // namespace tools
