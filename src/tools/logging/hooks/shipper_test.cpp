/*
 * Runs a Shipper over a spool in a temporary folder, with an in-memory broker in place of a real
 * one. Records go in through Enqueue, the Shipper keeps them on disk or in memory and hands them
 * to FakeSink, whose confirmations let it forget them. The tests switch the sink up or down,
 * withhold confirmations, and fill or damage the disk, then compare the confirmed records,
 * ShippingStats and the callbacks' reports with what was logged. Delivery runs apart from the
 * calling thread, so results are polled with Eventually and state touched by callbacks sits behind
 * a mutex.
 */
#include "tools/logging/hooks/shipper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "tools/logging/hooks/testing.hpp"
#include "tools/testing/eventually.hpp"

namespace tools::logging::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FullDisk;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using tools::testing::Eventually;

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
      // Runs after the loop, so even with auto_confirm_ one call takes at most room_ records:
      // offered 100 with none unconfirmed, it takes 64 and returns 64.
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
  // Turning it on also confirms what was taken earlier, with no further Offer needed; turning it
  // off withdraws nothing.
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

// What on_drop and on_spool_state reported.
struct Reports {
  mutable std::mutex mu;
  std::uint64_t dropped = 0;
  std::vector<std::string> drops;   // each call's reason
  std::vector<std::string> states;  // each call's error text ("" for none)

  // The callbacks keep `this`, so a Reports must be declared before the shipper that uses it and
  // outlive it.
  void Wire(Shipper::Options& opts) {
    opts.drop_report_every = 0ms;
    opts.on_drop = [this](std::uint64_t n, const Error& why) {
      std::lock_guard lk(mu);
      dropped += n;
      drops.push_back(why.What());
    };
    // A recovered spool is reported with an empty error, whose text is "", so failures and
    // recoveries share one list in the order they came.
    opts.on_spool_state = [this](const Error& err) {
      std::lock_guard lk(mu);
      states.push_back(err.What());
    };
  }
  std::uint64_t Dropped() const {
    std::lock_guard lk(mu);
    return dropped;
  }
  std::vector<std::string> Drops() const {
    std::lock_guard lk(mu);
    return drops;
  }
  std::vector<std::string> States() const {
    std::lock_guard lk(mu);
    return states;
  }
};

class ShipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shipper-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Shipper> Start(std::shared_ptr<FakeSink> sink, Shipper::Options opts = {},
                                 Spool::Limits limits = {}) {
    opts.stats = &stats_;
    auto spool = Spool::Open(dir_, limits);
    EXPECT_TRUE(spool) << spool.error().What();
    return std::make_unique<Shipper>(std::move(*spool), std::move(sink), std::move(opts));
  }
  // A folder left by a process that ended: `records` in a spool nobody holds.
  static void LeaveSpool(const fs::path& dir, const std::vector<std::string>& records) {
    // The spool closes when `s` goes out of scope, which frees its lock and leaves the segments;
    // nothing was confirmed, so the whole of `records` is pending for the next holder.
    auto s = Spool::Open(dir);
    ASSERT_TRUE(s) << s.error().What();
    Spool::Appended out;
    ASSERT_FALSE((*s)->Append(records, out));
  }
  // The records of `from` whose text starts with `prefix`, in their order.
  static std::vector<std::string> Only(const std::vector<std::string>& from, const std::string& prefix) {
    std::vector<std::string> v;
    std::copy_if(from.begin(), from.end(), std::back_inserter(v),
                 [&](const std::string& r) { return r.starts_with(prefix); });
    return v;
  }
  static std::vector<std::string> Numbered(int from, int to, const std::string& prefix = "line ") {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(prefix + std::to_string(i) + "\n");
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
    // One digit names the thread, so kThreads must stay at ten or below. "t2 17\n" gives t = 2 and
    // has to match next[2] == 17.
    const int t = r[1] - '0';
    EXPECT_EQ(r, "t" + std::to_string(t) + " " + std::to_string(next[t]++) + "\n");
  }
  EXPECT_TRUE(Eventually([&] { return stats_.shipped.load() == kThreads * kEach && stats_.disk_bytes.load() == 0; }));
  EXPECT_TRUE(stats_.up.load());
}

TEST_F(ShipperTest, OutageNeverHoldsTheCallerAndLosesNothing) {
  auto sink = std::make_shared<FakeSink>();
  auto shipper = Start(sink);
  sink->SetUp(false);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : Numbered(0, 5000)) shipper->Enqueue(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The broker comes back only after the shipper has noticed the outage and put records on disk;
  // otherwise the test could pass without exercising the spool.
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
    // Waits for the shipper itself to register the ten, since its saved position decides where the
    // next run starts.
    ASSERT_TRUE(Eventually([&] { return stats_.shipped.load() == 10; }));
    sink->SetAutoConfirm(false);
    for (const auto& r : Numbered(10, 30)) shipper->Enqueue(r);  // ...the rest never are
    ASSERT_TRUE(Eventually([&] { return sink->Taken() == 30; }));
    const auto start = std::chrono::steady_clock::now();
    // The confirmations waited for will not come, so Stop has to give up at its time limit; 2s
    // leaves slack for a slow machine.
    shipper->Stop(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // The first shipper is gone and its spool lock with it, so the same folder can be opened again.
  auto sink = std::make_shared<FakeSink>();
  auto shipper = Start(sink);
  shipper->Enqueue("after the restart\n");
  // Records 10 to 29, sent again though the first sink had taken them, plus the new one: 20 + 1.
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
  opts.drop_report_every = 0ms;
  opts.on_drop = [&](std::uint64_t n, const Error&) {
    std::lock_guard lk(mu);
    reported += n;
  };
  opts.stats = &stats_;
  // Framed with 8 bytes each, the 2000 records come to 34890 bytes against a bound of 8192. The
  // last thousand take 18 bytes each, so at most 455 can stay.
  auto spool = Spool::Open(dir_, {8192, 1024});
  ASSERT_TRUE(spool);
  Shipper shipper(std::move(*spool), sink, opts);
  const auto records = Numbered(0, 2000);
  for (const auto& r : records) shipper.Enqueue(r);
  // Drops alone could show up while records still wait in memory; empty memory means the spool has
  // had them all and eviction is over.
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
  // How many survive is left open, since eviction removes whole segments; whatever the number,
  // they must be the tail of `records`.
  const auto got = sink->Confirmed();
  // The newest survive, in order.
  EXPECT_EQ(got, std::vector<std::string>(records.end() - static_cast<std::ptrdiff_t>(got.size()), records.end()));
}

TEST_F(ShipperTest, WithTheDiskFullRecordsGoToTheBrokerFromMemoryInOrder) {
  auto sink = std::make_shared<FakeSink>();
  Reports reports;
  Shipper::Options opts;
  reports.Wire(opts);
  opts.max_memory_bytes = 64 << 10;
  opts.spool_retry_every = 10ms;
  auto shipper = Start(sink, opts);
  // These go through the working spool first, so the switch to memory happens in mid-stream and
  // must keep the order.
  for (const auto& r : Numbered(0, 100)) shipper->Enqueue(r);
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 100; }));
  FullDisk full;
  for (const auto& r : Numbered(100, 3000)) shipper->Enqueue(r);
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 3000; }));
  EXPECT_EQ(sink->Confirmed(), Numbered(0, 3000));
  EXPECT_EQ(stats_.dropped.load(), 0u);
  ASSERT_TRUE(Eventually([&] { return !reports.States().empty(); }));
  EXPECT_THAT(reports.States(), ElementsAre(HasSubstr("write the log spool")));

  // The broker gone as well: memory holds what it can, the oldest first; the
  // rest is dropped, counted and reported with the reason.
  sink->SetUp(false);
  // About 1004 bytes each, 200890 in all, against 65536 allowed: some 65 records fit and the rest
  // must go.
  const auto big = Numbered(0, 200, std::string(1000, 'x') + " ");
  for (const auto& r : big) shipper->Enqueue(r);
  ASSERT_TRUE(Eventually([&] { return reports.Dropped() > 0 && reports.Dropped() == stats_.dropped.load(); }));
  EXPECT_LE(stats_.memory_bytes.load(), opts.max_memory_bytes);
  EXPECT_THAT(reports.Drops(), Contains(AllOf(HasSubstr("memory holds at most 65536 bytes"),
                                              HasSubstr("the spool " + dir_.string() + " cannot be written"))));
  sink->SetUp(true);
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() + stats_.dropped.load() == 3000 + big.size(); }));
  const auto got = sink->Confirmed();
  const auto kept = static_cast<std::ptrdiff_t>(got.size() - 3000);
  // With no disk the newest are refused, the reverse of the spool, which evicts its oldest; so
  // what was kept is the head of `big`.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3000, got.end()),
            std::vector<std::string>(big.begin(), big.begin() + kept));
  EXPECT_EQ(stats_.disk_bytes.load(), 0u);
}

TEST_F(ShipperTest, RecordsHeldInMemoryGoToTheSpoolOnceTheDiskTakesThemAgain) {
  auto sink = std::make_shared<FakeSink>();
  sink->SetUp(false);
  Reports reports;
  Shipper::Options opts;
  reports.Wire(opts);
  opts.spool_retry_every = 10ms;
  {
    auto shipper = Start(sink, opts);
    {
      FullDisk full;
      for (const auto& r : Numbered(0, 50)) shipper->Enqueue(r);
      ASSERT_TRUE(Eventually([&] { return reports.States().size() == 1; }));
      EXPECT_GT(stats_.memory_bytes.load(), 0u);
      EXPECT_EQ(stats_.disk_bytes.load(), 0u);
    }
    // What waited in memory goes to the spool ahead of what comes next, and
    // so outlives the process.
    for (const auto& r : Numbered(50, 60)) shipper->Enqueue(r);
    ASSERT_TRUE(Eventually([&] {
      return reports.States().size() == 2 && stats_.memory_bytes.load() == 0 && stats_.disk_bytes.load() > 0;
    }));
    EXPECT_EQ(reports.States()[1], "");
    // No time to ship with the broker down, but the records are on disk, so they are left for the
    // next run and do not count as dropped.
    shipper->Stop(0ms);
  }
  EXPECT_EQ(stats_.dropped.load(), 0u);
  sink->SetUp(true);
  auto shipper = Start(sink);
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 60; }));
  EXPECT_EQ(sink->Confirmed(), Numbered(0, 60));
}

TEST_F(ShipperTest, WithoutASpoolRecordsGoFromMemoryAndThoseLeftAtStopAreCounted) {
  auto sink = std::make_shared<FakeSink>();
  Reports reports;
  Shipper::Options opts;
  reports.Wire(opts);
  opts.stats = &stats_;
  Shipper shipper(nullptr, sink, opts);
  EXPECT_TRUE(shipper.SpoolDir().empty());
  for (const auto& r : Numbered(0, 1000)) shipper.Enqueue(r);
  shipper.EnqueueDurable("last words\n");
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 1001; }));
  auto want = Numbered(0, 1000);
  want.push_back("last words\n");
  EXPECT_EQ(sink->Confirmed(), want);
  sink->SetUp(false);
  for (const auto& r : Numbered(1000, 1010)) shipper.Enqueue(r);
  // With no disk to fall back on, what is unsent is lost here. The checks below do not poll, so
  // Stop must have counted and reported before it returns.
  shipper.Stop(0ms);
  EXPECT_EQ(stats_.dropped.load(), 10u);
  EXPECT_EQ(reports.Dropped(), 10u);
}

TEST_F(ShipperTest, FoldersLeftByEndedProcessesAreShippedInOrderAndRemoved) {
  const fs::path base = dir_ / "x.spool";
  const fs::path left1 = base.string() + ".1", left2 = base.string() + ".2", held = base.string() + ".3";
  LeaveSpool(left1, Numbered(0, 300, "a "));
  LeaveSpool(left2, Numbered(0, 300, "b "));
  // A live process's folder.
  auto other = Spool::Open(held);
  // flock ties the lock to the open file, not the process, so a second open in this same process
  // is refused just as from another one.
  ASSERT_TRUE(other);
  Spool::Appended out;
  ASSERT_FALSE((*other)->Append(Numbered(0, 300, "c "), out));

  auto sink = std::make_shared<FakeSink>();
  std::mutex mu;
  std::vector<fs::path> adopted;
  Shipper::Options opts;
  opts.stats = &stats_;
  opts.adopt_base = base;
  opts.adopt_every = 1h;  // the look at start, then only when asked
  opts.on_adopt = [&](const fs::path& dir, std::uint64_t bytes, const Error& err) {
    EXPECT_FALSE(err) << err.What();
    EXPECT_GT(bytes, 0u);
    std::lock_guard lk(mu);
    adopted.push_back(dir);
  };
  // Folders .1 and .2 are free again and .3 is held, but the search begins with the base name
  // itself, which does not exist yet.
  auto own = Spool::OpenFirstFree(base);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->Dir(), base);
  Shipper shipper(std::move(*own), sink, opts);
  for (const auto& r : Numbered(0, 300, "own ")) shipper.Enqueue(r);
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 900; }));
  auto got = sink->Confirmed();
  EXPECT_EQ(Only(got, "a "), Numbered(0, 300, "a "));
  EXPECT_EQ(Only(got, "b "), Numbered(0, 300, "b "));
  EXPECT_EQ(Only(got, "own "), Numbered(0, 300, "own "));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(left1) && !fs::exists(left2); }));
  EXPECT_TRUE(fs::exists(held));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(adopted, UnorderedElementsAre(left1, left2));
  }

  // Once that process ends, the next look ships its folder too.
  other->reset();
  // Resetting `other` closed its lock file. adopt_every is an hour, so without this call the
  // folder would wait that long.
  shipper.LookForLeftSpools();
  ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == 1200; }));
  EXPECT_EQ(Only(sink->Confirmed(), "c "), Numbered(0, 300, "c "));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(held); }));
  EXPECT_TRUE(fs::exists(base));
  EXPECT_EQ(stats_.dropped.load(), 0u);
}

// The records of a segment file, as the spool frames them.
std::vector<std::string> Frames(const fs::path& segment) {
  std::ifstream in(segment, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos + Spool::kFrameBytes <= data.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    // Little-endian: 2c 01 00 00 is 300. The top byte is widened first, because shifting an int of
    // 128 or more by 24 would overflow it.
    const std::size_t len = p[0] | p[1] << 8 | p[2] << 16 | std::size_t{p[3]} << 24;
    out.push_back(data.substr(pos + Spool::kFrameBytes, len));
    pos += Spool::kFrameBytes + len;
  }
  return out;
}

// Damage done from outside while the shipper is behind: the rest ships at
// once and in order, and what the damaged segment held is counted and
// reported with the segment's name.
TEST_F(ShipperTest, ADamagedSegmentIsSkippedAtOnceAndWhatItHeldIsCounted) {
  struct Case {
    const char* name;
    // Damages one of the segments (oldest first); returns it and the records it lost.
    std::function<std::pair<fs::path, std::vector<std::string>>(const std::vector<fs::path>&)> damage;
  };
  const std::vector<Case> cases = {
      {"newest segment deleted",
       [](const std::vector<fs::path>& segs) {
         // Read before the removal, since afterwards there is no file to list. The spool still has
         // this segment open for appending, so later records must be steered to a new one.
         auto lost = Frames(segs.back());
         fs::remove(segs.back());
         return std::pair{segs.back(), lost};
       }},
      {"older segment cut to a record boundary",
       [](const std::vector<fs::path>& segs) {
         auto lost = Frames(segs[1]);
         // Keeps the first frame whole. No checksum fails on a cut at a boundary; only the length
         // the spool remembers gives it away.
         fs::resize_file(segs[1], Spool::kFrameBytes + lost.front().size());
         lost.erase(lost.begin());
         return std::pair{segs[1], lost};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto sink = std::make_shared<FakeSink>();
    sink->SetUp(false);
    Reports reports;
    ShippingStats stats;
    Shipper::Options opts;
    reports.Wire(opts);
    opts.stats = &stats;
    auto spool = Spool::Open(dir_, {1 << 20, 256});  // about 15 records a segment
    ASSERT_TRUE(spool);
    Shipper shipper(std::move(*spool), sink, opts);
    const auto before = Numbered(0, 100);
    // What the spool should hold once the records are written: 10 frames of 15 bytes and 90 of 16,
    // 1590 in total.
    std::uint64_t bytes = 0;
    for (const auto& r : before) {
      bytes += Spool::kFrameBytes + r.size();
      shipper.Enqueue(r);
    }
    ASSERT_TRUE(Eventually([&] { return stats.disk_bytes.load() == bytes; }));
    std::vector<fs::path> segs;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".seg") segs.push_back(e.path());
    // Directory order is unspecified; the names are zero-padded to 20 digits, so sorting by path
    // is sorting by age.
    std::sort(segs.begin(), segs.end());
    // The second case needs segs[1] to be closed, with others after it. The 100 records fill six
    // segments and leave three in a seventh.
    ASSERT_GE(segs.size(), 4u);
    const auto [damaged, lost] = c.damage(segs);
    std::vector<std::string> want;
    std::copy_if(before.begin(), before.end(), std::back_inserter(want),
                 [&](const std::string& r) { return std::find(lost.begin(), lost.end(), r) == lost.end(); });
    // Records logged after the damage are not lost with it.
    for (const auto& r : Numbered(100, 110)) {
      shipper.Enqueue(r);
      want.push_back(r);
    }
    sink->SetUp(true);
    // The loss must be exact, not estimated: this run wrote the segments itself, so the spool
    // knows how many records they held.
    ASSERT_TRUE(Eventually([&] { return sink->ConfirmedCount() == want.size() && reports.Dropped() == lost.size(); }))
        << sink->ConfirmedCount() << " confirmed, " << reports.Dropped() << " reported dropped";
    EXPECT_EQ(sink->Confirmed(), want);
    EXPECT_EQ(stats.dropped.load(), lost.size());
    EXPECT_THAT(reports.Drops(), ElementsAre(HasSubstr(damaged.filename().string())));
  }
}

}  // namespace
}  // namespace tools::logging::hooks
