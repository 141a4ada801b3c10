#pragma once
// An export request body read as a table: a JSON list of columns, then one
// JSON list per row, decoded on a thread of its own while the exporter writes
// the rows it has been handed. The export handlers bind the request, call
// ExportBody or ExportBodyToArchive and answer with what they return.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/export-tools/row_decoder.hpp"
#include "internal/plugin-use-case/export.hpp"
#include "internal/plugin-use-case/interface.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/io/io.hpp"

namespace internal::export_tools {

// The table in `body` written by exporter.Export. The body is read to its end
// unless the export fails first; a thread of the call's own decodes the rows
// while the exporter writes them, and is joined before the call returns.
// Errors:
//   - a column list that is not one: a bad request ("invalid json format")
//     whose cause is the decoder's error;
//   - the exporter's error, joined with the row reader's (see RowsReader) when
//     the reader's failure did not already reach the exporter as the end of
//     its rows; a ColumnNumberMismatchError inside for a row of the wrong length.
// The file is the caller's to close.
::tools::Result<std::unique_ptr<::tools::ReadCloser>> ExportBody(const ::tools::Context& ctx, ::tools::Reader& body,
                                                                 plugin_use_case::ExporterInterface& exporter);

// The same as a page of an archive (exporter.ExportToArchive). A page name
// that CheckPageName refuses is a bad request ("invalid page name") found
// before anything is read, and the archive is left untouched.
::tools::Error ExportBodyToArchive(const ::tools::Context& ctx, ::tools::Reader& body,
                                   plugin_use_case::ExporterInterface& exporter,
                                   const plugin_use_case::ArchiveParams& archive);

// The column list at the head of the body: [{"name":..., "column_type":...}, ...].
// The decoder's error, or the JSON binding's, when it is not one.
::tools::Result<std::vector<plugin_use_case::ColumnInfo>> ReadColumns(RowDecoder& decoder);

// The row reader of one export body: a thread that decodes the rows of the
// body into the rows queue, in batches, until the body ends, decoding fails or
// it is stopped. The object owns the thread: Stop (or the destructor) gives the
// stop signal and joins it, so the decoder and the body it reads are never used
// after the object is gone, whatever way the request ends.
//
// The queue holds at most RowsQueue::kDefaultCapacity batches of about
// kRowBatchBytes waiting for the writer (plus the one being filled): the
// look-ahead is bounded in bytes, not in rows.
//
// Any failure of the thread, an exception included, ends the rows with an error
// wrapped in "plugin_api - getRowsChan Decode failed", which the writer sees at
// the end of the rows and Stop returns. A value or row longer than
// kMaxValueBytes is a client error (400, "row or value too large"). When the
// request's context ends before the body does, the rows end with that
// context's error (never with a clean end, which would make a shorter table
// look whole); a Stop by the owner alone ends them cleanly.
class RowsReader {
 public:
  // decoder must outlive the reader.
  RowsReader(const ::tools::Context& ctx, RowDecoder& decoder);
  ~RowsReader();
  RowsReader(const RowsReader&) = delete;
  RowsReader& operator=(const RowsReader&) = delete;

  const std::shared_ptr<plugin_use_case::RowsQueue>& Rows() const { return rows_; }
  // Stops the thread at its next hand-over or read of the body (a read in
  // progress is finished first), joins it and returns its error. Idempotent.
  ::tools::Error Stop();

 private:
  void Run();
  // The error for rows that end because the reader was stopped: none when
  // its owner stopped it, the request context's when that ended.
  ::tools::Error Cut() const;

  RowDecoder& decoder_;
  std::shared_ptr<plugin_use_case::RowsQueue> rows_;
  ::tools::Context request_ctx_;
  std::atomic<bool> stopped_by_owner_{false};
  ::tools::Context stop_ctx_;
  std::function<void()> stop_;
  ::tools::Error err_;   // written by the thread before it ends, read after the join
  std::jthread thread_;  // last: started once the rest is in place
};

// The row reader over a decoder positioned after the column list.
std::unique_ptr<RowsReader> getRowsChan(const ::tools::Context& ctx, RowDecoder& decoder);

// Why an archive page name cannot be used (an entry named so could land
// outside the folder it is extracted to, or nowhere): a backslash, a control
// character, a leading "/", a drive prefix such as "C:", or an empty, "." or
// ".." segment between slashes. No error for a usable name.
::tools::Error CheckPageName(std::string_view name);

}  // namespace internal::export_tools
