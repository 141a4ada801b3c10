// Round trip of one unbuffered hand-over between two threads: ping on one
// channel, pong back on another.
#include <benchmark/benchmark.h>

#include <thread>

#include "tools/concurrency/channel.hpp"

// Times an int going to an echo thread and back over two channels, first with the background
// context, then with a cancellable one, so the two results show what cancellation support costs
// per round trip.
static void BM_UnbufferedRoundTrip(benchmark::State& state) {
  tools::Channel<int> ping, pong;
  std::thread echo([&] {
    while (auto v = ping.Recv(tools::Context::Background())) pong.Send(tools::Context::Background(), *v);
  });
  for (auto _ : state) {
    ping.Send(tools::Context::Background(), 1);
    benchmark::DoNotOptimize(pong.Recv(tools::Context::Background()));
  }
  // Must precede the join: the echo thread leaves its loop only when Recv yields no value.
  ping.Close();
  echo.join();
}
// Wall time, because the measuring thread spends part of each trip blocked, which its CPU time
// would miss.
BENCHMARK(BM_UnbufferedRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

static void BM_UnbufferedRoundTripWithCancellableContext(benchmark::State& state) {
  auto [ctx, cancel] = tools::WithCancel(tools::Context::Background());
  tools::Channel<int> ping, pong;
  // The init-capture gives the thread its own named copy, as C++17 lambdas cannot capture a
  // structured binding directly.
  std::thread echo([&, c = ctx] {
    while (auto v = ping.Recv(c)) pong.Send(c, *v);
  });
  for (auto _ : state) {
    ping.Send(ctx, 1);
    benchmark::DoNotOptimize(pong.Recv(ctx));
  }
  ping.Close();
  echo.join();
  // Cancelled only after the join, so every timed trip runs with a live context.
  cancel();
}
BENCHMARK(BM_UnbufferedRoundTripWithCancellableContext)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
