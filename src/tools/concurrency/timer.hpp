#pragma once
// One process-wide timer thread for one-shot callbacks (context deadlines,
// temporary-file removal, backoff waits). Callbacks run on the timer thread and
// must be short and non-blocking.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tools {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // The shared instance; its thread starts on first use and lives as long as the process.
  static TimerQueue& Global();

  // Runs fn once at `when`. Thread-safe.
  Id At(Clock::time_point when, std::function<void()> fn);
  Id After(Clock::duration delay, std::function<void()> fn) { return At(Clock::now() + delay, std::move(fn)); }
  // True when the timer was removed before it fired.
  bool Cancel(Id id);

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace tools
