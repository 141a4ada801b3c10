#include "tools/logging/hooks/spool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tools::logging::hooks {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("spool-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Spool> Open(Spool::Limits limits = {}) {
    auto s = Spool::Open(dir_, limits);
    EXPECT_TRUE(s) << s.error().What();
    return s ? std::move(*s) : nullptr;
  }
  // Appends and expects every record to go in; what Append reports.
  static Spool::Appended Append(Spool& s, const std::vector<std::string>& records) {
    Spool::Appended out;
    Error err = s.Append(records, out);
    EXPECT_FALSE(err) << err.What();
    EXPECT_EQ(out.records, records.size());
    return out;
  }
  static std::vector<std::string> ReadAll(Spool& s, Spool::Position from, Spool::Position* end = nullptr) {
    std::vector<std::string> bodies;
    for (;;) {
      std::vector<Spool::Record> out;
      auto next = s.Read(from, 100, out);
      EXPECT_TRUE(next);
      if (out.empty()) break;
      for (auto& r : out) bodies.push_back(r.body);
      from = *next;
    }
    if (end) *end = from;
    return bodies;
  }
  static std::vector<std::string> Numbered(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("record " + std::to_string(i) + "\n");
    return v;
  }
  fs::path dir_;
};

TEST_F(SpoolTest, ReadsBackInOrderAcrossSegmentsAndRestarts) {
  const Spool::Limits small{1 << 20, 256};  // many small segments
  {
    auto s = Open(small);
    ASSERT_TRUE(s);
    Append(*s, Numbered(0, 50));
    Append(*s, Numbered(50, 100));
    EXPECT_EQ(ReadAll(*s, s->Checkpoint()), Numbered(0, 100));
    // Confirm the first 30 records: their segments go, the checkpoint moves.
    std::vector<Spool::Record> out;
    Spool::Position pos = s->Checkpoint();
    while (out.size() < 30) {
      auto next = s->Read(pos, 1, out);
      ASSERT_TRUE(next);
      pos = *next;
    }
    ASSERT_FALSE(s->Confirm(out[29].next, true));
  }
  // A new run reads from the checkpoint on, and appends after what was left.
  auto s = Open(small);
  ASSERT_TRUE(s);
  Append(*s, Numbered(100, 110));
  EXPECT_EQ(ReadAll(*s, s->Checkpoint()), Numbered(30, 110));
  // Another process cannot take the same folder while it is held.
  EXPECT_FALSE(Spool::Open(dir_));
}

TEST_F(SpoolTest, TornOrCorruptTailIsCutOffWhenOpened) {
  fs::path seg;
  {
    auto s = Open();
    ASSERT_TRUE(s);
    Append(*s, Numbered(0, 3));
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".seg") seg = e.path();
  }
  {
    // Half a frame, as a process killed mid-write would leave.
    std::ofstream out(seg, std::ios::app | std::ios::binary);
    out.write("\x40\x00\x00\x00\x01\x02", 6);
  }
  auto s = Open();
  ASSERT_TRUE(s);
  Append(*s, Numbered(3, 5));
  EXPECT_EQ(ReadAll(*s, s->Checkpoint()), Numbered(0, 5));
}

// Damage done to a spool between two runs; what survives must still be read,
// in order, and nothing else.
TEST_F(SpoolTest, DamagedFilesLoseOnlyWhatIsDamaged) {
  struct Case {
    const char* name;
    std::function<void(const std::vector<fs::path>& segments)> damage;
    int lost_from, lost_to;  // records [lost_from, lost_to) are gone
  };
  const std::vector<Case> cases = {
      {"zero-filled tail",
       [](const std::vector<fs::path>& segs) { fs::resize_file(segs.back(), fs::file_size(segs.back()) + 4096); }, 0,
       0},
      {"middle segment deleted", [](const std::vector<fs::path>& segs) { fs::remove(segs[1]); }, 1, 2},
      {"checkpoint past every segment",
       [this](const std::vector<fs::path>&) { std::ofstream(dir_ / "checkpoint") << "18446744073709551615 0\n"; }, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    {
      auto s = Open({1 << 20, 1});  // one record a segment
      ASSERT_TRUE(s);
      for (int i = 0; i < 30; i += 10) Append(*s, Numbered(i, i + 10));
    }
    std::vector<fs::path> segs;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".seg") segs.push_back(e.path());
    std::sort(segs.begin(), segs.end());
    ASSERT_EQ(segs.size(), 30u);
    c.damage(segs);
    auto s = Open({1 << 20, 1});
    ASSERT_TRUE(s);
    auto want = Numbered(0, c.lost_from);
    for (auto& r : Numbered(c.lost_to, 30)) want.push_back(r);
    EXPECT_EQ(ReadAll(*s, s->Checkpoint()), want);
  }
}

TEST_F(SpoolTest, PastTheBoundTheOldestSegmentsAreDroppedAndCounted) {
  const Spool::Limits limits{4096, 1024};
  auto s = Open(limits);
  ASSERT_TRUE(s);
  std::uint64_t dropped = 0;
  for (int i = 0; i < 100; ++i) dropped += Append(*s, Numbered(i * 10, i * 10 + 10)).evicted;
  std::uint64_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().extension() == ".seg") on_disk += fs::file_size(e.path());
  EXPECT_LE(on_disk, limits.max_bytes + limits.segment_bytes);
  const auto left = ReadAll(*s, {});
  ASSERT_FALSE(left.empty());
  // Every record is either still there or counted, and what is left is the newest, in order.
  EXPECT_EQ(dropped + left.size(), 1000u);
  EXPECT_EQ(left, Numbered(1000 - static_cast<int>(left.size()), 1000));
  EXPECT_EQ(s->PendingBytes(), on_disk);
}

// A write that fails once part of the batch is in (the next segment cannot be
// made) reports how much went in, so that the caller retries only the rest;
// a record too long to frame is refused and counted, never written.
TEST_F(SpoolTest, AFailedAppendReportsHowManyRecordsWentIn) {
  auto s = Open({1 << 20, 40});  // two framed records and some
  ASSERT_TRUE(s);
  Append(*s, Numbered(0, 1));
  // The next segment's name is taken by a folder: the rollover fails.
  fs::path segment2;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().extension() == ".seg") segment2 = e.path();
  segment2.replace_filename("00000000000000000002.seg");
  fs::create_directory(segment2);
  std::vector<std::string> batch = Numbered(1, 4);  // two of them fit the first segment
  batch.insert(batch.begin() + 1, std::string(Spool::kMaxRecordBytes + 1, 'x'));
  Spool::Appended out;
  ASSERT_TRUE(s->Append(batch, out));
  EXPECT_EQ(out.records, 3u) << "two records written and the long one refused, before the rollover";
  EXPECT_EQ(out.too_large, 1u);
  fs::remove(segment2);
  Append(*s, std::vector<std::string>(batch.begin() + static_cast<std::ptrdiff_t>(out.records), batch.end()));
  EXPECT_EQ(ReadAll(*s, s->Checkpoint()), Numbered(0, 4)) << "each record once, in order";
}

// Every process takes the first folder no live one holds, whatever their
// number; Folders lists them all, held or not, in the order of their names.
TEST_F(SpoolTest, ProcessesTakeTheFirstFreeFolderWithoutBound) {
  const fs::path base = dir_ / "x.spool";
  std::vector<std::unique_ptr<Spool>> held;
  for (int i = 0; i < 12; ++i) {
    auto s = Spool::OpenFirstFree(base);
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_EQ((*s)->Dir(), i == 0 ? base : fs::path(base.string() + "." + std::to_string(i)));
    held.push_back(std::move(*s));
  }
  // A folder another process left (not held) is taken before a new one.
  held[4].reset();
  auto s = Spool::OpenFirstFree(base);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Dir(), fs::path(base.string() + ".4"));
  auto busy = Spool::Open(base);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), kSpoolHeld)) << busy.error().What();

  fs::create_directories(base.string() + ".05");  // not a name of the pattern
  fs::create_directories(dir_ / "x.spool-other");
  std::ofstream(base.string() + ".99") << "a file";
  const auto folders = Spool::Folders(base);
  ASSERT_EQ(folders.size(), 12u);
  EXPECT_EQ(folders[0], base);
  EXPECT_EQ(folders[2], fs::path(base.string() + ".2"));
  EXPECT_EQ(folders[11], fs::path(base.string() + ".11"));

  // Where no folder can be made, the reason.
  std::ofstream(dir_ / "file") << "x";
  auto none = Spool::OpenFirstFree(dir_ / "file" / "x.spool");
  ASSERT_FALSE(none);
  EXPECT_FALSE(Is(none.error(), kSpoolHeld)) << none.error().What();
}

}  // namespace
}  // namespace tools::logging::hooks
