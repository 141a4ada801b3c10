#pragma once
// The export operations of the XML file source's use case: a table as one XML
// file, or as XML pages of a zip archive created, filled and downloaded over
// several requests. The use case delegates its export operations here.

#include <memory>
#include <string>

#include "internal/export-tools/tmp_file.hpp"
#include "internal/export-tools/zip_archives_manager.hpp"
#include "internal/plugin-use-case/export.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"
#include "tools/logging/logger.hpp"

namespace internal::export_tools {

// Thread-safe. tmp, archives and logger must outlive the exporter.
class Exporter {
 public:
  Exporter(TmpFileCreator& tmp, ZipArchivesManager& archives, ::tools::ContextLogger& logger);

  // Writes the table (exportTo) into a new temporary file and returns the file
  // positioned at its start; the caller closes it. Consumes params.RowsChan to
  // its end unless it fails first. On failure the file is closed (its name goes
  // with the removal timer). Errors, wrapped in "use_case useCase Export <step>
  // failed" with step CreateTmpFile, exportTo or Seek (the rewind, also logged).
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> Export(
      const ::tools::Context& ctx, const plugin_use_case::ExportParams& params);

  // Adds the table as the entry archive.NewPageName of the archive archive.ID;
  // the entry is complete in the archive's file when this returns.
  // Errors are wrapped in "use_case useCase ExportToArchive DoForArchive failed";
  // an unknown or busy id gives ErrArchiveNotExist under that wrapping. Any
  // other failure drops an archive kept in the process, and leaves one in a
  // shared folder as it was (see ZipArchivesManager::DoForArchive).
  ::tools::Error ExportToArchive(const ::tools::Context& ctx,
                                 const plugin_use_case::ArchiveParams& archive,
                                 const plugin_use_case::ExportParams& params);

  // A new empty archive's id. Errors are wrapped in "use_case useCase
  // CreateArchive CreateArchive failed".
  ::tools::Result<std::string> CreateArchive(const ::tools::Context& ctx);

  // The finished archive, positioned at its start; the caller closes it. Errors
  // are wrapped in "use_case useCase DownloadArchive FinishArchive failed"
  // (ErrArchiveNotExist for an unknown, busy or already downloaded id).
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> DownloadArchive(const ::tools::Context& ctx,
                                                                        const std::string& id);

 private:
  TmpFileCreator& tmp_;
  ZipArchivesManager& archives_;
  ::tools::ContextLogger& logger_;
};

}  // namespace internal::export_tools
