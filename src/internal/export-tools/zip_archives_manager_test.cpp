/*
 * Drives the manager through its public calls, from creation through pages to download, and checks
 * the bytes, the errors and the release of files. Some tests use real temporary files and count
 * the process's open descriptors to see that an archive was closed; others use in-memory files
 * that can be told to fail. Simulated time moves only when a test advances it, so idle limits pass
 * without waiting. Log records are awaited before they are checked, because expiry logs through a
 * relay.
 */
#include "internal/export-tools/zip_archives_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "internal/export-tools/test_fakes.hpp"
#include "internal/plugin-use-case/errors.hpp"
#include "tools/server-errors/service_error.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"

namespace internal::export_tools {
namespace {

using plugin_use_case::ErrArchiveNotExist;
using ::testing::MatchesRegex;
using testing::MemTmpFiles;
using testing::OpenFds;
using testing::ReadZip;
using ::tools::testing::RecordingLogger;
using ::tools::testing::SimulatedTime;
using testing::TestDir;
using testing::ZipEntry;
using namespace std::chrono_literals;

// A whole archive without entries: only the end of central directory record.
const std::string kEmptyZip = std::string("PK\x05\x06") + std::string(18, '\0');

class ZipArchivesManagerTest : public ::testing::Test {
 protected:
  // A step that adds one entry holding `text`.
  static ZipArchivesManager::Step Page(std::string name, std::string text) {
    // Captures copies, since the step runs after Page has returned and its parameters are gone.
    return [name, text](const ::tools::Context&, ZipWriter& zip) -> ::tools::Error {
      auto w = zip.Create(name);
      if (!w) return w.error();
      return (*w)->Write(text);
    };
  }

  // Ends the archive and returns its entries. A failed finish also gives an empty list, but it is
  // recorded as a test failure first, so it can't pass for an archive without entries.
  std::vector<ZipEntry> Download(const std::string& id) {
    auto file = archives.FinishArchive(ctx, id);
    EXPECT_TRUE(file) << file.error().What();
    if (!file) return {};
    auto bytes = ::tools::ReadAllFrom(**file);
    EXPECT_FALSE((*file)->Close());
    std::vector<ZipEntry> entries;
    // minizip's reader refuses archives without entries; those are checked byte for byte.
    if (bytes.value_or("") == kEmptyZip) return entries;
    EXPECT_TRUE(ReadZip(bytes.value_or(""), read_dir.path(), entries));
    return entries;
  }

  const ::tools::Context ctx = ::tools::Context::Background();
  // Two folders, so that dir.Files() counts the archives' temporary files and nothing the reader
  // puts in its own.
  TestDir dir, read_dir;
  RecordingLogger log;
  SimulatedTime time;
  TmpFiles tmp{dir.path(), log, time};
  // Declared last and so destroyed first: the manager holds references to tmp, log and time.
  ZipArchivesManager archives{tmp, log, time};
};

TEST_F(ZipArchivesManagerTest, ArchiveLivesFromCreationToItsOnlyDownload) {
  // Taken before the archive exists, so that an equal count after the download proves its
  // descriptor was closed.
  const int fds = OpenFds();
  auto id = archives.CreateArchive(ctx);
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_THAT(*id,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(dir.Files().size(), 1u);

  ASSERT_FALSE(archives.DoForArchive(ctx, *id, Page("first", "1")));
  // The second page must start where the first one ended; an overlap would spoil one of the
  // entries read back below.
  ASSERT_FALSE(archives.DoForArchive(ctx, *id, Page("second", std::string(100000, 'z'))));
  auto entries = Download(*id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "first");
  EXPECT_EQ(entries[0].data, "1");
  EXPECT_EQ(entries[1].name, "second");
  EXPECT_EQ(entries[1].data, std::string(100000, 'z'));
  EXPECT_EQ(OpenFds(), fds);

  // FinishArchive took the id out of the registry, so a second download and a late page are both
  // refused.
  EXPECT_EQ(archives.FinishArchive(ctx, *id).error(), ErrArchiveNotExist);
  EXPECT_EQ(archives.DoForArchive(ctx, *id, Page("late", "")), ErrArchiveNotExist);
}

// No page runs here, so the file holds just the end record: a 4-byte signature and 18 zero bytes,
// 22 in all.
TEST_F(ZipArchivesManagerTest, DownloadRightAfterCreationIsAnEmptyArchive) {
  auto id = archives.CreateArchive(ctx);
  ASSERT_TRUE(id);
  auto file = archives.FinishArchive(ctx, *id);
  ASSERT_TRUE(file);
  EXPECT_EQ(::tools::ReadAllFrom(**file).value_or("?"), kEmptyZip);
}

TEST_F(ZipArchivesManagerTest, UnknownIdsAreRefusedWithTheBareSentinel) {
  // Comparing with the sentinel itself, not searching a chain for it, checks that the manager adds
  // no wrapping here. The empty id gets no special case.
  EXPECT_EQ(archives.DoForArchive(ctx, "no-such-id", Page("p", "")), ErrArchiveNotExist);
  EXPECT_EQ(archives.FinishArchive(ctx, "").error(), ErrArchiveNotExist);
}

TEST_F(ZipArchivesManagerTest, ArchiveInUseIsRefusedAtOnceAndOthersRunInParallel) {
  auto busy = *archives.CreateArchive(ctx);
  auto other = *archives.CreateArchive(ctx);
  // Counts one arrival from each step. If the manager ran steps one after another, the first would
  // wait here for a second that can't start.
  std::latch both_inside(2);
  std::promise<void> release;
  // Shared, because both steps wait on the same release.
  auto released = release.get_future().share();
  const auto blocking = [&](const ::tools::Context&, ZipWriter&) -> ::tools::Error {
    both_inside.arrive_and_wait();  // only returns when the other archive's step runs too
    released.wait();
    return {};
  };
  auto first =
      std::async(std::launch::async, [&] { return archives.DoForArchive(ctx, busy, blocking); });
  auto second =
      std::async(std::launch::async, [&] { return archives.DoForArchive(ctx, other, blocking); });
  ASSERT_EQ(std::async(std::launch::async, [&] { both_inside.wait(); }).wait_for(5s),
            std::future_status::ready);

  // Both steps are now held inside their archives, so busy is out of the registry while the next
  // two calls ask for it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(archives.DoForArchive(ctx, busy, Page("p", "")), ErrArchiveNotExist);
  EXPECT_EQ(archives.FinishArchive(ctx, busy).error(), ErrArchiveNotExist);
  // The release comes after this check, so a call that waited for the running step would not have
  // returned at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  release.set_value();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // Back in the registry once the step is done.
  EXPECT_FALSE(archives.DoForArchive(ctx, busy, Page("p", "x")));
  // One entry, from the page added after the release: the blocking step wrote none, which is also
  // why other comes back empty.
  EXPECT_EQ(Download(busy).size(), 1u);
  EXPECT_EQ(Download(other).size(), 0u);
}

TEST_F(ZipArchivesManagerTest, FailedStepDropsTheArchiveAndClosesItsFile) {
  const int fds = OpenFds();
  auto id = *archives.CreateArchive(ctx);
  ASSERT_FALSE(archives.DoForArchive(ctx, id, Page("ok", "1")));
  // Starts an entry and then fails, so the file is left with an unfinished entry when the step
  // returns its error.
  const auto fail = [](const ::tools::Context&, ZipWriter& zip) -> ::tools::Error {
    (void)zip.Create("half");
    return ::tools::Error::New("bad row");
  };
  ::tools::Error err = archives.DoForArchive(ctx, id, fail);
  EXPECT_EQ(err.What(), "export_tools ZipArchivesManager DoForArchive cb failed: bad row");
  // A caller must be able to tell a page that failed from an id that is unknown or busy.
  EXPECT_FALSE(::tools::Is(err, ErrArchiveNotExist));
  // The count from before creation is back: the archive went with its file, including the page
  // that had succeeded.
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_EQ(archives.DoForArchive(ctx, id, Page("p", "")), ErrArchiveNotExist);
  EXPECT_EQ(archives.FinishArchive(ctx, id).error(), ErrArchiveNotExist);
}

// An archive nobody comes back to is closed (its descriptor and space given back)
// and logged; one in use, or used again since, is not.
TEST(ZipArchivesManagerExpiryTest, UntouchedArchivesAreRemovedWithTheirFile) {
  const auto ctx = ::tools::Context::Background();
  TestDir dir;
  RecordingLogger log;
  SimulatedTime time;
  TmpFiles tmp{dir.path(), log, time};
  ZipArchivesManager archives(tmp, log, time, {.idle_limit = 1s});
  const int fds = OpenFds();
  auto idle = *archives.CreateArchive(ctx);
  auto used = *archives.CreateArchive(ctx);
  auto busy = *archives.CreateArchive(ctx);
  // Each archive holds one descriptor from its creation on, before any page is added.
  EXPECT_EQ(OpenFds(), fds + 3);

  // Out of the registry for longer than the limit: never expired meanwhile.
  // While its page runs, 2 s pass and used gets a page every 250 ms.
  EXPECT_FALSE(archives.DoForArchive(ctx, busy, [&](const ::tools::Context&, ZipWriter&) {
    // Eight steps of 250 ms make 2 s. Each empty page on used starts its 1 s again, so it is at
    // most 250 ms idle, while idle reaches its limit at the fourth step. Taking busy out cancelled
    // its timer.
    for (int i = 0; i < 8; ++i) {
      time.Advance(250ms);
      // A call from inside another archive's step works because the manager holds no lock while a
      // step runs.
      EXPECT_FALSE(
          archives.DoForArchive(ctx, used, [](const ::tools::Context&, ZipWriter&) { return ::tools::Error(); }));
    }
    return ::tools::Error();
  }));
  // idle went after 1 s; used and busy were touched just now.
  EXPECT_EQ(archives.DoForArchive(ctx, idle, [](const ::tools::Context&, ZipWriter&) { return ::tools::Error(); }),
            ErrArchiveNotExist);
  EXPECT_EQ(OpenFds(), fds + 2);
  EXPECT_EQ(dir.Files().size(), 2u) << "the abandoned archive's file has gone with it";
  // The two records are the removal warning and the temporary file's deletion, both checked below.
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Messages(::tools::Level::kWarning),
            std::vector<std::string>{"export_tools ZipArchivesManager archive " + idle + " removed: untouched for 1s"});
  EXPECT_EQ(log.Count("use_case - CreateTmpFile deleted file:"), 1u);
  // Both archives outlived twice the idle limit and can still be downloaded.
  EXPECT_TRUE(archives.FinishArchive(ctx, used));
  EXPECT_TRUE(archives.FinishArchive(ctx, busy));
}

TEST(ZipArchivesManagerFailureTest, FileErrorsAreWrappedAndDropTheArchive) {
  const auto ctx = ::tools::Context::Background();
  MemTmpFiles mem;
  RecordingLogger log;
  SimulatedTime time;
  ZipArchivesManager archives(mem, log, time);
  const auto page = [](const ::tools::Context&, ZipWriter& zip) -> ::tools::Error {
    auto w = zip.Create("p");
    return w ? (*w)->Write("small") : w.error();
  };

  // The file can't be made, so creation fails with the manager's text in front of the file's own
  // error.
  mem.fail = true;
  EXPECT_EQ(archives.CreateArchive(ctx).error().What(),
            "export_tools ZipArchivesManager CreateArchive CreateTmpFile failed: use_case - "
            "CreateTmpFile CreateTemp "
            "failed: open /nowhere/1: no such file or directory");

  // A page reaches the file before it is answered: a full disk fails the page.
  mem.fail = false;
  auto id = archives.CreateArchive(ctx);
  ASSERT_TRUE(id);
  // The last state belongs to the file of the archive just created.
  mem.states.back()->fail_writes = true;
  // The text says cb, not Commit: the write error came back through the step's own return value.
  EXPECT_EQ(archives.DoForArchive(ctx, *id, page).What(),
            "export_tools ZipArchivesManager DoForArchive cb failed: write mem: no space left on device");
  EXPECT_TRUE(mem.states.back()->closed);
  EXPECT_EQ(archives.FinishArchive(ctx, *id).error(), ErrArchiveNotExist);

  // One that fills up when the archive ends fails the download.
  id = archives.CreateArchive(ctx);
  ASSERT_TRUE(id);
  // This page must succeed before writes are made to fail, so that the first failing write is the
  // one that ends the archive.
  ASSERT_FALSE(archives.DoForArchive(ctx, *id, page));
  mem.states.back()->fail_writes = true;
  auto file = archives.FinishArchive(ctx, *id);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().What(),
            "export_tools ZipArchivesManager FinishArchive Close failed: write mem: no space left "
            "on device");
  EXPECT_TRUE(mem.states.back()->closed);
  // A failed download uses the id up as well, so it can't be tried again.
  EXPECT_EQ(archives.FinishArchive(ctx, *id).error(), ErrArchiveNotExist);

  id = archives.CreateArchive(ctx);
  ASSERT_TRUE(id);
  ASSERT_FALSE(archives.DoForArchive(ctx, *id, page));
  // Writes still work this time, so the end of the archive is written and the error comes from the
  // step after it, the seek to the start.
  mem.states.back()->fail_rewinds = true;
  file = archives.FinishArchive(ctx, *id);
  ASSERT_FALSE(file);
  EXPECT_EQ(
      file.error().What(),
      "export_tools ZipArchivesManager FinishArchive Seek failed: seek mem: invalid argument");
  // The caller got no file to close, so the manager must have closed it on its way out.
  EXPECT_TRUE(mem.states.back()->closed);
}

// The page's entry is whole in the file when DoForArchive returns: nothing of
// it waits for the next page or the download.
TEST_F(ZipArchivesManagerTest, PageIsInTheFileWhenItReturns) {
  auto id = *archives.CreateArchive(ctx);
  ASSERT_FALSE(archives.DoForArchive(ctx, id, Page("first", std::string(200000, 'a'))));
  // The file is read by its path, through a separate handle and with the archive still open, so
  // bytes held back in the process would be missing.
  const auto files = dir.Files();
  ASSERT_EQ(files.size(), 1u);
  std::string bytes;
  {
    std::FILE* f = std::fopen(files[0].c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  // The local header's sizes: 200000 bytes in, and what follows the header out.
  ASSERT_GT(bytes.size(), 55u);
  // Reads four bytes, lowest first: 200000 is 0x030D40 and is stored as 40 0D 03 00. The cast to
  // unsigned char keeps bytes from 0x80 up from turning into negative numbers.
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  // A zip local header keeps the uncompressed size at offset 22 and the compressed size at offset
  // 18.
  EXPECT_EQ(le32(22), 200000u);
  // Before the data come 30 fixed header bytes, 5 for the name "first" and 20 more, 55 in all. The
  // sizes match only if the data runs to the very end of the file, with nothing written after it.
  EXPECT_EQ(le32(18), bytes.size() - 30 - 5 - 20);
  auto entries = Download(id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, std::string(200000, 'a'));
}

// Past the bound, creating fails with a 503 and nothing else: archives open
// keep working, and each one that ends (downloaded, failed, expired) makes
// room again.
TEST(ZipArchivesManagerBoundTest, CreationPastTheBoundIsRefusedUntilOneEnds) {
  const auto ctx = ::tools::Context::Background();
  TestDir dir;
  RecordingLogger log;
  SimulatedTime time;
  TmpFiles tmp{dir.path(), log, time};
  ZipArchivesManager archives(tmp, log, time, {.max_open = 3, .idle_limit = 1s});
  const auto page = [](const ::tools::Context&, ZipWriter& zip) -> ::tools::Error {
    auto w = zip.Create("p");
    return w ? (*w)->Write("x") : w.error();
  };
  const auto fail = [](const ::tools::Context&, ZipWriter&) { return ::tools::Error::New("bad row"); };
  // True only for a creation that failed with a service error. One that wrongly succeeds gives
  // false, which fails the caller's check.
  const auto refused = [&] {
    auto id = archives.CreateArchive(ctx);
    if (id) return false;
    const auto* se = ::tools::As<::tools::server_errors::ServiceError>(id.error());
    EXPECT_NE(se, nullptr) << id.error().What();
    if (se == nullptr) return false;
    EXPECT_EQ(se->HttpCode, 503);
    EXPECT_EQ(se->Message, "too many open archives");
    EXPECT_EQ(se->SourceError.What(),
              "export_tools ZipArchivesManager CreateArchive: 3 archives are open, the most "
              "export.max_open_archives allows");
    return true;
  };

  const int fds = OpenFds();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*archives.CreateArchive(ctx));
  EXPECT_TRUE(refused());
  // Still three descriptors: the bound is checked before a temporary file is made, so the refusal
  // opened nothing.
  EXPECT_EQ(OpenFds(), fds + 3);
  EXPECT_FALSE(archives.DoForArchive(ctx, ids[0], page));

  ASSERT_TRUE(archives.FinishArchive(ctx, ids[0]));  // downloaded
  ids[0] = *archives.CreateArchive(ctx);
  // Refused again after a single new archive, which shows that the download freed one place and
  // not more. The failed page below is checked in the same way.
  EXPECT_TRUE(refused());
  EXPECT_TRUE(archives.DoForArchive(ctx, ids[1], fail));  // failed
  ids[1] = *archives.CreateArchive(ctx);
  EXPECT_TRUE(refused());
  // Expired, all three.
  time.Advance(1s);
  // Expire lowers the count before it logs, so once the three records are there, the three places
  // are free.
  ASSERT_TRUE(log.WaitForCount("removed: untouched for", 3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(archives.CreateArchive(ctx));
  EXPECT_TRUE(refused());
}

TEST(ZipArchivesManagerBoundTest, ZeroMeansNoBound) {
  const auto ctx = ::tools::Context::Background();
  MemTmpFiles mem;
  RecordingLogger log;
  SimulatedTime time;
  ZipArchivesManager archives(mem, log, time, {.max_open = 0});
  // 300 is above the default bound of 256, so this passes only if 0 switches the bound off and
  // does not fall back to the default.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(archives.CreateArchive(ctx));
}

}  // namespace
}  // namespace internal::export_tools
