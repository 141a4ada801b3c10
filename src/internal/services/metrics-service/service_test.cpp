#include "internal/services/metrics-service/service.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"

namespace internal::services::metrics_service {
namespace {

using namespace std::chrono_literals;

// The process's own CPU seconds, as the kernel counts them.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(MetricsService, FirstCpuFigureIsZeroThenTheLoadSinceTheLastCall) {
  ::tools::testing::RecordingLogger log;
  auto s = Service::NewService(log);
  const double cpu_before = ProcessCpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto first = s->DoStats(::tools::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Cpu, 0);
  EXPECT_GT(first->Memory, 0);
  EXPECT_LT(first->Memory, 100);
  // Burn one processor for a while; on a busy machine it gets what it gets, so
  // the figure is compared with what the process really used.
  auto until = std::chrono::steady_clock::now() + 500ms;
  volatile double sink = 0;
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  auto second = s->DoStats(::tools::Context::Background());
  const double used = ProcessCpuSeconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  ASSERT_TRUE(second);
  EXPECT_NEAR(second->Cpu, 100 * used / wall, 25);  // the kernel counts in clock ticks
  EXPECT_GT(second->Cpu, 10);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MetricsService, UnopenableStatisticsAreLoggedAndFailEachCall) {
  ::tools::testing::RecordingLogger log;
  auto s = Service::NewService(log, {"/nonexistent/stat", "/proc/meminfo"});
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0].rfind("metrics_service NewService NewProcess failed: ", 0), 0u);
  auto r = s->DoStats(::tools::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("metrics_service Service DoStats NewProcess failed: ", 0), 0u);
}

TEST(MetricsService, UnreadableMemoryIsLoggedAndReportedAsZero) {
  ::tools::testing::RecordingLogger log;
  auto s = Service::NewService(log, {"/proc/self/stat", "/nonexistent/meminfo"});
  auto r = s->DoStats(::tools::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Memory, 0);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0].rfind("metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: ", 0), 0u);
}

}  // namespace
}  // namespace internal::services::metrics_service

namespace internal::services::metrics_service {
namespace {

// Logs nothing; checks at every record that the service answers another
// caller meanwhile, which it cannot while its lock is held.
class ReentrantLogger final : public ::tools::ContextLogger {
 public:
  std::shared_ptr<Service> service;
  std::atomic<int> records{0}, blocked{0};
  std::vector<std::thread> waiters;  // joined by the test once the outer call returned
  std::thread::id outer = std::this_thread::get_id();

  void LogWithCtx(const ::tools::Context&, ::tools::Level, std::string) override {
    ++records;
    if (std::this_thread::get_id() != outer) return;  // the probe's own records
    auto done = std::make_shared<std::atomic<bool>>(false);
    waiters.emplace_back([s = service, done] {
      (void)s->DoStats(::tools::Context::Background());  // the figures do not matter here
      *done = true;
    });
    if (!::tools::testing::Eventually([&] { return done->load(); })) ++blocked;
  }
};

TEST(MetricsService, LogsNothingWhileHoldingItsLock) {
  // A stat file the statistics open but cannot read a CPU figure from, so
  // every call logs an error.
  const std::string stat = ::testing::TempDir() + "/metrics-short-stat";
  {
    std::ofstream out(stat);
    out << "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n";
  }
  ReentrantLogger log;
  log.service = Service::NewService(log, {stat, "/proc/meminfo"});
  ASSERT_TRUE(log.service->DoStats(::tools::Context::Background()));
  for (auto& t : log.waiters) t.join();
  EXPECT_GT(log.records.load(), 0);
  EXPECT_EQ(log.blocked.load(), 0);
  std::remove(stat.c_str());
}

}  // namespace
}  // namespace internal::services::metrics_service
