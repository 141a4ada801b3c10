/*
 * Checks on the real clock that a timer runs late enough and on another thread, and what Cancel
 * reports before and after.
 */
#include "tools/concurrency/time_source.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tools/testing/eventually.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(RealTimeSourceTest, RunsTimersOnItsOwnThreadAfterTheirDelay) {
  TimeSource& time = RealTimeSource();
  // Read before the timer is armed, so the measured span cannot be shorter than the delay.
  const auto start = time.Now();
  std::promise<std::pair<TimeSource::Clock::time_point, std::thread::id>> fired;
  const auto id = time.After(20ms, [&] { fired.set_value({time.Now(), std::this_thread::get_id()}); });
  const auto never = time.After(1h, [] { ADD_FAILURE() << "a cancelled timer ran"; });
  EXPECT_TRUE(time.Cancel(never));

  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(testing::kMaxTestWait), std::future_status::ready);
  const auto [when, thread] = f.get();
  EXPECT_GE(when - start, 20ms);
  EXPECT_NE(thread, std::this_thread::get_id());
  // The queue forgets a timer before it runs it, so the id is already unknown here.
  EXPECT_FALSE(time.Cancel(id)) << "it has run";
  EXPECT_FALSE(time.Cancel(0));
}

}  // namespace
}  // namespace tools
