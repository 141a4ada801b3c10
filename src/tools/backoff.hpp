#pragma once
// The one retry delay policy: whole-second delays along a logistic curve, about
// 1 s for the first dozen waits, rising steeply around the fifteenth, then flat at
// the maximum. A policy belongs to one retry loop (not thread-safe); take a new
// one for every run of retries.

#include <chrono>
#include <functional>
#include <memory>

#include "tools/concurrency/context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools {

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits for the next delay. No error when the delay passed; the context's error
  // wrapped with "tools sigmoidBackoff BackoffRetry Done failed" when ctx ended
  // first (at once for a context that is already done).
  virtual Error BackoffRetry(const Context& ctx) = 0;
};

class sigmoidBackoff final : public Backoff {
 public:
  explicit sigmoidBackoff(std::chrono::nanoseconds max_timeout);
  Error BackoffRetry(const Context& ctx) override;

  // The delay the next call will wait (whole seconds, at least 1 s).
  std::chrono::seconds NextDelay() const;
  double Attempts() const { return attempts_; }
  // Counts one wait without waiting, for loops that wait for the delay
  // together with other events themselves.
  void Advance() { attempts_ += 1; }
  void SetLogger(ContextLogger* logger) { logger_ = logger; }
  void SetTime(TimeSource& time) { time_ = &time; }

 private:
  double attempts_ = 0;
  double maxTimeout_;  // seconds
  double c1_ = 0.5;
  double c2_ = 15;
  ContextLogger* logger_;
  TimeSource* time_;
};

using BackoffOption = std::function<void(sigmoidBackoff&)>;

// A null logger switches the "Retrying in" line off. The logger must outlive the
// policy and the log lines it starts.
BackoffOption BackoffWithLogger(ContextLogger* logger);
// The delays pass on `time` (RealTimeSource() by default), which must outlive
// the policy.
BackoffOption BackoffWithTime(TimeSource& time);

// max: the ceiling of the delays (fractions of a second count). The default
// logger is tools::DefaultLogger().
std::unique_ptr<sigmoidBackoff> NewBackoff(std::chrono::nanoseconds max,
                                           std::initializer_list<BackoffOption> options = {});

}  // namespace tools
