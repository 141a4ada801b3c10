#pragma once
// Waiting in tests for something another thread or process brings about:
// against a deadline instead of sleeping for a guessed while, by waiting on
// the object that knows (with a WaitBound) or, where nothing can be waited
// on, by polling a condition (Eventually).

#include <chrono>
#include <thread>
#include <tuple>

#include "tools/concurrency/context.hpp"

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

// The bound of a test's wait on something that blocks with a Context (such as
// web::Server::WaitOpenConnections): a context that ends after `limit`, or
// when this object goes. Passed as a temporary, it lasts the call:
//   EXPECT_TRUE(server.WaitOpenConnections(WaitBound(), 0));
class WaitBound {
 public:
  explicit WaitBound(std::chrono::milliseconds limit = kMaxTestWait) {
    std::tie(ctx_, cancel_) = WithTimeout(Context(), limit);
  }
  ~WaitBound() { cancel_(); }
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

  operator const Context&() const { return ctx_; }  // NOLINT: implicit by design

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace tools::testing
