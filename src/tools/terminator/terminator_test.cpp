/*
 * Drives Terminator with real threads and short real delays, and judges it by the error Wait
 * returns, the calls its hooks made and the lines a RecordingLogger kept. The in-process tests use
 * Trigger in place of a signal. The signal path runs in a child process, which reports its result
 * through its exit code.
 */
#include "tools/terminator/terminator.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"

namespace tools::terminator {
namespace {

using namespace std::chrono_literals;

using testing::RecordingLogger;

// Strips the measured duration out of a "finished termination in X (" line.
std::string Shape(const std::string& line) {
  // The a + 4 keeps " in " itself, so "termination in 1.2ms (out of maximum 10s)" becomes
  // "termination in T (out of maximum 10s)"; a line lacking either marker comes back unchanged.
  auto a = line.find(" in "), b = line.find(" (out of");
  if (a == std::string::npos || b == std::string::npos) return line;
  return line.substr(0, a + 4) + "T" + line.substr(b);
}

TEST(Terminator, RunsHooksByOrderAfterTheAppContextEnds) {
  RecordingLogger log;
  Terminator term(Context::Background(), log);
  std::mutex mu;
  std::vector<std::string> calls;
  // Makes a hook that appends its own copy of the text; mu is needed because each hook runs on its
  // own thread.
  auto record = [&](std::string what) {
    return [&, what](const Context&) {
      std::lock_guard lk(mu);
      calls.push_back(what);
    };
  };
  // Registered as 2, 1, 3, so the calls expected below show sorting by order number, not by
  // registration.
  term.RegisterHook({"httpServer", 2, 10s, record("http")});
  term.RegisterHook({"serviceRegistry", 1, 10s, record("registry")});
  term.RegisterHook({" ", 3, 0s, record("nameless")});
  // Derived from the termination context, so Trigger ends it too and Wait starts the hooks at
  // once.
  auto [app, cancel] = WithCancel(term.Ctx());
  term.Trigger();
  EXPECT_TRUE(app.Done());
  EXPECT_FALSE(term.Wait(app, 30s));
  EXPECT_EQ(calls, (std::vector<std::string>{"registry", "http", "nameless"}));
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Shape(lines[0]),
            "registered hook finished termination in T (out of maximum 10s) for component: \"serviceRegistry\" (order: 1)");
  EXPECT_EQ(Shape(lines[2]), "registered hook finished termination in T (out of maximum 1m0s) for nameless component (order: 3)");
  cancel();
}

TEST(Terminator, HookTimeoutIsLoggedAndTheSequenceMovesOn) {
  RecordingLogger log;
  // Declared before the terminator, whose destructor joins the hook that still reads it.
  std::atomic<bool> release{false};
  Terminator term(Context::Background(), log);
  term.RegisterHook({"slow", 1, 50ms, [&](const Context&) {
                       // Stands for a hook busy past its limit, deaf to the context.
                       while (!release) std::this_thread::sleep_for(1ms);
                     }});
  bool second_ran = false;
  term.RegisterHook({"next", 2, 1s, [&](const Context&) { second_ran = true; }});
  term.Trigger();
  // An overrun hook costs only its own 50 ms of the 5 s limit and is no error for Wait.
  EXPECT_FALSE(term.Wait(term.Ctx(), 5s));
  EXPECT_TRUE(second_ran);
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_EQ(log.Messages().front(), "registered hook timed out after 50ms for component: \"slow\" (order: 1)");
  release = true;  // the destructor joins the hook that overran
}

TEST(Terminator, ThrowingHookIsReportedThenCountsAsFinished) {
  RecordingLogger log;
  Terminator term(Context::Background(), log);
  term.RegisterHook({"bad", 1, 1s, [](const Context&) { throw std::runtime_error("boom"); }});
  term.Trigger();
  EXPECT_FALSE(term.Wait(term.Ctx(), 5s));
  auto lines = log.Messages();
  // The panic line precedes the finished line because the hook thread logs it before signalling
  // that it is done.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("registered hook panicked after "), std::string::npos);
  EXPECT_NE(lines[0].find("for component: \"bad\" (order: 1), recovered: boom"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("registered hook finished termination in ", 0), 0u);
}

TEST(Terminator, OverallLimitExpires) {
  RecordingLogger log;
  std::atomic<bool> release{false};
  Terminator term(Context::Background(), log);
  term.RegisterHook({"stuck", 1, 10s, [&](const Context&) {
                       // Stands for a hook stuck in work that ignores the context.
                       while (!release) std::this_thread::sleep_for(1ms);
                     }});
  term.Trigger();
  // The hook's own 10 s have not passed at 100 ms, so the error comes from the overall limit.
  Error err = term.Wait(term.Ctx(), 100ms);
  EXPECT_EQ(err.What(), "termination timed out after 100ms");
  release = true;  // the destructor joins the sequence and the hook
}

// In a child process of its own: a process-directed signal goes to any thread
// that does not block it, and the test binary's other threads do not.
void SignalThenDestroy() {
  // Must precede the watcher, which inherits the mask; an unblocked SIGTERM would kill the child
  // by default.
  BlockTerminationSignals();
  RecordingLogger log;
  const auto start = std::chrono::steady_clock::now();
  bool cancelled = false;
  {
    Terminator term(Context::Background(), log);
    term.WatchSignals();
    if (::kill(::getpid(), SIGTERM) != 0) std::_Exit(2);
    cancelled = tools::testing::Eventually([&] { return term.Ctx().Done(); });
  }
  // Taken after the terminator is gone, so it includes joining the watcher, which checks for a
  // stop at least every 100 ms.
  const bool prompt = std::chrono::steady_clock::now() - start < 2s;
  std::_Exit(cancelled && prompt ? 0 : 1);
}

TEST(Terminator, SignalCancelsAndTheWatcherStopsWithItsOwner) {
  // This style runs the test binary afresh for the child instead of continuing in a bare fork of a
  // possibly threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalThenDestroy(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tools::terminator
