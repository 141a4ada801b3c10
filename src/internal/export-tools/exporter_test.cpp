/*
 * Runs the exporter from a queue of rows to the finished bytes, on real temporary files, on
 * in-memory files whose failures can be switched on, and on a shared folder. A typical case builds
 * rows with Table, exports them to a file or an archive page, and compares the result with
 * kTableDoc, reading zips back through ReadZip or outside programs. Failure cases check the
 * wrapped message or the typed error under it, and several then look for leftover descriptors or
 * files. The long cases fill the queue from a second thread while the export empties it.
 */
#include "internal/export-tools/exporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/export-tools/test_fakes.hpp"
#include "internal/plugin-use-case/errors.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"

namespace internal::export_tools {
namespace {

using plugin_use_case::ArchiveParams;
using plugin_use_case::ColumnNumberMismatchError;
using plugin_use_case::ErrArchiveNotExist;
using plugin_use_case::ExportParams;
using testing::MemTmpFiles;
using testing::OpenFds;
using testing::QueueOf;
using testing::ReadWith;
using testing::ReadZip;
using testing::TestDir;
using testing::ZipEntry;
using ::tools::testing::RecordingLogger;
using ::tools::testing::SimulatedTime;

std::string R(std::string_view json) { return std::string(json); }

// Two columns are declared, so a row of three values is how the cases below provoke a column
// mismatch. Every row is the text of one JSON array.
ExportParams Table(const std::vector<std::string>& rows) {
  return ExportParams{{{"id", "int"}, {"name", "string"}}, QueueOf(rows)};
}

// The document for the rows [1, "a"] and [2.5, null]. The declared types are written out but not
// applied to the values: 2.5 stays as it is in the int column, and null becomes the escaped text
// &lt;nil&gt;.
const std::string kTableDoc =
    "<xmlExportScheme><Columns>id</Columns><Columns>name</Columns><FieldTypes>int</FieldTypes>"
    "<FieldTypes>string</FieldTypes><Items><Field>1</Field><Field>a</Field></"
    "Items><Items><Field>2.5</Field>"
    "<Field>&lt;nil&gt;</Field></Items></xmlExportScheme>";

class ExporterTest : public ::testing::Test {
 protected:
  const ::tools::Context ctx = ::tools::Context::Background();
  // Archives are unpacked or saved under read_dir, so that dir holds nothing but the exporter's
  // own temporary files and can be checked for being empty.
  TestDir dir, read_dir;
  RecordingLogger log;
  SimulatedTime time;
  // The members below hold references to those above, so the declaration order matters:
  // destruction runs backwards, and the exporter goes before the archives, the files, the clock
  // and the log.
  TmpFiles tmp{dir.path(), log, time};
  ZipArchivesManager archives{tmp, log, time};
  Exporter exporter{tmp, archives, log};
};

TEST_F(ExporterTest, ExportReturnsTheDocumentFromItsStart) {
  auto file = exporter.Export(ctx, Table({R(R"([1, "a"])"), R("[2.5, null]")}));
  ASSERT_TRUE(file) << file.error().What();
  EXPECT_EQ(::tools::ReadAllFrom(**file).value_or("?"), kTableDoc);
  EXPECT_FALSE((*file)->Close());
}

TEST_F(ExporterTest, FailedExportClosesItsFile) {
  // Counted before the export, so that an equal count afterwards shows the failed export gave back
  // every descriptor it opened.
  const int fds = OpenFds();
  auto file = exporter.Export(ctx, Table({R(R"([1, "a"])"), R("[1, 2, 3]")}));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().What(),
            "use_case useCase Export exportTo failed: use_case useCase exportTo marshalRow failed: "
            "got row with 3 "
            "columns, but expected 2");
  ASSERT_NE(::tools::As<ColumnNumberMismatchError>(file.error()), nullptr);
  EXPECT_EQ(OpenFds(), fds);
  // Closing the descriptor is not enough: the file's name must be gone as well, with its removal
  // logged once.
  EXPECT_TRUE(dir.Files().empty());
  EXPECT_EQ(log.Count("use_case - CreateTmpFile deleted file:"), 1u);
}

// A disk that fills up mid-export: the file size limit gives the same failed
// write (EFBIG instead of ENOSPC) without a full file system.
TEST_F(ExporterTest, FullDiskIsAnErrorThatLeavesNothingBehind) {
  // Lowers the limit for one scope and puts back both the limit and the signal handler on leaving
  // it, so that later tests can write files of any size again.
  struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
      // By default SIGXFSZ kills the process when a write passes the limit; ignored, it lets the
      // write return EFBIG, which is the error under test.
      old_handler = std::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit lim = old;
      // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard
      // limit again, and the destructor has to.
      lim.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
    rlimit old{};
    void (*old_handler)(int);
  };
  // At 100 bytes of text and more to a row, 5000 rows make over 500,000 bytes, far past the 65,536
  // allowed below, so the failure comes while the table is being written.
  std::vector<std::string> rows(5000, R"([1, ")" + std::string(100, 'x') + R"("])");
  const int fds = OpenFds();
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> file;
  {
    FileSizeLimit limit(64 * 1024);
    file = exporter.Export(ctx, Table(rows));
  }
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().What(), ::testing::MatchesRegex("use_case useCase Export exportTo failed: .*write " +
                                                           dir.path() + "/[0-9]+: file too large"));
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_TRUE(dir.Files().empty());
}

TEST(ExporterFailureTest, TmpFileFailuresAreWrappedAndTheFileReleased) {
  const auto ctx = ::tools::Context::Background();
  // Files in memory, because a failed seek is hard to bring about on a real temporary file.
  MemTmpFiles mem;
  RecordingLogger log;
  SimulatedTime time;
  ZipArchivesManager archives(mem, log, time);
  Exporter exporter(mem, archives, log);

  mem.fail = true;
  EXPECT_EQ(exporter.Export(ctx, Table({})).error().What(),
            "use_case useCase Export CreateTmpFile failed: use_case - CreateTmpFile CreateTemp "
            "failed: open "
            "/nowhere/1: no such file or directory");
  EXPECT_EQ(exporter.CreateArchive(ctx).error().What(),
            "use_case useCase CreateArchive CreateArchive failed: export_tools ZipArchivesManager "
            "CreateArchive "
            "CreateTmpFile failed: use_case - CreateTmpFile CreateTemp failed: open /nowhere/1: no "
            "such file or "
            "directory");

  // A document that cannot be rewound would go out empty: an error, not a success.
  mem.fail = false;
  mem.fail_seeks = true;
  auto file = exporter.Export(ctx, Table({R(R"([1, "a"])")}));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().What(), "use_case useCase Export Seek failed: seek mem: invalid argument");
  // The caller never receives this file, so Export itself has to close it.
  EXPECT_TRUE(mem.states.back()->closed);
  auto records = log.Lines();
  // The exporter logs the failed rewind alone; the two create failures above were returned without
  // leaving a record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text(),
            "error use_case useCase Export Seek failed: seek mem: invalid argument");
}

TEST_F(ExporterTest, ArchivePagesAreDeflatedEntriesNamedAsGivenWithoutDates) {
  auto id = exporter.CreateArchive(ctx);
  ASSERT_TRUE(id) << id.error().What();
  // The second name is not ASCII, for the flag check below, and the third repeats the first, so
  // pages are told apart by their order.
  const std::vector<std::string> names = {"report", "Отчёт за май",
                                          "report"};  // duplicates allowed
  for (const auto& name : names) {
    ::tools::Error err = exporter.ExportToArchive(ctx, ArchiveParams{*id, name},
                                                  Table({R(R"([1, "a"])"), R("[2.5, null]")}));
    ASSERT_FALSE(err) << err.What();
  }
  auto file = exporter.DownloadArchive(ctx, *id);
  ASSERT_TRUE(file) << file.error().What();
  auto bytes = ::tools::ReadAllFrom(**file);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE((*file)->Close());

  // The first local header: signature, then the DOS time and date at offsets 10..13.
  ASSERT_GT(bytes->size(), 30u);
  EXPECT_EQ(bytes->substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(bytes->substr(10, 4), std::string(4, '\0'));

  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(*bytes, read_dir.path(), entries));
  ASSERT_EQ(entries.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].name, names[i]);
    // Method 8 is deflate.
    EXPECT_EQ(entries[i].method, 8u);
    EXPECT_EQ(entries[i].dos_date, 0u);
    EXPECT_EQ(entries[i].central_extra, 0u);  // no extended timestamp
    EXPECT_EQ(entries[i].data, kTableDoc);
  }
  // Bit 11 of the flags (0x800) declares a UTF-8 name; a plain ASCII name leaves it clear.
  EXPECT_EQ(entries[0].flag & 0x800, 0u);
  EXPECT_EQ(entries[1].flag & 0x800, 0x800u);  // the name is UTF-8

  ::tools::Error again = exporter.DownloadArchive(ctx, *id).error();
  EXPECT_EQ(again.What(),
            "use_case useCase DownloadArchive FinishArchive failed: archive not exist or in use");
  EXPECT_TRUE(::tools::Is(again, ErrArchiveNotExist));
}

TEST_F(ExporterTest, MismatchedPageEndsTheArchive) {
  // Taken before the archive exists, so the equal count after the failure covers the archive's own
  // file and not just the page.
  const int fds = OpenFds();
  auto id = *exporter.CreateArchive(ctx);
  ASSERT_FALSE(exporter.ExportToArchive(ctx, ArchiveParams{id, "good"}, Table({R(R"([1, "a"])")})));
  ::tools::Error err =
      exporter.ExportToArchive(ctx, ArchiveParams{id, "bad"}, Table({R("[1, 2, 3]")}));
  EXPECT_EQ(err.What(),
            "use_case useCase ExportToArchive DoForArchive failed: export_tools ZipArchivesManager "
            "DoForArchive cb "
            "failed: use_case useCase ExportToArchive exportTo failed: use_case useCase exportTo "
            "marshalRow failed: "
            "got row with 3 columns, but expected 2");
  // The typed error is still reachable under four layers of wrapping, with its numbers intact.
  const auto* mismatch = ::tools::As<ColumnNumberMismatchError>(err);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->NumOfColumnsActual, 3);
  EXPECT_EQ(OpenFds(), fds);

  ::tools::Error later = exporter.ExportToArchive(ctx, ArchiveParams{id, "later"}, Table({}));
  // The failed page dropped the whole archive, the good page included, so its id now gives the
  // same answer as one that never existed.
  EXPECT_EQ(later.What(),
            "use_case useCase ExportToArchive DoForArchive failed: archive not exist or in use");
  EXPECT_EQ(::tools::Cause(later), ErrArchiveNotExist);
  EXPECT_TRUE(::tools::Is(exporter.DownloadArchive(ctx, id).error(), ErrArchiveNotExist));
}

// In a shared folder a failed page is not kept, and the archive goes on as it was.
TEST_F(ExporterTest, InASharedFolderAMismatchedPageLeavesTheArchiveAsItWas) {
  TestDir shared;
  // This manager gets the fixture's tmp too, which is what makes the empty dir at the end of the
  // test meaningful: it could have created files there.
  ZipArchivesManager folder(tmp, log, time, {.shared_dir = shared.path()});
  Exporter replica(tmp, folder, log);
  auto id = *replica.CreateArchive(ctx);
  ASSERT_FALSE(replica.ExportToArchive(ctx, ArchiveParams{id, "good"}, Table({R(R"([1, "a"])")})));
  ::tools::Error err =
      replica.ExportToArchive(ctx, ArchiveParams{id, "bad"}, Table({R(R"([1, "a"])"), R("[1, 2, 3]")}));
  // The bad page opens with a valid row, so the mismatch strikes after the page has begun; the
  // entries read back below show that nothing of it stayed.
  ASSERT_NE(::tools::As<ColumnNumberMismatchError>(err), nullptr) << err.What();
  EXPECT_FALSE(::tools::Is(err, ErrArchiveNotExist));
  ASSERT_FALSE(replica.ExportToArchive(ctx, ArchiveParams{id, "later"}, Table({R(R"([1, "a"])"), R("[2.5, null]")})));
  auto file = replica.DownloadArchive(ctx, id);
  ASSERT_TRUE(file) << file.error().What();
  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(::tools::ReadAllFrom(**file).value_or(""), read_dir.path(), entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "good");
  EXPECT_EQ(entries[1].name, "later");
  EXPECT_EQ(entries[1].data, kTableDoc);
  // The returned file is still open here, so the download itself has already taken the archive's
  // name out of the folder.
  EXPECT_TRUE(shared.Files().empty());
  EXPECT_TRUE(dir.Files().empty()) << "no temporary file for archives in a shared folder";
}

// The name is built with an explicit length of 3, since a plain literal would end at its NUL byte.
// The refusal comes from Create, so the message has no exportTo prefix.
TEST_F(ExporterTest, BadPageNameFailsAtCreate) {
  auto id = *exporter.CreateArchive(ctx);
  ::tools::Error err =
      exporter.ExportToArchive(ctx, ArchiveParams{id, std::string("a\0b", 3)}, Table({}));
  EXPECT_EQ(err.What(),
            "use_case useCase ExportToArchive DoForArchive failed: export_tools ZipArchivesManager "
            "DoForArchive cb "
            "failed: use_case useCase ExportToArchive Create failed: zip: create entry: name "
            "contains a NUL byte");
}

// A long table passes through the archive as it is produced, one row at a time.
TEST_F(ExporterTest, LongTableStreamsIntoAnArchivePage) {
  auto id = *exporter.CreateArchive(ctx);
  auto q = std::make_shared<plugin_use_case::RowsQueue>();
  constexpr int kRows = 50000;
  // The thread holds its own share of the queue and fills it while the export in the main thread
  // empties it.
  std::thread producer([q] {
    plugin_use_case::RowBatch batch = q->Reuse();
    for (int i = 0; i < kRows; ++i) {
      batch.AddNumber(static_cast<double>(i));
      batch.AddString("name " + std::to_string(i));
      batch.EndRow();
      // 50000 is a multiple of 100, so the row with i = 49999 completes the 500th batch and none
      // is left over. With another kRows the remainder would need a Send of its own after the
      // loop.
      if (batch.Rows() == 100) {
        q->Send(::tools::Context::Background(), std::move(batch));
        // The batch was moved into the queue, so the next rows need a fresh one.
        batch = q->Reuse();
      }
    }
    // Tells the export that no more rows will come; it reads the queue to its end.
    q->Close();
  });
  ::tools::Error err = exporter.ExportToArchive(
      ctx, ArchiveParams{id, "большая big"}, ExportParams{{{"n", "double"}, {"s", "string"}}, q});
  // The join has to come before the assertion: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  producer.join();
  ASSERT_FALSE(err) << err.What();

  std::string want =
      "<xmlExportScheme><Columns>n</Columns><Columns>s</Columns><FieldTypes>double</FieldTypes>"
      "<FieldTypes>string</FieldTypes>";
  for (int i = 0; i < kRows; ++i)
    want += "<Items><Field>" + std::to_string(i) + "</Field><Field>name " + std::to_string(i) +
            "</Field></Items>";
  want += "</xmlExportScheme>";

  auto file = exporter.DownloadArchive(ctx, id);
  ASSERT_TRUE(file);
  auto bytes = ::tools::ReadAllFrom(**file);
  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(bytes.value_or(""), read_dir.path(), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data.size(), want.size());
  // Compared as a bool, because EXPECT_EQ would print both documents, about 3 MB each, on a
  // mismatch.
  EXPECT_TRUE(entries[0].data == want);
  EXPECT_LT(bytes->size(), want.size() / 4);
}

// Copies the finished archive into a named file for programs that need a path. The result is
// empty, or the error's text when the download is refused, so a caller comparing it with "" sees
// the reason. The id is spent afterwards.
std::string SaveArchive(Exporter& exporter, const std::string& id, const std::string& path) {
  auto file = exporter.DownloadArchive(::tools::Context::Background(), id);
  if (!file) return file.error().What();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  char buf[1 << 16];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::fwrite(buf, 1, *n, out);
  }
  std::fclose(out);
  (void)(*file)->Close();
  return "";
}

// ASCII-named entries carry a Zip64 field in their local header (the size is
// not known when they start); the usual readers take both kinds of entry.
TEST_F(ExporterTest, CommonReadersReadTheArchives) {
  auto id = *exporter.CreateArchive(ctx);
  for (const std::string name : {"report", "Отчёт за май"})
    ASSERT_FALSE(exporter.ExportToArchive(ctx, ArchiveParams{id, name}, Table({R(R"([1, "a"])"), R("[2.5, null]")})));
  const std::string path = read_dir.path() + "/pages.zip";
  ASSERT_EQ(SaveArchive(exporter, id, path), "");
  const std::string n = std::to_string(kTableDoc.size());
  // The three reports differ: python3 gives size and name for each page, bsdtar the sum of the
  // page sizes, unzip the names alone.
  for (const std::string tool : {"python3", "bsdtar", "unzip"}) {
    const std::string got = ReadWith(tool, path);
    if (got.empty()) continue;  // not installed
    const std::string want = tool == "python3" ? n + " report\n" + n + " Отчёт за май\n"
                             : tool == "bsdtar" ? std::to_string(2 * kTableDoc.size()) + "\n"
                                                : "report\nОтчёт за май\n";
    EXPECT_EQ(got, want) << tool;
  }
}

// A page of 4 GiB and more (here 4.4 GB of XML, compressed to a few MB) gets
// its 64-bit sizes, and reads back whole. Slow (a minute or so): run with
// FILEXML_TEST_ZIP64=1.
TEST_F(ExporterTest, PagesOfFourGibibytesAndMoreReadBack) {
  if (std::getenv("FILEXML_TEST_ZIP64") == nullptr) GTEST_SKIP() << "set FILEXML_TEST_ZIP64=1 to run";
  auto id = *exporter.CreateArchive(ctx);
  auto q = std::make_shared<plugin_use_case::RowsQueue>();
  // 1100 rows of 4 MiB are 4,613,734,400 bytes, past the 4,294,967,296 that a 32-bit size field
  // cannot reach; with 1000 rows the page would stay below it.
  constexpr int kRows = 1100;
  const std::string value(1 << 20, '<');  // 4 MiB of text each: "&lt;" per byte
  // Capturing by reference avoids a copy of value and holds because the join below comes before q
  // and value go out of scope.
  std::thread producer([&] {
    for (int i = 0; i < kRows; ++i) {
      plugin_use_case::RowBatch batch = q->Reuse();
      batch.AddString(value);
      batch.EndRow();
      q->Send(::tools::Context::Background(), std::move(batch));
    }
    q->Close();
  });
  ::tools::Error err = exporter.ExportToArchive(ctx, ArchiveParams{id, "большая big"}, ExportParams{{{"v", "string"}}, q});
  producer.join();
  ASSERT_FALSE(err) << err.What();
  // A small page after the big one shows that readers find the next entry where the big one really
  // ends.
  ASSERT_FALSE(exporter.ExportToArchive(ctx, ArchiveParams{id, "small"}, Table({R(R"([1, "a"])")})));
  const std::string path = read_dir.path() + "/big.zip";
  ASSERT_EQ(SaveArchive(exporter, id, path), "");

  // Worked out rather than built in memory: the fixed head and tail, and for each row 30 bytes of
  // markup plus four bytes for every '<' of the value.
  const std::size_t big = std::string("<xmlExportScheme><Columns>v</Columns><FieldTypes>string</FieldTypes>").size() +
                          kRows * (std::string("<Items><Field></Field></Items>").size() + 4 * value.size()) +
                          std::string("</xmlExportScheme>").size();
  ASSERT_GT(big, std::size_t{1} << 32);
  const std::string small = std::to_string(std::string("<xmlExportScheme><Columns>id</Columns><Columns>name</Columns>"
                                                       "<FieldTypes>int</FieldTypes><FieldTypes>string</FieldTypes>"
                                                       "<Items><Field>1</Field><Field>a</Field></Items></xmlExportScheme>")
                                               .size());
  // Python's report is required here, whereas bsdtar and unzip are passed over when they give no
  // output.
  EXPECT_EQ(ReadWith("python3", path), std::to_string(big) + " большая big\n" + small + " small\n");
  const std::string tar = ReadWith("bsdtar", path);
  if (!tar.empty()) {
    EXPECT_EQ(tar, std::to_string(big + std::stoul(small)) + "\n");
  }
  const std::string unzip = ReadWith("unzip", path);
  if (!unzip.empty()) {
    EXPECT_EQ(unzip, "большая big\nsmall\n");
  }
}

}  // namespace
}  // namespace internal::export_tools
