#include "tools/logging/hooks/shipper.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace tools::logging::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A broker stand-in: takes at most `room` unconfirmed records while up, and
// confirms on demand (or at once with auto_confirm).
class FakeSink final : public Sink {
 public:
  std::size_t Offer(std::span<std::string> records) override {
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (!up_) return 0;
      while (n < records.size() && taken_.size() - confirmed_ < room_) taken_.push_back(std::move(records[n++]));
      if (auto_confirm_) confirmed_ = taken_.size();
    }
    return n;
  }
  std::uint64_t ConfirmedThrough() const override {
    std::lock_guard lk(mu_);
    return confirmed_;
  }
  bool Up() const override {
    std::lock_guard lk(mu_);
    return up_;
  }
  bool Gone() const override { return false; }

  void SetUp(bool up) {
    {
      std::lock_guard lk(mu_);
      up_ = up;
    }
  }
  void SetAutoConfirm(bool on) {
    {
      std::lock_guard lk(mu_);
      auto_confirm_ = on;
      if (on) confirmed_ = taken_.size();
    }
  }
  // What the broker confirmed, in the order it took it.
  std::vector<std::string> Confirmed() const {
    std::lock_guard lk(mu_);
    return {taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(confirmed_)};
  }
  std::size_t ConfirmedCount() const {
    std::lock_guard lk(mu_);
    return confirmed_;
  }
  std::size_t Taken() const {
    std::lock_guard lk(mu_);
    return taken_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> taken_;
  std::size_t confirmed_ = 0;
  std::size_t room_ = 64;
  bool up_ = true;
  bool auto_confirm_ = true;
};

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class ShipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shipper-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Shipper> Start(std::shared_ptr<FakeSink> sink, Shipper::Options opts = {}) {
    opts.stats = &stats_;
    auto spool = Spool::Open(dir_);
    EXPECT_TRUE(spool) << spool.error().What();
    return std::make_unique<Shipper>(std::move(*spool), std::move(sink), std::move(opts));
  }
  static std::vector<std::string> Numbered(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("line " + std::to_string(i) + "\n");
    return v;
  }
  fs::path dir_;
  ShippingStats stats_;
};

TEST_F(ShipperTest, ShipsEveryRecordInOrderFromManyThreads) {
  auto sink = std::make_shared<FakeSink>();
  auto shipper = Start(sink);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) shipper->Enqueue("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == kThreads * kEach; }));
  // Each thread's records arrive in the order it logged them.
  std::vector<int> next(kThreads, 0);
  for (const auto& r : sink->Confirmed()) {
    const int t = r[1] - '0';
    EXPECT_EQ(r, "t" + std::to_string(t) + " " + std::to_string(next[t]++) + "\n");
  }
  EXPECT_TRUE(Eventually([&] { return stats_.shipped.load() == kThreads * kEach && stats_.disk_bytes.load() == 0; }));
  EXPECT_TRUE(stats_.up.load());
}

TEST_F(ShipperTest, OutageNeverHoldsTheCallerAndLosesNothing) {
  auto sink = std::make_shared<FakeSink>();
  Shipper::Options opts;
  opts.max_memory_bytes = 1024;  // most records take the caller's own way to disk
  auto shipper = Start(sink, opts);
  sink->SetUp(false);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : Numbered(0, 5000)) shipper->Enqueue(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(Eventually([&] { return stats_.disk_bytes.load() > 0 && !stats_.up.load(); }));
  EXPECT_EQ(sink->Taken(), 0u);
  sink->SetUp(true);
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 5000; }));
  EXPECT_EQ(sink->Confirmed(), Numbered(0, 5000));
  EXPECT_EQ(stats_.dropped.load(), 0u);
}

TEST_F(ShipperTest, UnconfirmedRecordsAreShippedByTheNextRun) {
  {
    auto sink = std::make_shared<FakeSink>();
    sink->SetAutoConfirm(false);
    auto shipper = Start(sink);
    for (const auto& r : Numbered(0, 10)) shipper->Enqueue(r);
    ASSERT_TRUE(Eventually([&] { return sink->Taken() == 10; }));
    sink->SetAutoConfirm(true);  // the first ten are confirmed...
    ASSERT_TRUE(Eventually([&] { return stats_.shipped.load() == 10; }));
    sink->SetAutoConfirm(false);
    for (const auto& r : Numbered(10, 30)) shipper->Enqueue(r);  // ...the rest never are
    ASSERT_TRUE(Eventually([&] { return sink->Taken() == 30; }));
    const auto start = std::chrono::steady_clock::now();
    shipper->Stop(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  auto sink = std::make_shared<FakeSink>();
  auto shipper = Start(sink);
  shipper->Enqueue("after the restart\n");
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 21; }));
  auto expected = Numbered(10, 30);
  expected.push_back("after the restart\n");
  EXPECT_EQ(sink->Confirmed(), expected);
}

TEST_F(ShipperTest, RecordsPastTheSpoolBoundAreDroppedOldestFirstAndReported) {
  auto sink = std::make_shared<FakeSink>();
  sink->SetUp(false);
  std::mutex mu;
  std::uint64_t reported = 0;
  Shipper::Options opts;
  opts.on_drop = [&](std::uint64_t n, const Error&) {
    std::lock_guard lk(mu);
    reported += n;
  };
  opts.stats = &stats_;
  auto spool = Spool::Open(dir_, {8192, 1024});
  ASSERT_TRUE(spool);
  Shipper shipper(std::move(*spool), sink, opts);
  const auto records = Numbered(0, 2000);
  for (const auto& r : records) shipper.Enqueue(r);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return reported > 0 && stats_.memory_bytes.load() == 0;
  }));
  sink->SetUp(true);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return sink->ConfirmedCount() + reported == records.size();
  }));
  EXPECT_EQ(stats_.dropped.load(), reported);
  const auto got = sink->Confirmed();
  // The newest survive, in order.
  EXPECT_EQ(got, std::vector<std::string>(records.end() - static_cast<std::ptrdiff_t>(got.size()), records.end()));
}

}  // namespace
}  // namespace tools::logging::hooks
