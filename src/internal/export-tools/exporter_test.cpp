#include "internal/export-tools/exporter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/export-tools/test_fakes.hpp"
#include "internal/plugin-use-case/errors.hpp"

namespace internal::export_tools {
namespace {

using plugin_use_case::ArchiveParams;
using plugin_use_case::ColumnNumberMismatchError;
using plugin_use_case::ErrArchiveNotExist;
using plugin_use_case::ExportParams;
using testing::MemTmpFiles;
using testing::OpenFds;
using testing::QueueOf;
using testing::ReadZip;
using testing::RecordingLogger;
using testing::TestDir;
using testing::ZipEntry;

std::string R(std::string_view json) { return std::string(json); }

ExportParams Table(const std::vector<std::string>& rows) {
  return ExportParams{{{"id", "int"}, {"name", "string"}}, QueueOf(rows)};
}

const std::string kTableDoc =
    "<xmlExportScheme><Columns>id</Columns><Columns>name</Columns><FieldTypes>int</FieldTypes>"
    "<FieldTypes>string</FieldTypes><Items><Field>1</Field><Field>a</Field></"
    "Items><Items><Field>2.5</Field>"
    "<Field>&lt;nil&gt;</Field></Items></xmlExportScheme>";

class ExporterTest : public ::testing::Test {
 protected:
  const ::tools::Context ctx = ::tools::Context::Background();
  TestDir dir, read_dir;
  RecordingLogger log;
  TmpFiles tmp{dir.path(), log};
  ZipArchivesManager archives{tmp, log};
  Exporter exporter{tmp, archives, log};
};

TEST_F(ExporterTest, ExportReturnsTheDocumentFromItsStart) {
  auto file = exporter.Export(ctx, Table({R(R"([1, "a"])"), R("[2.5, null]")}));
  ASSERT_TRUE(file) << file.error().What();
  EXPECT_EQ(::tools::ReadAllFrom(**file).value_or("?"), kTableDoc);
  EXPECT_FALSE((*file)->Close());
}

TEST_F(ExporterTest, FailedExportClosesItsFile) {
  const int fds = OpenFds();
  auto file = exporter.Export(ctx, Table({R(R"([1, "a"])"), R("[1, 2, 3]")}));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().What(),
            "use_case useCase Export exportTo failed: use_case useCase exportTo marshalRow failed: "
            "got row with 3 "
            "columns, but expected 2");
  ASSERT_NE(::tools::As<ColumnNumberMismatchError>(file.error()), nullptr);
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_TRUE(log.Records().empty());
}

TEST(ExporterFailureTest, TmpFileFailuresAreWrappedAndTheFileReleased) {
  const auto ctx = ::tools::Context::Background();
  MemTmpFiles mem;
  RecordingLogger log;
  ZipArchivesManager archives(mem, log);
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
  EXPECT_TRUE(mem.states.back()->closed);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line,
            "error use_case useCase Export Seek failed: seek mem: invalid argument");
}

TEST_F(ExporterTest, ArchivePagesAreDeflatedEntriesNamedAsGivenWithoutDates) {
  auto id = exporter.CreateArchive(ctx);
  ASSERT_TRUE(id) << id.error().What();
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
    EXPECT_EQ(entries[i].method, 8u);
    EXPECT_EQ(entries[i].dos_date, 0u);
    EXPECT_EQ(entries[i].central_extra, 0u);  // no extended timestamp
    EXPECT_EQ(entries[i].data, kTableDoc);
  }
  EXPECT_EQ(entries[0].flag & 0x800, 0u);
  EXPECT_EQ(entries[1].flag & 0x800, 0x800u);  // the name is UTF-8

  ::tools::Error again = exporter.DownloadArchive(ctx, *id).error();
  EXPECT_EQ(again.What(),
            "use_case useCase DownloadArchive FinishArchive failed: archive not exist or in use");
  EXPECT_TRUE(::tools::Is(again, ErrArchiveNotExist));
}

TEST_F(ExporterTest, MismatchedPageEndsTheArchive) {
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
  const auto* mismatch = ::tools::As<ColumnNumberMismatchError>(err);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->NumOfColumnsActual, 3);
  EXPECT_EQ(OpenFds(), fds);

  ::tools::Error later = exporter.ExportToArchive(ctx, ArchiveParams{id, "later"}, Table({}));
  EXPECT_EQ(later.What(),
            "use_case useCase ExportToArchive DoForArchive failed: archive not exist or in use");
  EXPECT_EQ(::tools::Cause(later), ErrArchiveNotExist);
  EXPECT_TRUE(::tools::Is(exporter.DownloadArchive(ctx, id).error(), ErrArchiveNotExist));
}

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
  std::thread producer([q] {
    plugin_use_case::RowBatch batch = q->Reuse();
    for (int i = 0; i < kRows; ++i) {
      batch.AddNumber(static_cast<double>(i));
      batch.AddString("name " + std::to_string(i));
      batch.EndRow();
      if (batch.Rows() == 100) {
        q->Send(::tools::Context::Background(), std::move(batch));
        batch = q->Reuse();
      }
    }
    q->Close();
  });
  ::tools::Error err = exporter.ExportToArchive(
      ctx, ArchiveParams{id, "big"}, ExportParams{{{"n", "double"}, {"s", "string"}}, q});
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
  EXPECT_TRUE(entries[0].data == want);
  EXPECT_LT(bytes->size(), want.size() / 4);
}

}  // namespace
}  // namespace internal::export_tools
