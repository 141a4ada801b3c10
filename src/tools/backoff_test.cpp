#include "tools/backoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

// Delay before call n (attempts before the call), for the two maxima in use and
// the fractional one.
struct DelayCase {
  std::chrono::milliseconds max;
  int n;
  int seconds;
};
class BackoffDelayTest : public ::testing::TestWithParam<DelayCase> {};
TEST_P(BackoffDelayTest, FollowsTheCurve) {
  auto b = NewBackoff(GetParam().max, {BackoffWithLogger(nullptr)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (int i = 0; i < GetParam().n; ++i) (void)b->BackoffRetry(ctx);  // cancelled: returns at once
  EXPECT_EQ(b->NextDelay().count(), GetParam().seconds);
}
INSTANTIATE_TEST_SUITE_P(
    Table, BackoffDelayTest,
    ::testing::Values(DelayCase{5000ms, 0, 1}, DelayCase{5000ms, 9, 1}, DelayCase{5000ms, 13, 2},
                      DelayCase{5000ms, 15, 3}, DelayCase{5000ms, 16, 4}, DelayCase{5000ms, 18, 5},
                      DelayCase{5000ms, 88, 5}, DelayCase{5000ms, 89, 6}, DelayCase{15000ms, 10, 2},
                      DelayCase{15000ms, 12, 3}, DelayCase{15000ms, 13, 5}, DelayCase{15000ms, 15, 8},
                      DelayCase{15000ms, 17, 11}, DelayCase{15000ms, 19, 14}, DelayCase{15000ms, 21, 15},
                      DelayCase{15000ms, 89, 16}, DelayCase{2500ms, 0, 1}, DelayCase{2500ms, 60, 3},
                      DelayCase{0ms, 0, 1}, DelayCase{0ms, 100, 1}));

TEST(Backoff, CancelledContextReturnsAtOnceButStillCountsAndLogs) {
  testing::RecordingLogger log;
  auto b = NewBackoff(5s, {BackoffWithLogger(&log)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto start = std::chrono::steady_clock::now();
  Error err = b->BackoffRetry(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(err.What(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  EXPECT_EQ(b->Attempts(), 1);
  EXPECT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"info Retrying in 1s\n"});
}

// The delay passes on the policy's time source: a wait of a second takes no
// real time, and ends neither before the second nor after the context.
TEST(Backoff, WaitsTheDelayAndCancellationCutsItShort) {
  testing::SimulatedTime time;
  auto b = NewBackoff(5s, {BackoffWithLogger(nullptr), BackoffWithTime(time)});
  std::atomic<bool> done{false};
  Error err = ErrCanceled;
  std::thread waiter([&] {
    err = b->BackoffRetry(Context::Background());
    done = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return time.Pending() == 1; }));
  time.Advance(1s - 1ms);
  EXPECT_FALSE(done);
  time.Advance(1ms);
  waiter.join();
  EXPECT_FALSE(err);

  // The second delay is a second too; a context of 50 ms on the same clock ends it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms, time);
  std::thread cut([&] { err = b->BackoffRetry(ctx); });
  ASSERT_TRUE(testing::Eventually([&] { return time.Pending() == 2; }));
  time.Advance(50ms);
  cut.join();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_EQ(time.Pending(), 0u);
  cancel();
}

}  // namespace
}  // namespace tools
