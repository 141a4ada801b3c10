/*
 * Schedules named timers on a SimulatedTime and moves its clock by hand, then compares the order
 * and clock readings that a Trace collected. Callbacks run inside Advance on the test's own
 * thread, so the trace needs no lock and no test waits for real time.
 */
#include "tools/testing/simulated_time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::testing {
namespace {

using namespace std::chrono_literals;

// What ran, with the clock's reading (from the start) when it did.
struct Trace {
  explicit Trace(SimulatedTime& t) : time(t), start(t.Now()) {}

  SimulatedTime& time;
  const TimeSource::Clock::time_point start;
  std::vector<std::string> ran;

  // The callback keeps a pointer to this Trace, which must therefore outlive any Advance that can
  // run it. Dividing by 1ms gives whole milliseconds, as in "a@10".
  std::function<void()> Mark(std::string name) {
    return [this, name] { ran.push_back(name + "@" + std::to_string((time.Now() - start) / 1ms)); };
  }
};

TEST(SimulatedTimeTest, AdvanceRunsWhatFallsDueInDeadlineOrderAtItsDeadline) {
  SimulatedTime time;
  Trace t{time};
  time.After(30ms, t.Mark("c"));
  time.After(10ms, t.Mark("a"));
  time.After(30ms, t.Mark("d"));  // same deadline as c: after it
  time.After(-5ms, t.Mark("now"));
  time.After(31ms, t.Mark("late"));

  // Moving by zero still runs what is due: the delay of -5ms was raised to zero.
  time.Advance(0ms);
  EXPECT_EQ(t.ran, (std::vector<std::string>{"now@0"}));
  // Passes the deadline at 10 but not those at 30; the clock then rests at 29, not at the last
  // timer run.
  time.Advance(29ms);
  EXPECT_EQ(t.ran, (std::vector<std::string>{"now@0", "a@10"}));
  EXPECT_EQ(time.Now() - t.start, 29ms);
  time.Advance(1ms);  // a deadline reached exactly is due
  EXPECT_EQ(t.ran, (std::vector<std::string>{"now@0", "a@10", "c@30", "d@30"}));
  EXPECT_EQ(time.Pending(), 1u);
  time.Advance(-1h);  // the clock never goes back
  EXPECT_EQ(time.Now() - t.start, 30ms);
  time.Advance(1h);
  EXPECT_EQ(t.ran.back(), "late@31");
  EXPECT_EQ(time.Now() - t.start, 1h + 30ms);
}

TEST(SimulatedTimeTest, CancelledTimersNeverRun) {
  SimulatedTime time;
  Trace t{time};
  const auto gone = time.After(10ms, t.Mark("gone"));
  const auto kept = time.After(10ms, t.Mark("kept"));
  EXPECT_TRUE(time.Cancel(gone));
  EXPECT_FALSE(time.Cancel(gone));
  // Ids start at 1, so 0 names no timer.
  EXPECT_FALSE(time.Cancel(0));
  time.Advance(10ms);
  EXPECT_EQ(t.ran, (std::vector<std::string>{"kept@10"}));
  EXPECT_FALSE(time.Cancel(kept)) << "it has run";
  EXPECT_EQ(time.Pending(), 0u);
}

TEST(SimulatedTimeTest, TimersScheduledOrCancelledByATimerTakeEffectInTheSameAdvance) {
  SimulatedTime time;
  Trace t{time};
  // Captured by reference, because its id is known only after the callback that cancels it has
  // been scheduled.
  TimeSource::TimerId victim = 0;
  time.After(10ms, [&] {
    t.Mark("first")();
    time.After(5ms, t.Mark("child"));     // due at 15: inside this advance
    time.After(0ms, t.Mark("at-once"));   // due at 10: before the timer scheduled for 12
    time.After(50ms, t.Mark("outside"));  // due at 60: beyond it
    EXPECT_TRUE(time.Cancel(victim));
  });
  time.After(12ms, t.Mark("twelve"));
  victim = time.After(14ms, t.Mark("victim"));

  time.Advance(20ms);
  EXPECT_EQ(t.ran, (std::vector<std::string>{"first@10", "at-once@10", "twelve@12", "child@15"}));
  EXPECT_EQ(time.Pending(), 1u);
  // Moves from 20 to 60, exactly the deadline of the timer set at 10 with a delay of 50.
  time.Advance(40ms);
  EXPECT_EQ(t.ran.back(), "outside@60");
}

}  // namespace
}  // namespace tools::testing
