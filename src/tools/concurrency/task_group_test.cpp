/*
 * Checks which error a group keeps, and that errors, throws and the parent's cancellation end its
 * context.
 */
#include "tools/concurrency/task_group.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tools {
namespace {

TEST(TaskGroup, FirstErrorCancelsTheOthers) {
  TaskGroup g(Context::Background());
  Error boom = Error::New("boom");
  g.Go([](const Context& ctx) {
    // Returns only after the other task has failed; Fail stores boom before it cancels, so "late"
    // always comes second and is dropped.
    ctx.Wait();
    return Error::New("late");
  });
  g.Go([&](const Context&) { return boom; });
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(TaskGroup, ThrowingTaskIsCaughtAndCancels) {
  TaskGroup g(Context::Background());
  g.Go([](const Context&) -> Error { throw std::runtime_error("bad"); });
  Error err = g.Wait();
  EXPECT_EQ(err.What(), "task panicked: bad");
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  g.Go([](const Context& ctx) {
    ctx.Wait();
    return Error();
  });
  cancel();
  // Cancellation alone is no error: the task returned none, so Wait has none to report.
  EXPECT_FALSE(g.Wait());
}

}  // namespace
}  // namespace tools
