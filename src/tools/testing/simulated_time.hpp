#pragma once
// A time source whose clock moves only when a test moves it: Advance runs the
// timers that fall due, in order, on the test's own thread. A test of a
// five-minute timer advances five minutes and takes no real time, and a timer
// that is not yet due cannot fire however slow the machine is.

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "tools/concurrency/time_source.hpp"

namespace tools::testing {

// Now, After and Cancel are thread-safe (the code under test may call them
// from its own threads). Advance is called by one thread at a time, and not
// from a timer's callback. Timers still pending when the source is destroyed
// are dropped without running.
class SimulatedTime final : public TimeSource {
 public:
  // Starts at a fixed point well after the clock's epoch, so that code may
  // subtract durations from Now().
  SimulatedTime();
  SimulatedTime(const SimulatedTime&) = delete;
  SimulatedTime& operator=(const SimulatedTime&) = delete;

  Clock::time_point Now() const override;
  TimerId After(Clock::duration delay, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves the clock forward by d (not below zero): runs, on the calling thread,
  // every timer due by then in the order of their deadlines (equal ones in the
  // order they were scheduled), with Now() at each timer's deadline while it
  // runs; timers those callbacks schedule run too if they fall due by then.
  // Ends with Now() at the old Now() + d.
  void Advance(Clock::duration d);

  // Timers scheduled and neither run nor cancelled.
  std::size_t Pending() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point now_;
  // Keyed by (deadline, id) so that equal deadlines run in scheduling order.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Clock::time_point> when_;
  TimerId next_ = 1;
};

}  // namespace tools::testing
