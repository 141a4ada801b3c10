/*
 * Runs the temporary file service against a real scratch directory and a simulated clock, so a
 * lifetime passes only when a test calls Advance. The directory, logger and clock are declared
 * before the service in each test: locals are destroyed in reverse order, and the service needs
 * the logger and clock to outlive it. The checks combine the names on disk, the recorded log lines
 * and the number of timers still pending. Where the timer does the removal, the test waits for the
 * log line before it reads the records.
 */
#include "internal/export-tools/tmp_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "internal/export-tools/test_fakes.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/scoped.hpp"
#include "tools/testing/simulated_time.hpp"

namespace internal::export_tools {
namespace {

using ::testing::MatchesRegex;
using testing::OpenFds;
using ::tools::testing::RecordingLogger;
using ::tools::testing::SimulatedTime;
using testing::TestDir;
using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

TEST(TmpFilesTest, CreatesPrivateUniqueFilesThatReadBackWhatWasWritten) {
  TestDir dir;
  RecordingLogger log;
  SimulatedTime time;
  TmpFiles tmp(dir.path(), log, time);
  std::set<std::string> names;
  // Each file is closed at the end of its round, which frees its name again; the set still expects
  // twenty different names.
  for (int i = 0; i < 20; ++i) {
    auto f = tmp.CreateTmpFile(::tools::Context::Background());
    ASSERT_TRUE(f) << f.error().What();
    const std::string& name = (*f)->Name();
    EXPECT_EQ(std::filesystem::path(name).parent_path(), dir.path());
    EXPECT_THAT(std::filesystem::path(name).filename().string(), MatchesRegex("[0-9]+"));
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);

  auto f = std::move(*tmp.CreateTmpFile(::tools::Context::Background()));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the write
  // succeeded.
  ASSERT_FALSE(f->Write("hello, world"));
  // "hello, " is 7 bytes long, so reading from offset 7 gives "world"; value_or(-1) turns a failed
  // seek into a mismatch.
  ASSERT_EQ(f->Seek(7, SEEK_SET).value_or(-1), 7);
  auto rest = ::tools::ReadAllFrom(*f);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "world");
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Close());  // twice is fine
  char c;
  EXPECT_EQ(f->Read(&c, 1).error().What(), "read " + f->Name() + ": file already closed");
}

TEST(TmpFilesTest, TimerRemovesTheNameButOpenHandlesKeepTheData) {
  TestDir dir;
  RecordingLogger log;
  SimulatedTime time;
  TmpFiles tmp(dir.path(), log, time);  // the real five minutes
  const auto ctx = ::tools::Context::Background().WithValue("request", std::string("r-1"));
  auto f = std::move(*tmp.CreateTmpFile(ctx));
  ASSERT_FALSE(f->Write("kept"));
  // One nanosecond short of the lifetime the name must still exist; the next Advance lands exactly
  // on the limit.
  time.Advance(kTmpFileLifetime - 1ns);
  EXPECT_TRUE(Exists(f->Name()));

  time.Advance(1ns);
  EXPECT_FALSE(Exists(f->Name())) << "removed by the time the clock reaches its lifetime";
  ASSERT_TRUE(log.WaitFor(1));
  auto records = log.Lines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text(), "info use_case - CreateTmpFile deleted file: " + f->Name());
  // The removal runs from the timer, yet its record must carry the values of the context that
  // created the file.
  const auto* request = records[0].ctx.ValueAs<std::string>("request");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(*request, "r-1");
  EXPECT_FALSE(Exists(f->Name()));

  // The write left the position at 4, the end of "kept", so without going back to 0 the read would
  // find nothing.
  ASSERT_TRUE(f->Seek(0, SEEK_SET));
  EXPECT_EQ(::tools::ReadAllFrom(*f).value_or(""), "kept");
}

TEST(TmpFilesTest, ClosingRemovesTheNameAtOnceAndNothingFollows) {
  TestDir dir;
  RecordingLogger log;
  SimulatedTime time;
  TmpFiles tmp(dir.path(), log, time);
  auto closed = std::move(*tmp.CreateTmpFile(::tools::Context::Background()));
  auto dropped = std::move(*tmp.CreateTmpFile(::tools::Context::Background()));
  // Copies are needed because the name of the dropped file is checked after the object that holds
  // it is gone.
  const std::string closed_name = closed->Name(), dropped_name = dropped->Name();
  ASSERT_FALSE(closed->Write("served"));

  EXPECT_FALSE(closed->Close());
  EXPECT_FALSE(Exists(closed_name));
  dropped.reset();  // an owner that never called Close
  EXPECT_FALSE(Exists(dropped_name));
  EXPECT_TRUE(dir.Files().empty());

  // The timers were cancelled: no second removal, no "Remove failed" later.
  EXPECT_EQ(time.Pending(), 0u);
  // Passing the whole lifetime would fire a timer that had survived the close.
  time.Advance(kTmpFileLifetime);
  ::tools::LogRelay::Global().Flush();  // where the timer's lines would go
  // The lines are expected in closing order, since each removal happens on the closing thread.
  EXPECT_EQ(log.Messages(::tools::Level::kInfo),
            (std::vector<std::string>{"use_case - CreateTmpFile deleted file: " + closed_name,
                                      "use_case - CreateTmpFile deleted file: " + dropped_name}));
  EXPECT_TRUE(log.Messages(::tools::Level::kError).empty());
}

TEST(TmpFilesTest, FailedRemovalIsLoggedAsAnError) {
  TestDir dir;
  RecordingLogger log;
  SimulatedTime time;
  TmpFiles tmp(dir.path(), log, time, 30ms);
  auto f = std::move(*tmp.CreateTmpFile(::tools::Context::Background()));
  // Taking the name away first makes the timer's own removal fail with "no such file or
  // directory".
  ASSERT_EQ(::unlink(f->Name().c_str()), 0);
  time.Advance(30ms);
  ASSERT_TRUE(log.WaitFor(1));
  auto records = log.Lines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text(), "error use_case - CreateTmpFile Remove failed: remove " + f->Name() +
                                 ": no such file or directory");
}

TEST(TmpFilesTest, EmptySettingUsesTheSystemTemporaryDirectory) {
  TestDir dir;
  ::tools::testing::ScopedEnv tmpdir("TMPDIR", dir.path());
  RecordingLogger log;
  SimulatedTime time;
  {
    // The empty directory setting makes the service look up TMPDIR, which points at the scratch
    // directory for the length of this test.
    TmpFiles tmp("", log, time, 30ms);
    auto f = tmp.CreateTmpFile(::tools::Context::Background());
    ASSERT_TRUE(f) << f.error().What();
    EXPECT_EQ(std::filesystem::path((*f)->Name()).parent_path(), dir.path());
    time.Advance(30ms);
    ASSERT_TRUE(log.WaitFor(1));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(dir.Files().empty());
  }
}

TEST(TmpFilesTest, MissingDirectoryFailsWithoutLeakingOrScheduling) {
  TestDir dir;
  RecordingLogger log;
  const std::string missing = dir.path() + "/missing";
  // Taken before the service exists and compared after it is destroyed, so a descriptor left open
  // by the failed creation would show.
  const int fds = OpenFds();
  SimulatedTime time;
  {
    TmpFiles tmp(missing, log, time, 10ms);
    auto f = tmp.CreateTmpFile(::tools::Context::Background());
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().What(), MatchesRegex("use_case - CreateTmpFile CreateTemp failed: open " +
                                               missing + "/[0-9]+: no such file or directory"));
    EXPECT_EQ(time.Pending(), 0u);
  }
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(TmpFilesTest, DestroyingTheServiceRemovesTheNamesOfFilesStillOpen) {
  TestDir dir;
  RecordingLogger log;
  SimulatedTime time;
  // Declared outside the block so that the open file outlives the service.
  std::unique_ptr<TmpFile> open;
  {
    TmpFiles tmp(dir.path(), log, time);
    open = std::move(*tmp.CreateTmpFile(::tools::Context::Background()));
    EXPECT_TRUE(Exists(open->Name()));
  }
  EXPECT_FALSE(Exists(open->Name()));
  EXPECT_EQ(time.Pending(), 0u) << "its timer went with it";
  EXPECT_FALSE(open->Write("still usable"));
  open.reset();  // the service is gone: nothing more to remove or log
  auto records = log.Lines();
  // One record in total: the service's destructor logged the removal, and closing the file
  // afterwards added nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].Text(), MatchesRegex("info use_case - CreateTmpFile deleted file: .*/[0-9]+"));
}

}  // namespace
}  // namespace internal::export_tools
