/*
 * Checks the procfs parsers on fixed text and the collectors on a made-up procfs tree, then runs
 * the process collector once on the live system. The fixture writes the same stat and limits text
 * that the parser test uses, so the numbers expected there reappear, scaled, in the exposition
 * text. Passing the tree together with a fixed tick rate and page size makes the process
 * collector's output the same on any machine.
 */
#include "tools/middleware/prometheus/process_collector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "tools/middleware/prometheus/expfmt.hpp"

namespace tools::middleware::prometheus {
namespace {

namespace fs = std::filesystem;

// The command name holds blanks and inner parentheses, so splitting the whole line, or stopping at
// the first ")", would shift the fields that follow.
constexpr std::string_view kStat =
    "1234 (my (odd) name) S 1 1234 1234 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 7 0 12345 "
    "104857600 2560 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
// The soft and hard limits of open files differ, 1024 against 524288, so reading the wrong column
// would show.
constexpr std::string_view kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max address space         unlimited            unlimited            bytes     \n";

TEST(ProcParseTest, StatLimitsAndBootTime) {
  auto st = ParseProcStat(kStat);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(st->utime_ticks, 250u);
  EXPECT_EQ(st->stime_ticks, 50u);
  EXPECT_EQ(st->num_threads, 7);
  EXPECT_EQ(st->start_ticks, 12345u);
  EXPECT_EQ(st->vsize_bytes, 104857600u);
  EXPECT_EQ(st->rss_pages, 2560);
  // Only four fields follow the name here, far too few; the next text has no parenthesis to end a
  // name at all.
  EXPECT_FALSE(ParseProcStat("1234 (x) S 1 2 3"));
  EXPECT_FALSE(ParseProcStat("no name at all"));

  auto lim = ParseProcLimits(kLimits);
  ASSERT_TRUE(lim) << lim.error().What();
  EXPECT_EQ(lim->open_files, 1024u);
  EXPECT_EQ(lim->address_space, UINT64_MAX);
  EXPECT_FALSE(ParseProcLimits("Limit  Soft Limit\n"));

  auto boot = ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  ASSERT_TRUE(boot);
  EXPECT_EQ(*boot, 1700000000u);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n"));
}

// Builds a small proc tree in the temporary directory and removes it afterwards. The process id in
// the path keeps test processes that run at the same time apart, and wiping the path first clears
// leftovers from an earlier run.
class ProcFixture : public ::testing::Test {
 protected:
  ProcFixture() : root(fs::temp_directory_path() / ("prom_proc_" + std::to_string(::getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root / "self" / "fd");
    Write(root / "self" / "stat", kStat);
    Write(root / "self" / "limits", kLimits);
    Write(root / "stat", "cpu 1 2 3\nbtime 1700000000\n");
    // Empty files will do, because the collector counts the directory entries and does not open
    // them.
    for (auto fd : {"0", "1", "2"}) Write(root / "self" / "fd" / fd, "");
  }
  ~ProcFixture() override { fs::remove_all(root); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a collector reads it.
  static void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  // Collect() returns families in its own order; sorting by name gives the alphabetical order of
  // the expected text.
  std::string Exposition(std::shared_ptr<Collector> c) {
    auto fams = c->Collect();
    EXPECT_TRUE(fams);
    std::sort(fams->begin(), fams->end(), [](auto& a, auto& b) { return a.name < b.name; });
    return Encode(Format::kText, *fams);
  }

  fs::path root;
};

TEST_F(ProcFixture, ProcessCollectorReadsProcfs) {
  // The expected text shows doubles: an unlimited address space is 2^64 - 1, which a double cannot
  // hold, so it prints as 2^64, 1.8446744073709552e+19.
  auto c = NewProcessCollector({root, 100, 4096});
  EXPECT_EQ(
      Exposition(c),
      "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
      "# TYPE process_cpu_seconds_total counter\n"
      "process_cpu_seconds_total 3\n"
      "# HELP process_max_fds Maximum number of open file descriptors.\n"
      "# TYPE process_max_fds gauge\n"
      "process_max_fds 1024\n"
      "# HELP process_open_fds Number of open file descriptors.\n"
      "# TYPE process_open_fds gauge\n"
      "process_open_fds 3\n"
      "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\n"
      "process_resident_memory_bytes 1.048576e+07\n"
      "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
      "# TYPE process_start_time_seconds gauge\n"
      "process_start_time_seconds 1.70000012345e+09\n"
      "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
      "# TYPE process_virtual_memory_bytes gauge\n"
      "process_virtual_memory_bytes 1.048576e+08\n"
      "# HELP process_virtual_memory_max_bytes Maximum amount of virtual memory available in "
      "bytes.\n"
      "# TYPE process_virtual_memory_max_bytes gauge\n"
      "process_virtual_memory_max_bytes 1.8446744073709552e+19\n");

  // What cannot be read is left out; collecting still succeeds.
  fs::remove(root / "self" / "limits");
  // This takes away the boot time only. The CPU time from self/stat must survive, while the start
  // time, which needs both files, must go.
  fs::remove(root / "stat");
  // The same collector is used again: it reads the files on every call, so the removals take
  // effect at once.
  const std::string partial = Exposition(c);
  EXPECT_EQ(partial.find("process_max_fds"), std::string::npos);
  EXPECT_EQ(partial.find("process_start_time_seconds"), std::string::npos);
  EXPECT_NE(partial.find("process_cpu_seconds_total 3\n"), std::string::npos);
}

TEST_F(ProcFixture, RuntimeCollector) {
  // Only the thread count comes from the prepared tree. The heap figures describe the test process
  // itself, so they can be checked for plausible size but not for exact values.
  auto fams = NewRuntimeCollector(root)->Collect();
  ASSERT_TRUE(fams);
  std::map<std::string, double> got;
  for (const auto& f : *fams) got[f.name] = f.metrics.at(0).value;
  EXPECT_EQ(got.at("runtime_threads"), 7);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers replace malloc; its statistics read zero then.
  EXPECT_TRUE(got.contains("runtime_heap_alloc_bytes") && got.contains("runtime_heap_sys_bytes"));
#else
  EXPECT_GT(got.at("runtime_heap_alloc_bytes"), 0);
  EXPECT_GE(got.at("runtime_heap_sys_bytes"), got.at("runtime_heap_alloc_bytes") / 2);
#endif
}

TEST(ProcessCollectorTest, ReadsThisProcess) {
  auto fams = NewProcessCollector()->Collect();
  ASSERT_TRUE(fams);
  std::map<std::string, double> got;
  for (const auto& f : *fams) got[f.name] = f.metrics.at(0).value;
  // All seven statistics must be present on a live system. The count has to come before the
  // lookups below, because operator[] would insert a missing name with the value 0.
  EXPECT_EQ(got.size(), 7u);
  EXPECT_GT(got["process_open_fds"], 2);
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The test process has only just started, so its start time must be close to now. Without the
  // boot time added, the figure would be seconds since boot and miss by far more than the hour
  // allowed.
  EXPECT_NEAR(got["process_start_time_seconds"], now, 3600);
}

}  // namespace
}  // namespace tools::middleware::prometheus
