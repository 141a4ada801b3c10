/*
 * Exercises Channel and Select with real threads: hand-over, withdrawal on cancellation, draining
 * after close, and the choice between ready cases and an ended context. Where a test needs a send
 * in progress, it polls Ready(), which turns true once the value is queued, instead of sleeping
 * for a guessed time.
 */
#include "tools/concurrency/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/testing/eventually.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(Channel, UnbufferedSendReturnsOnlyAfterTheValueIsTaken) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.Send(Context::Background(), 42), ChanStatus::kOk);
    sent = true;
  });
  // The value on offer means Send is under way; it must still be waiting.
  EXPECT_TRUE(testing::Eventually([&] { return ch.Ready(); }));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(Context::Background()), 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CancelledSendWithdrawsTheValue) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled while the value is on offer and Send waits for a taker.
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(testing::Eventually([&] { return ch.Ready(); }));
    c();
  });
  EXPECT_EQ(ch.Send(ctx, 1), ChanStatus::kCancelled);
  canceller.join();
  ChanStatus st;
  // An empty result shows that the cancelled Send took its value back; otherwise a later receiver
  // would get a value whose sender was told it had failed.
  EXPECT_FALSE(ch.TryRecv(&st));
}

TEST(Channel, BufferedKeepsOrderAndCloseDrains) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Send(Context::Background(), i), ChanStatus::kOk);
  ch.Close();
  // Closing refuses new values at once, but the three queued ones still come out in order before
  // kClosed is reported.
  EXPECT_EQ(ch.Send(Context::Background(), 9), ChanStatus::kClosed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Recv(Context::Background()), i);
  ChanStatus st;
  EXPECT_FALSE(ch.Recv(Context::Background(), &st));
  EXPECT_EQ(st, ChanStatus::kClosed);
}

TEST(Channel, RecvGivesUpWhenContextEnds) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ChanStatus st;
  EXPECT_FALSE(ch.Recv(ctx, &st));
  EXPECT_EQ(st, ChanStatus::kCancelled);
  cancel();
}

TEST(Channel, SelectPicksTheReadyChannelOrTheContext) {
  Channel<int> data;
  Channel<std::string> errs;
  std::thread producer([&] { errs.Send(Context::Background(), "boom"); });
  std::string got;
  // Nothing is ever sent on data, so only the second case can fire, which gives index 1.
  int idx = Select(Context::Background(),
                   OnRecv<int>(data, [](std::optional<int>) {}),
                   OnRecv<std::string>(errs, [&](std::optional<std::string> v) { got = *v; }));
  producer.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, "boom");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(Select(ctx, OnRecv<int>(data, [](std::optional<int>) {})), -1);
  cancel();

  data.Close();
  bool closed = false;
  // A closed, drained channel counts as ready, so its case fires with nullopt rather than
  // blocking.
  EXPECT_EQ(Select(Context::Background(), OnRecv<int>(data, [&](std::optional<int> v) { closed = !v; })), 0);
  EXPECT_TRUE(closed);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch;
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ch.Send(Context::Background(), i);
    });
  std::atomic<int> received{0};
  for (int c = 0; c < 3; ++c)
    threads.emplace_back([&] {
      while (auto v = ch.Recv(Context::Background())) {
        sum += *v;
        // The consumer that counts the 6000th value closes the channel; the others, blocked in
        // Recv, then get nullopt and leave their loops. Closing any earlier could make pending
        // sends fail and lose values.
        if (++received == 3 * kPer) ch.Close();
      }
    });
  for (auto& t : threads) t.join();
  // Each producer sends 1 to 2000, which adds up to 2,001,000, so three give 6,003,000; a lost or
  // repeated value would change the sum.
  EXPECT_EQ(sum.load(), 3L * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace tools
