/*
 * Computes retry delays on a logistic curve and waits them out. A retry reads the delay for the
 * current attempt count, raises the count, logs, then sleeps on the policy's time source until the
 * delay passes or the context ends.
 */
#include "tools/backoff.hpp"

#include <cmath>

namespace tools {

sigmoidBackoff::sigmoidBackoff(std::chrono::nanoseconds max_timeout)
    : maxTimeout_(static_cast<double>(max_timeout.count() / 1'000'000'000) +
                  static_cast<double>(max_timeout.count() % 1'000'000'000) / 1e9),
      logger_(&DefaultLogger()),
      time_(&RealTimeSource()) {}

std::chrono::seconds sigmoidBackoff::NextDelay() const {
  // At 15 attempts p is 1, so a 5 s maximum gives 5 / 2 + 1 = 3.5, cut to 3. The added 1 keeps the
  // delay at one second even for a zero maximum.
  const double p = std::pow(2.718281828459045, -c1_ * (attempts_ - c2_));
  const double t = maxTimeout_ / (p + 1) + 1;
  return std::chrono::seconds(static_cast<long long>(std::trunc(t)));
}

Error sigmoidBackoff::BackoffRetry(const Context& ctx) {
  const auto delay = NextDelay();
  // Counted before the wait, so a cancelled wait moves along the curve too.
  attempts_ += 1;
  if (logger_) {
    // The wait must not wait for the log line (the logger may itself be
    // waiting on the broker this loop is retrying).
    LogRelay::Global().Log(logger_, ctx, Level::kInfo, Sprintf("Retrying in %s\n", delay));
  }
  if (Error err = Sleep(ctx, delay, *time_)) return Wrap(err, "tools sigmoidBackoff BackoffRetry Done failed");
  return {};
}

BackoffOption BackoffWithLogger(ContextLogger* logger) {
  return [logger](sigmoidBackoff& b) { b.SetLogger(logger); };
}

BackoffOption BackoffWithTime(TimeSource& time) {
  return [&time](sigmoidBackoff& b) { b.SetTime(time); };
}

std::unique_ptr<sigmoidBackoff> NewBackoff(std::chrono::nanoseconds max, std::initializer_list<BackoffOption> options) {
  auto b = std::make_unique<sigmoidBackoff>(max);
  for (const auto& opt : options) opt(*b);
  return b;
}

}  // namespace tools
