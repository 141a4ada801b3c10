#pragma once
// Handlers of the export API: a table streamed in the request body (a JSON list
// of columns, then one JSON list per row) written out as an XML file, or as a
// page of a zip archive created, filled and downloaded over several requests.
// They bind the request, call the export package (internal/export-tools reads
// the table from the body) and answer.

#include <memory>
#include <string>

#include "internal/helpers/rest-service/rest_service.hpp"
#include "internal/plugin-use-case/interface.hpp"
#include "tools/io/io.hpp"
#include "tools/logging/logger.hpp"
#include "tools/web/router.hpp"

namespace api::http::export_api {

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

}  // namespace api::http::export_api
