/*
 * Turns a table into XML, either in a temporary file of its own or as one page of a zip archive.
 * Both ways end in exportTo, which takes the rows from the queue as it writes. Export then rewinds
 * the file and gives it away, while ExportToArchive does its work inside the DoForArchive
 * callback, so the archive manager learns of a failed page and decides what becomes of the
 * archive. Each step adds its prefix to an error and leaves the cause underneath for callers to
 * test.
 */
#include "internal/export-tools/exporter.hpp"

#include <cstdio>

#include "internal/export-tools/xml_export.hpp"

namespace internal::export_tools {

using ::tools::Error;
using ::tools::Wrap;

Exporter::Exporter(TmpFileCreator& tmp, ZipArchivesManager& archives,
                   ::tools::ContextLogger& logger)
    : tmp_(tmp), archives_(archives), logger_(logger) {}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> Exporter::Export(
    const ::tools::Context& ctx, const plugin_use_case::ExportParams& params) {
  auto created = tmp_.CreateTmpFile(ctx);
  if (!created)
    return ::tools::Fail(Wrap(created.error(), "use_case useCase Export CreateTmpFile failed"));
  std::unique_ptr<TmpFile> file = std::move(*created);

  Error err = exportTo(ctx, *file, params.ColumnsInfo, params.RowsChan.get());
  Error seek_err;
  // The rewind is tried even after a failed export, so a seek failure is logged either way; err is
  // looked at first below.
  if (auto pos = file->Seek(0, SEEK_SET); !pos) {
    seek_err = pos.error();
    logger_.ErrorlnWithCtx(ctx, "use_case useCase Export Seek failed:", seek_err);
  }
  if (err) {
    (void)file->Close();  // the export's own error is the one to report
    return ::tools::Fail(Wrap(err, "use_case useCase Export exportTo failed"));
  }
  if (seek_err) {
    // Handing out a file positioned at its end would send an empty document as a success.
    (void)file->Close();  // the seek error is the one to report
    return ::tools::Fail(Wrap(seek_err, "use_case useCase Export Seek failed"));
  }
  return std::unique_ptr<::tools::ReadCloser>(std::move(file));
}

::tools::Error Exporter::ExportToArchive(const ::tools::Context& ctx,
                                         const plugin_use_case::ArchiveParams& archive,
                                         const plugin_use_case::ExportParams& params) {
  Error err = archives_.DoForArchive(
      ctx, archive.ID, [&](const ::tools::Context& c, ZipWriter& zip) -> Error {
        // A refused name ends the callback here, before a single row has been taken from the
        // queue.
        auto entry = zip.Create(archive.NewPageName);
        if (!entry) return Wrap(entry.error(), "use_case useCase ExportToArchive Create failed");
        return Wrap(exportTo(c, **entry, params.ColumnsInfo, params.RowsChan.get()),
                    "use_case useCase ExportToArchive exportTo failed");
      });
  // Wrap is called without a check, here and in the callback, and relies on an empty error staying
  // empty, so success comes back as success.
  return Wrap(err, "use_case useCase ExportToArchive DoForArchive failed");
}

::tools::Result<std::string> Exporter::CreateArchive(const ::tools::Context& ctx) {
  auto id = archives_.CreateArchive(ctx);
  if (!id)
    return ::tools::Fail(Wrap(id.error(), "use_case useCase CreateArchive CreateArchive failed"));
  return id;
}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> Exporter::DownloadArchive(
    const ::tools::Context& ctx, const std::string& id) {
  auto file = archives_.FinishArchive(ctx, id);
  if (!file)
    return ::tools::Fail(
        Wrap(file.error(), "use_case useCase DownloadArchive FinishArchive failed"));
  return file;
}

}  // namespace internal::export_tools
