#pragma once
// Handlers of the export API: a table streamed in the request body (a JSON list
// of columns, then one JSON list per row) written out as an XML file, or as a
// page of a zip archive created, filled and downloaded over several requests.

#include <boost/json/stream_parser.hpp>
#include <functional>
#include <memory>
#include <string>

#include "internal/plugin-use-case/interface.hpp"
#include "internal/tools/rest-service/rest_service.hpp"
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

// Reads consecutive JSON values from a body, with or without whitespace
// between them. Numbers come out as doubles. Not thread-safe; it may be handed
// from one thread to another between reads.
class JsonStreamDecoder {
 public:
  explicit JsonStreamDecoder(tools::web::BodyReader& body);
  // The next value; ErrEndOfStream at a clean end of the body.
  tools::Result<boost::json::value> Next();

 private:
  tools::web::BodyReader& body_;
  boost::json::stream_parser parser_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// The clean end of a body of JSON values.
extern const tools::Error ErrEndOfStream;

// The rows queue (10 rows) filled from the decoder by a task of its own, and the
// stop function: it stops the task at its next hand-over and returns its error.
struct RowsReader {
  std::shared_ptr<internal::plugin_use_case::RowsQueue> rows;
  std::function<tools::Error()> stop;
};
RowsReader getRowsChan(const tools::Context& ctx, std::shared_ptr<JsonStreamDecoder> decoder);

}  // namespace api::http::export_api
