/*
 * Drives the rotating writer in a temporary directory with a settable clock and a 1024-byte
 * maximum, so a few short lines cause rotations with predictable names. Options ties the writer's
 * time source to clock_ms_, which Advance moves on. Pruning and compression run on another thread,
 * so tests that examine rotated files call WaitForCleanup first.
 */
#include "tools/logging/system-logger/rotating_file_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tools::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2025-01-15T10:42:07.512Z
const Clock::time_point kStart = Clock::time_point(1736937727512ms);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  // A marker instead of an empty string, so that a missing file shows up clearly in a failed
  // comparison.
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/rotating_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the root exists at this point; the writer has to create both levels below it.
    dir_ = root_ / "nested" / "logs";
    path_ = dir_ / "file-xml.log";
  }
  void TearDown() override { fs::remove_all(root_); }

  RotatingFileOptions Options() {
    RotatingFileOptions o;
    o.filename = path_.string();
    o.max_size_bytes = 1024;
    o.now = [this] { return kStart + std::chrono::milliseconds(clock_ms_.load()); };
    return o;
  }
  void Advance(std::chrono::milliseconds d) { clock_ms_ += d.count(); }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // The size includes the newline and must be at least 1.
  static std::string Line(char c, std::size_t size) { return std::string(size - 1, c) + "\n"; }

  fs::path root_, dir_, path_;
  // Atomic because the clean-up thread reads the clock too, possibly while the test moves it.
  std::atomic<std::int64_t> clock_ms_{0};
};

TEST_F(RotatingFileWriterTest, CreatesDirectoryAndOwnerOnlyFile) {
  RotatingFileWriter w(Options());
  ASSERT_FALSE(w.Write("first\n"));
  ASSERT_FALSE(w.Write("second\n"));
  EXPECT_EQ(ReadFile(path_), "first\nsecond\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileWriterTest, AppendsToExistingFile) {
  fs::create_directories(dir_);
  std::ofstream(path_) << "old\n";
  RotatingFileWriter w(Options());
  ASSERT_FALSE(w.Write("new\n"));
  EXPECT_EQ(ReadFile(path_), "old\nnew\n");
}

TEST_F(RotatingFileWriterTest, RotatesToUtcNameAndCompresses) {
  RotatingFileWriter w(Options());
  const std::string a = Line('a', 600), b = Line('b', 600);
  ASSERT_FALSE(w.Write(a));
  ASSERT_FALSE(w.Write(b));  // 1200 > 1024: a goes to the rotated file
  w.WaitForCleanup();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"file-xml.log", "file-xml-2025-01-15T10-42-07.512.log.gz"}));
  EXPECT_EQ(ReadFile(path_), b);
  EXPECT_EQ(Gunzip(dir_ / "file-xml-2025-01-15T10-42-07.512.log.gz"), a);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "file-xml.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileWriterTest, RotationThresholds) {
  struct Case {
    const char* name;
    std::size_t existing;  // bytes in the file before the writer opens it
    std::vector<std::size_t> writes;
    bool rotated;
  };
  const Case cases[] = {
      // At first open, reaching the maximum is enough.
      {"first open reaching max", 1000, {24}, true},
      {"first open below max", 1000, {23}, false},
      // Once open, only going beyond it rotates.
      {"open file filled to max", 0, {1000, 24}, false},
      {"open file beyond max", 0, {1000, 25}, true},
  };
  for (const auto& c : cases) {
    // Gives each case an empty start; the previous case's writer was destroyed at the end of its
    // loop pass.
    fs::remove_all(dir_);
    if (c.existing > 0) {
      fs::create_directories(dir_);
      std::ofstream(path_) << std::string(c.existing, 'x');
    }
    RotatingFileWriter w(Options());
    for (std::size_t n : c.writes) ASSERT_FALSE(w.Write(Line('y', n))) << c.name;
    w.WaitForCleanup();
    // Two names are the live file and one rotated file. In the first case 1000 + 24 reaches 1024
    // at opening and rotates; in the third the same sum is reached on an open file and does not.
    EXPECT_EQ(Names().size(), c.rotated ? 2u : 1u) << c.name;
  }
}

TEST_F(RotatingFileWriterTest, KeepsThreeNewestRotatedFiles) {
  RotatingFileWriter w(Options());
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(w.Write(Line(static_cast<char>('a' + i), 1000)));
    Advance(1s);
  }
  w.WaitForCleanup();
  // Six writes of 1000 bytes: five rotations at 1 s, 2 s, ... 5 s after the start.
  EXPECT_THAT(Names(), ElementsAre("file-xml-2025-01-15T10-42-10.512.log.gz",
                                   "file-xml-2025-01-15T10-42-11.512.log.gz",
                                   "file-xml-2025-01-15T10-42-12.512.log.gz", "file-xml.log"));
  // The stamp is the time of the move: the "e" line is written at 4 s and put aside when "f"
  // arrives at 5 s, so 07.512 becomes 12.512.
  EXPECT_EQ(Gunzip(dir_ / "file-xml-2025-01-15T10-42-12.512.log.gz"), Line('e', 1000));
  EXPECT_EQ(ReadFile(path_), Line('f', 1000));
}

TEST_F(RotatingFileWriterTest, DeletesRotatedFilesOlderThanMaxAge) {
  fs::create_directories(dir_);
  // 29 days before the start: too old; 27 days: kept (and compressed).
  std::ofstream(dir_ / "file-xml-2024-12-17T10-42-07.512.log.gz") << "old";
  std::ofstream(dir_ / "file-xml-2024-12-19T10-42-07.512.log") << "recent";
  // Old enough to be deleted, but without the "file-xml-" prefix, so clean-up must leave it alone.
  std::ofstream(dir_ / "other-2024-12-17T10-42-07.512.log") << "not ours";
  RotatingFileWriter w(Options());
  ASSERT_FALSE(w.Write(Line('a', 1000)));
  // Goes beyond 1024 and rotates, which is what requests a clean-up; creating the file in the
  // first write requests none.
  ASSERT_FALSE(w.Write(Line('b', 1000)));
  // Counting the newly rotated file there are three backups, within the default limit, so age
  // alone decides what goes.
  w.WaitForCleanup();
  EXPECT_EQ(Names(), (std::set<std::string>{"file-xml-2024-12-19T10-42-07.512.log.gz",
                                            "file-xml-2025-01-15T10-42-07.512.log.gz",
                                            "file-xml.log", "other-2024-12-17T10-42-07.512.log"}));
  EXPECT_EQ(Gunzip(dir_ / "file-xml-2024-12-19T10-42-07.512.log.gz"), "recent");
}

TEST_F(RotatingFileWriterTest, RefusesLineLongerThanMaxAndKeepsWorking) {
  RotatingFileWriter w(Options());
  ASSERT_FALSE(w.Write("before\n"));
  // Line counts its newline, so this is one byte over the maximum. The refusal comes before the
  // file is touched, which is why the content below shows no trace of it.
  tools::Error err = w.Write(Line('z', 1025));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.What(), HasSubstr("write length 1025 exceeds maximum file size 1024"));
  ASSERT_FALSE(w.Write("after\n"));
  EXPECT_EQ(ReadFile(path_), "before\nafter\n");
  // The file already holds 13 bytes, so this rotates first, and the line then fills the new file
  // completely.
  EXPECT_FALSE(w.Write(Line('m', 1024)));  // exactly the maximum is allowed
}

TEST_F(RotatingFileWriterTest, UnwritableLocationIsAnError) {
  fs::create_directories(root_);
  // With a plain file in the middle of the path, stat fails with ENOTDIR rather than ENOENT, so
  // the writer reports the error without trying to create anything.
  std::ofstream(root_ / "nested") << "a file where a directory should be";
  RotatingFileWriter w(Options());
  EXPECT_TRUE(w.Write("x\n"));
}

TEST_F(RotatingFileWriterTest, ConcurrentWritersKeepLinesWhole) {
  auto options = Options();
  // Both limits are off so that no rotated file is deleted and every line can be counted at the
  // end.
  options.max_backups = 0;
  options.max_age = std::chrono::hours(0);
  // Every call moves the clock on, so rotated names never collide.
  options.now = [this] { return kStart + std::chrono::milliseconds(clock_ms_.fetch_add(1)); };
  constexpr int kThreads = 4, kLines = 200;
  {
    RotatingFileWriter w(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "thread-" + std::to_string(t) + "-line-" + std::to_string(i);
          line.resize(100, '.');
          // Makes 101 bytes: ten lines take 1010 of the 1024, and the eleventh rotates, so the
          // threads cross many rotations.
          line += "\n";
          EXPECT_FALSE(w.Write(line));
        }
      });
    }
    for (auto& th : threads) th.join();
    // Otherwise the directory could still change, or hold a half-written gzip file, while it is
    // read below.
    w.WaitForCleanup();
  }
  std::string all;
  for (const auto& name : Names())
    all += name.ends_with(".gz") ? Gunzip(dir_ / name) : ReadFile(dir_ / name);
  std::istringstream in(all);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    // getline drops the newline, leaving 100; a line torn or mixed with another would show a
    // different length.
    EXPECT_EQ(line.size(), 100u);
    // Cuts the padding at the first dot, leaving the thread and line numbers. These are unique, so
    // the set must reach 4 * 200 = 800, and a lost line leaves it short.
    seen.insert(line.substr(0, line.find('.')));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tools::logging
