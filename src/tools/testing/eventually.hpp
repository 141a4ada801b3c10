#pragma once
// Waiting in tests for something another thread or process brings about: the
// condition is polled against a deadline instead of sleeping for a guessed
// while.

#include <chrono>
#include <thread>

namespace tools::testing {

// The one bound on a test's wait for an event, here and in the doubles that
// wait (RecordingLogger). Generous: it is reached only when something is
// wrong, and a busy two-core machine can be slow.
inline constexpr std::chrono::seconds kMaxTestWait{30};

// Polls cond every 5 ms until it holds (true) or `limit` has passed (then the
// last answer of cond).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = kMaxTestWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tools::testing
