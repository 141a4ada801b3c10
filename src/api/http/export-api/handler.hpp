#pragma once
// Handlers of the export API: a table streamed in the request body (a JSON list
// of columns, then one JSON list per row) written out as an XML file, or as a
// page of a zip archive created, filled and downloaded over several requests.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/export-tools/row_decoder.hpp"
#include "internal/helpers/rest-service/rest_service.hpp"
#include "internal/plugin-use-case/interface.hpp"
#include "tools/io.hpp"
#include "tools/logger.hpp"
#include "tools/web/router.hpp"

namespace api::http::export_api {

struct ColumnsInfo {
  std::string Names;
  std::string Types;
  static constexpr auto kFields = std::make_tuple(tools::json::Field("name", &ColumnsInfo::Names),
                                                  tools::json::Field("column_type", &ColumnsInfo::Types));
};

struct ArchiveIDUri {
  std::string ArchiveID;
  static constexpr auto kBindings =
      std::make_tuple(internal::rest_service::Bind("id", "id", "required,gt=0", &ArchiveIDUri::ArchiveID));
};

struct ExportToArchiveURI {
  ArchiveIDUri Archive;
  std::string NewPageName;
  static constexpr auto kBindings = std::make_tuple(
      internal::rest_service::Bind("ArchiveIDUri", "", "", &ExportToArchiveURI::Archive),
      internal::rest_service::Bind("page_name", "page_name", "required,gt=0", &ExportToArchiveURI::NewPageName));
};

struct CreateArchiveResponse {
  std::string ID;
  static constexpr auto kFields = std::make_tuple(tools::json::Field("id", &CreateArchiveResponse::ID));
};

class Handler {
 public:
  Handler(std::shared_ptr<const internal::rest_service::Service> rest_service,
          std::shared_ptr<internal::plugin_use_case::Interface> use_case, tools::ContextLogger& logger);

  void Export(tools::web::Ctx& c);
  void CreateArchive(tools::web::Ctx& c);
  void ExportToArchive(tools::web::Ctx& c);
  void DownloadArchive(tools::web::Ctx& c);

 private:
  internal::plugin_use_case::ExporterInterface* Exporter(tools::web::Ctx& c);
  void AnswerError(tools::web::Ctx& c, const tools::Error& err, bool archive);
  void SendFile(tools::web::Ctx& c, std::unique_ptr<tools::ReadCloser> file);

  std::shared_ptr<const internal::rest_service::Service> restService;
  std::shared_ptr<internal::plugin_use_case::Interface> pluginUseCase;
  tools::ContextLogger& logger_;
};

// Throws std::invalid_argument("is nil!") when a dependency is missing.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                                    std::shared_ptr<internal::plugin_use_case::Interface> use_case,
                                    tools::ContextLogger& logger);

// The request body as the decoder's byte stream.
class BodyStream final : public tools::Reader {
 public:
  explicit BodyStream(tools::web::BodyReader& body) : body_(body) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override { return body_.Read(buf, n); }

 private:
  tools::web::BodyReader& body_;
};

// The row reader of one export request: a thread that decodes the rows of the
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
  RowsReader(const tools::Context& ctx, internal::export_tools::RowDecoder& decoder);
  ~RowsReader();
  RowsReader(const RowsReader&) = delete;
  RowsReader& operator=(const RowsReader&) = delete;

  const std::shared_ptr<internal::plugin_use_case::RowsQueue>& Rows() const { return rows_; }
  // Stops the thread at its next hand-over (a read of the body in progress is
  // finished first), joins it and returns its error. Idempotent.
  tools::Error Stop();

 private:
  void Run();
  // The error for rows that end because the reader was stopped: none when
  // its owner stopped it, the request context's when that ended.
  tools::Error Cut() const;

  internal::export_tools::RowDecoder& decoder_;
  std::shared_ptr<internal::plugin_use_case::RowsQueue> rows_;
  tools::Context request_ctx_;
  std::atomic<bool> stopped_by_owner_{false};
  tools::Context stop_ctx_;
  std::function<void()> stop_;
  tools::Error err_;    // written by the thread before it ends, read after the join
  std::jthread thread_;  // last: started once the rest is in place
};

// The row reader over a decoder positioned after the column list.
std::unique_ptr<RowsReader> getRowsChan(const tools::Context& ctx, internal::export_tools::RowDecoder& decoder);

// Why an archive page name cannot be used (an entry named so could land
// outside the folder it is extracted to, or nowhere): a backslash, a control
// character, a leading "/", a drive prefix such as "C:", or an empty, "." or
// ".." segment between slashes. No error for a usable name.
tools::Error CheckPageName(std::string_view name);

}  // namespace api::http::export_api
