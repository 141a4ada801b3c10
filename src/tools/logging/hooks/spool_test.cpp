#include "tools/logging/hooks/spool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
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
    ASSERT_TRUE(s->Append(Numbered(0, 50)));
    ASSERT_TRUE(s->Append(Numbered(50, 100)));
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
  ASSERT_TRUE(s->Append(Numbered(100, 110)));
  EXPECT_EQ(ReadAll(*s, s->Checkpoint()), Numbered(30, 110));
  // Another process cannot take the same folder while it is held.
  EXPECT_FALSE(Spool::Open(dir_));
}

TEST_F(SpoolTest, TornOrCorruptTailIsCutOffWhenOpened) {
  fs::path seg;
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Append(Numbered(0, 3)));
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
  ASSERT_TRUE(s->Append(Numbered(3, 5)));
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
      for (int i = 0; i < 30; i += 10) ASSERT_TRUE(s->Append(Numbered(i, i + 10)));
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
  for (int i = 0; i < 100; ++i) {
    auto d = s->Append(Numbered(i * 10, i * 10 + 10));
    ASSERT_TRUE(d);
    dropped += *d;
  }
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

}  // namespace
}  // namespace tools::logging::hooks
