#include "tools/backoff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/testing/logger.hpp"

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

TEST(Backoff, WaitsTheDelayAndCancellationCutsItShort) {
  auto b = NewBackoff(5s, {BackoffWithLogger(nullptr)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->BackoffRetry(Context::Background()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  start = std::chrono::steady_clock::now();
  Error err = b->BackoffRetry(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace tools
