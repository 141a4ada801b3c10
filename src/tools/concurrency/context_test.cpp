#include "tools/concurrency/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "tools/testing/eventually.hpp"
#include "tools/testing/simulated_time.hpp"
#include "tools/testing/threads.hpp"
#include "tools/tracing/trace.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesTheWholeSubtreeButNotTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child.WithValue("k", 1), 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  cancel_gc();
}

TEST(Context, CancellingParentFirstPropagatesItsError) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(parent);
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.Err().What(), "context deadline exceeded");
  cancel();
  cancel_child();
}

TEST(Context, CancelWakesEveryWaiterAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woken{0};
  std::array<std::atomic<pid_t>, 8> tids{};
  std::vector<std::thread> waiters;
  for (auto& tid : tids)
    waiters.emplace_back([&, c = ctx] {
      tid = testing::ThisThreadId();
      c.Wait();  // the only call that blocks after the id is set
      ++woken;
    });
  // Every waiter is asleep in Wait before the cancel, so that the cancel is
  // what wakes them.
  EXPECT_TRUE(testing::Eventually([&] {
    return std::all_of(tids.begin(), tids.end(), [](const auto& t) { return testing::Blocked(t); });
  }));
  EXPECT_EQ(woken.load(), 0);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
}

TEST(Context, DeadlineIsInheritedAndTheEarlierOneWins) {
  auto [outer, c1] = WithTimeout(Context::Background(), 50ms);
  auto [inner, c2] = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_FALSE(Context::Background().Deadline());
  auto [past, c3] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  c1();
  c2();
  c3();
}

// A timeout on a simulated source ends the child only when that source's
// clock passes it, however long the test really takes; the parent, the
// returned function or a timeout of zero end it as with real time.
TEST(Context, TimeoutOnAGivenTimeSource) {
  tools::testing::SimulatedTime time;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, 10s, time);
  EXPECT_FALSE(ctx.Deadline());  // a simulated deadline is no point on the steady clock
  time.Advance(10s - 1ns);
  EXPECT_FALSE(ctx.Done());
  time.Advance(1ns);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());

  auto [by_parent, c2] = WithTimeout(parent, 1s, time);
  auto [by_cancel, c3] = WithTimeout(parent, 1s, time);
  c3();
  EXPECT_TRUE(Is(by_cancel.Err(), ErrCanceled));
  cancel_parent();
  EXPECT_TRUE(Is(by_parent.Err(), ErrCanceled));
  c2();
  EXPECT_EQ(time.Pending(), 0u);  // an ended child leaves no timer behind

  auto [at_once, c4] = WithTimeout(Context::Background(), 0s, time);
  EXPECT_TRUE(Is(at_once.Err(), ErrDeadlineExceeded));
  cancel();
  c4();
}

// Sleep on a simulated source returns when the test advances the clock past
// the duration, or with the context's error when the context ends first.
TEST(Context, SleepOnAGivenTimeSource) {
  tools::testing::SimulatedTime time;
  std::atomic<bool> slept{false};
  Error result = ErrCanceled;
  std::thread sleeper([&] {
    result = Sleep(Context::Background(), 5s, time);
    slept = true;
  });
  // The sleep's timer is armed before the clock moves.
  ASSERT_TRUE(tools::testing::Eventually([&] { return time.Pending() == 1; }));
  time.Advance(5s - 1ms);
  EXPECT_FALSE(slept);
  time.Advance(1ms);
  sleeper.join();
  EXPECT_FALSE(result);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread cancelled([&] { result = Sleep(ctx, 1h, time); });
  ASSERT_TRUE(tools::testing::Eventually([&] { return time.Pending() == 1; }));
  cancel();
  cancelled.join();
  EXPECT_TRUE(Is(result, ErrCanceled));
  EXPECT_EQ(time.Pending(), 0u);
  EXPECT_TRUE(Is(Sleep(ctx, 1s, time), ErrCanceled));  // done already: at once
  EXPECT_FALSE(Sleep(Context::Background(), 1ms));     // the real clock by default
}

TEST(Context, ValuesAndSpanAreFoundUpTheChain) {
  auto span =
      std::make_shared<trace::Span>("s", trace::SpanKind::kInternal, trace::SpanContext{}, trace::SpanId{}, true);
  Context c = Context::Background().WithValue("a", std::string("x")).WithSpan(span).WithValue("b", 2);
  auto [child, cancel] = WithCancel(c);
  ASSERT_NE(child.ValueAs<std::string>("a"), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>("a"), "x");
  EXPECT_EQ(*child.ValueAs<int>("b"), 2);
  EXPECT_EQ(child.ValueAs<int>("a"), nullptr);  // wrong type
  EXPECT_EQ(child.Value("missing"), nullptr);
  EXPECT_EQ(child.Span(), span);
  EXPECT_EQ(Context::Background().Span(), nullptr);
  cancel();
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background().WithValue("k", 5));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.ValueAs<int>("k"), 5);
}

TEST(Context, StopCallbacksRunOnceSeeTheCauseAndEndWithTheirScope) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, 1h);
  int ran = 0, removed = 0;
  Error seen;
  std::stop_callback counted(ctx.Token(), [&, c = ctx] {
    ++ran;
    seen = c.Err();
  });
  {
    std::stop_callback gone(ctx.Token(), [&] { ++removed; });
  }
  cancel_parent();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(Is(seen, ErrCanceled));
  std::stop_callback late(ctx.Token(), [&] { ++ran; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(Context::Background().Token().stop_possible());
  EXPECT_FALSE(WithoutCancel(ctx).Token().stop_possible());
}

TEST(Context, ACallbackMayDropTheLastHandleOfItsContext) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto child = std::make_unique<std::pair<Context, CancelFunc>>(WithCancel(parent));
  bool ran = false;
  auto cb = std::make_unique<std::stop_callback<std::function<void()>>>(child->first.Token(), [&] {
    ran = true;
    child.reset();
  });
  cancel_parent();
  EXPECT_TRUE(ran);
  EXPECT_EQ(child, nullptr);
}

}  // namespace
}  // namespace tools
